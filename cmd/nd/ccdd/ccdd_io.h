/* Internal to the engine's sources, not an interface: the one open of every
 * file the engine uses, and the descriptor reads and writes that retry when a
 * signal interrupts them. It installs with the engine's headers but declares
 * nothing outside C++. */
#ifndef CCDD_IO_H
#define CCDD_IO_H

#ifdef __cplusplus

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ccdd_internal {

// open(2) for every file the engine opens: always close-on-exec, and never on
// descriptors 0 to 2. A program started with one of those closed would
// otherwise hand it to the CCD file, which would then receive whatever the
// program writes to its standard output or error. The descriptor, or -1 with
// errno set.
int open_file(const char *path, int flags, mode_t mode = 0);

// One read(2), repeated while it fails with EINTR.
inline ssize_t read_some(int fd, void *buf, size_t n) {
    ssize_t r;
    do {
        r = read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// One write(2), repeated while it fails with EINTR; may write less than n.
inline ssize_t write_some(int fd, const void *buf, size_t n) {
    ssize_t r;
    do {
        r = write(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace ccdd_internal

#endif /* __cplusplus */

#endif /* CCDD_IO_H */
