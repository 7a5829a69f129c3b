// The update lock: the one place that creates, takes, checks and removes it.
//
// Two locks sit on the one lock file, each for its own reader:
//   - an exclusive flock, taken without waiting, keeps writers (and recovery)
//     apart: whoever cannot have it knows a live update is under way (4);
//   - an open-file-description write lock on its first byte is the beacon
//     that readers test with F_OFD_GETLK. A reader that probed with flock
//     would for an instant hold the lock itself and turn a writer away.
// Both go when the holder closes the file or dies, so a lock file that
// outlives its holder is stale and carries neither.
//
// Taking the lock is open, flock, then a check that the path still names the
// file just locked: the holder before us may have removed it between our open
// and our flock, and a lock on a removed file keeps nobody out.

#include "ccdd_lock.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ccd_codes.h"
#include "ccdd_io.h"
#include "ccdd_support.h"
#include "cluster_paths.h"

namespace {

// Rounds of open, flock and re-check before giving up: each lost round means
// another holder finished in between, which cannot go on for long.
constexpr int kAttempts = 8;

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// The directory of the lock file must be a real directory that only its owner
// (this user or root) can write: anyone else could plant a lock and hold it,
// or swap the file under us. One that cannot be examined is left to the open
// to report.
bool dir_is_safe(const char *lock_path, bool report) {
    char dir[CL_PATH_MAX];
    struct stat st;
    if (!ccdd_internal::dir_of(lock_path, dir, sizeof dir) || lstat(dir, &st) != 0)
        return true;
    if (S_ISDIR(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    if (report) {
        errno = EPERM;
        ccdd_file_err(CCDD_MSG_OPEN,
                      "update lock directory %s must be a directory owned by this user or root "
                      "and writable by no one else",
                      dir);
    }
    return false;
}

// An open that failed because something other than a regular file stands at
// the lock's name (a symbolic link, a FIFO, a directory).
bool wrong_object(int err) {
    return err == ELOOP || err == ENXIO || err == EISDIR || err == ENOTDIR;
}

void report_wrong_object(const char *path) {
    ccdd_file_err(CCDD_MSG_OPEN, "update lock is not a regular file with one link: %s", path);
}

// Opens the lock file for writing: an existing one, or a new one made
// exclusively. Never through a symbolic link, never blocking on a FIFO. The
// descriptor, or -1 (errno set; EEXIST: made by someone else meanwhile).
int open_lock_file(const char *path, bool *created) {
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK;
    *created = false;
    int fd = ccdd_internal::open_file(path, flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    *created = true;
    return ccdd_internal::open_file(path, flags | O_CREAT | O_EXCL, 0644);
}

// The readers' beacon on the first byte. Nothing but the holder's own flock
// stands on the file, so only a lack of kernel resources makes it fail.
bool set_beacon(int fd) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

extern "C" {

int ccdd_lock_path(char *buf, size_t size) {
    return cl_path(buf, size, CL_UPDLOCK_FILE);
}

int ccdd_lock_acquire(ccdd_updlock *lock) {
    lock->fd = -1;
    lock->found = 0;
    if (ccdd_lock_path(lock->path, sizeof lock->path) != 0)
        return CCD_R_NOACCESS;
    if (!dir_is_safe(lock->path, true))
        return CCD_R_NOACCESS;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool created = false;
        int fd = open_lock_file(lock->path, &created);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            if (wrong_object(errno))
                report_wrong_object(lock->path);
            return CCD_R_NOACCESS;
        }
        struct stat by_fd;
        if (fstat(fd, &by_fd) != 0) {
            ccdd_file_err(CCDD_MSG_STAT, "error opening update lock: %s", lock->path);
            close(fd);
            return CCD_R_NOACCESS;
        }
        if (!S_ISREG(by_fd.st_mode) || by_fd.st_nlink > 1) {
            // Emptying a hard link would empty the file it shares; anything
            // but a regular file cannot be locked the way every holder does.
            errno = S_ISREG(by_fd.st_mode) ? EMLINK : EINVAL;
            report_wrong_object(lock->path);
            close(fd);
            return CCD_R_NOACCESS;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            if (err == EWOULDBLOCK)
                return CCD_R_INPROGRESS;
            errno = err;
            ccdd_file_err(CCDD_MSG_OPEN, "error locking update lock: %s", lock->path);
            return CCD_R_NOACCESS;
        }
        struct stat by_name;
        if (fstat(fd, &by_fd) != 0 || lstat(lock->path, &by_name) != 0 ||
            !same_file(by_fd, by_name)) {
            close(fd);  // the holder before us removed it: take the one now there
            continue;
        }
        if (by_fd.st_size > 0 && ftruncate(fd, 0) != 0) {
            ccdd_file_err(CCDD_MSG_WRITE, "error emptying update lock: %s", lock->path);
            close(fd);
            return CCD_R_NOACCESS;
        }
        if (!set_beacon(fd)) {
            ccdd_file_err(CCDD_MSG_OPEN, "error locking update lock: %s", lock->path);
            close(fd);
            return CCD_R_NOACCESS;
        }
        lock->fd = fd;
        lock->found = created ? 0 : 1;
        return CCD_R_SUCCEED;
    }
    errno = EAGAIN;
    ccdd_file_err(CCDD_MSG_OPEN, "error locking update lock: %s", lock->path);
    return CCD_R_NOACCESS;
}

int ccdd_lock_release(ccdd_updlock *lock, int remove) {
    if (lock == nullptr || lock->fd < 0)
        return 0;
    int r = 0;
    if (remove) {
        struct stat by_fd, by_name;
        if (fstat(lock->fd, &by_fd) == 0 && lstat(lock->path, &by_name) == 0 &&
            same_file(by_fd, by_name))
            r = unlink(lock->path);
    }
    int saved = errno;
    close(lock->fd);
    lock->fd = -1;
    errno = saved;
    return r;
}

int ccdd_lock_state(unsigned long long *id) {
    int saved = errno;
    if (id != nullptr)
        *id = 0;
    char path[CL_PATH_MAX];
    int state = CCDD_LOCK_STALE;
    if (ccdd_lock_path(path, sizeof path) == 0) {
        int fd = ccdd_internal::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st;
        if (fd < 0) {
            if (errno == ENOENT)
                state = CCDD_LOCK_NONE;
        } else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && dir_is_safe(path, false)) {
            if (id != nullptr)
                *id = static_cast<unsigned long long>(st.st_ino);
            struct flock fl;
            memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
                state = CCDD_LOCK_LIVE;
        }
        if (fd >= 0)
            close(fd);
    }
    errno = saved;
    return state;
}

}  // extern "C"
