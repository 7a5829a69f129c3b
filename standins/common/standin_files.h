// The files the stand-ins are told to read or write (--record, --script):
// opened without waiting for the other end of a FIFO, then used as usual.
#ifndef STANDIN_FILES_H
#define STANDIN_FILES_H

#include <fcntl.h>
#include <sys/types.h>

// open(path, flags | O_CLOEXEC, mode) that never blocks in the open itself:
// a FIFO that nobody reads gives ENXIO at once instead of a stand-in that
// hangs before it starts. The descriptor is then made blocking again.
inline int standin_open(const char *path, int flags, mode_t mode = 0) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

#endif
