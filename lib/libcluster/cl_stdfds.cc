// The standard descriptors of a program, opened on /dev/null when closed.
#include "cl_stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern "C" int cl_std_fds(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so open takes this one.
        int got = open("/dev/null", O_RDWR);
        if (got < 0)
            return -1;
        if (got != fd) {  // another thread took it meanwhile
            int r = dup2(got, fd);
            close(got);
            if (r != fd)
                return -1;
        }
    }
    return 0;
}
