// Durability of a rewrite: the new CCD file and its directory flushed to disk.
#include "ccdd_durable.h"

#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ccd_codes.h"
#include "ccdd_io.h"
#include "ccdd_support.h"
#include "cluster_paths.h"

namespace {

// Monotonic time, so setting the system clock between two readings cannot distort their
// difference; a single value means nothing by itself.
long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A read-only open is enough for fsync, and a directory can be opened no other way.
int fsync_path(const char *path, int flags) {
    int fd = ccdd_internal::open_file(path, O_RDONLY | flags);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    // close may overwrite errno, and callers report the error of the fsync.
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

}  // namespace

extern "C" int ccdd_sync_new_file(const char *name, long long *ns) {
    long long t0 = now_ns();
    // The contents go first: a directory entry on disk ahead of its data could name an incomplete
    // file after a crash.
    if (fsync_path(name, 0) != 0) {
        ccdd_file_err(CCDD_MSG_WRITE, "error syncing file: %s", name);
        return CCD_R_UPDATE;
    }
    char dir[CL_PATH_MAX];
    if (!ccdd_internal::dir_of(name, dir, sizeof dir) || fsync_path(dir, O_DIRECTORY) != 0) {
        ccdd_file_err(CCDD_MSG_WRITE, "error syncing directory: %s", dir);
        return CCD_R_UPDATE;
    }
    if (ns != nullptr)
        *ns = now_ns() - t0;
    return CCD_R_SUCCEED;
}

extern "C" int ccdd_sync_dir_of(const char *path) {
    char dir[CL_PATH_MAX];
    if (!ccdd_internal::dir_of(path, dir, sizeof dir)) {
        // dir_of returns false without setting errno, so the reason is supplied here.
        errno = ENAMETOOLONG;
        return -1;
    }
    return fsync_path(dir, O_DIRECTORY);
}
