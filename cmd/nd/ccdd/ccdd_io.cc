// The engine's one open of a file.
#include "ccdd_io.h"

#include <fcntl.h>

namespace ccdd_internal {

int open_file(const char *path, int flags, mode_t mode) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return high;
}

}  // namespace ccdd_internal
