// CCD client library: taking in a large query result that the daemon left in
// a file.
//
// The directory of result files is writable by every user, so the name in a
// reply is trusted only as far as it can be checked: it must be the result
// prefix followed by decimal digits; the file is opened without following a
// link (and without blocking on a FIFO) and must be a regular file with one
// link, owned by root or by this process's user; it is read through that
// descriptor, and its name is removed only while it still refers to the file
// read. Anything else fails the query with 1 and leaves every file as it was.
// (In a sticky directory another user cannot rename or remove the daemon's
// file, so the name cannot change between the check and the removal unless
// its owner changes it.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdlib_error.h"
#include "ccdlibu.h"
#include "cluster_paths.h"

namespace {

constexpr size_t kMaxCounterDigits = 20;

bool is_result_name(const char *name) {
    char prefix[CL_PATH_MAX];
    if (name == nullptr || cl_path(prefix, sizeof prefix, CL_QUERY_RESULT_PREFIX) != 0)
        return false;
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0)
        return false;
    const char *digits = name + n;
    size_t count = strspn(digits, "0123456789");
    return count > 0 && count <= kMaxCounterDigits && digits[count] == '\0';
}

int refuse(const char *name, const char *why) {
    ccdlib_err(CCDLIB_MSG_BADRESULT, "query result file %s refused: %s", name, why);
    return CCD_R_FAILED;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

extern "C" int ccdlib_take_result_file(const char *name, unsigned int len, char *buf) {
    if (!is_result_name(name))
        return refuse(name != nullptr ? name : "(none)", "not a query result file name");
    Fd fd(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            return refuse(name, "it is a symbolic link");
        ccdlib_unix_err(CCDLIB_MSG_OPENRESULT, errno, "could not open query result file %s", name);
        return CCD_R_FAILED;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        ccdlib_unix_err(CCDLIB_MSG_OPENRESULT, errno, "could not examine query result file %s",
                        name);
        return CCD_R_FAILED;
    }
    if (!S_ISREG(st.st_mode))
        return refuse(name, "not a regular file");
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return refuse(name, "owned by another user");
    if (st.st_nlink != 1)
        return refuse(name, "it has more than one link");

    // A file of the wrong size is not worth reading: the answer is 76 either way.
    char *mem = nullptr;
    size_t size = static_cast<size_t>(st.st_size);
    if (size == len && fd_to_buffer(fd.get(), name, &mem, &size, 0) != 0) {
        ccd_free(mem, "QUERY_FILE");
        return CCD_R_FAILED;
    }

    struct stat now;
    if (lstat(name, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ccd_free(mem, "QUERY_FILE");
        return refuse(name, "its name changed while it was read");
    }
    if (unlink(name) != 0)
        ccdlib_unix_err(CCDLIB_MSG_UNLINK, errno, "could not delete file %s", name);

    int result = CCD_R_BADFILESIZE;
    if (mem != nullptr && size == len) {
        memcpy(buf, mem, len);
        result = CCD_R_SUCCEED;
    }
    ccd_free(mem, "QUERY_FILE");
    return result;
}
