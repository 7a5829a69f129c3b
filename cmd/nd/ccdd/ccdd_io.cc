// The engine's one open of a file, and of an output file.
#include "ccdd_io.h"

#include <fcntl.h>
#include <string.h>

namespace ccdd_internal {

namespace {

int fail_closed(int fd, int err) {
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

int open_file(const char *path, int flags, mode_t mode, struct stat *st) {
    int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    if (fd <= STDERR_FILENO) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int saved = errno;
        close(fd);
        if (high < 0) {
            errno = saved;
            return -1;
        }
        fd = high;
    }
    struct stat own;
    struct stat *s = st != nullptr ? st : &own;
    if (fstat(fd, s) != 0)
        return fail_closed(fd, errno);
    if ((flags & O_DIRECTORY) == 0 && !S_ISREG(s->st_mode))
        return fail_closed(fd, S_ISDIR(s->st_mode) ? EISDIR : ENXIO);
    // A regular file reads and writes the same either way; the flag goes so
    // that nothing later sees it.
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags) != 0)
        return fail_closed(fd, errno);
    return fd;
}

bool dir_of(const char *path, char *dir, size_t size) {
    if (size == 0)
        return false;
    dir[0] = '\0';
    const char *slash = strrchr(path, '/');
    const char *from = slash == nullptr ? "." : path;
    size_t n = slash == nullptr ? 1 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= size)
        return false;
    memcpy(dir, from, n);
    dir[n] = '\0';
    return true;
}

int keep_owner(int fd, const struct stat &old) {
    struct stat now;
    if (fstat(fd, &now) != 0)
        return -1;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return -1;
    // After the owner: a change of owner clears the set-id bits.
    return fchmod(fd, old.st_mode & 07777);
}

int open_output(const char *path, mode_t mode, bool caller_owns) {
    // The name may vanish between the two opens: then try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        struct stat st;
        fd = open_file(path, O_WRONLY | O_NOFOLLOW, 0, &st);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (st.st_nlink != 1)
            return fail_closed(fd, EMLINK);
        if (caller_owns && st.st_uid != geteuid())
            return fail_closed(fd, EPERM);
        if (ftruncate(fd, 0) != 0)
            return fail_closed(fd, errno);
        return fd;
    }
    errno = ENOENT;
    return -1;
}

}  // namespace ccdd_internal
