// Capture of this process's standard error stream for console-line checks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_support.h"

namespace testsupport {

// Points descriptor 2 at a temporary file and restores the saved descriptor on destruction.
// Flushing before each switch keeps buffered text on the side it was written for, and text()
// flushes so that its reading is complete.
StderrCapture::StderrCapture() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/clerr.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        abort();
    path_ = tmpl;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    unlink(path_.c_str());
}

std::string StderrCapture::text() {
    fflush(stderr);
    return read_file(path_);
}

}  // namespace testsupport
