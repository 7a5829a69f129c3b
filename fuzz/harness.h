// Fuzz targets: the promise check and the scratch file that the targets on
// CCD files share.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace fuzz {

// A broken promise stops the run; the fuzzer reports it as a crash.
inline void check(bool ok) {
    if (!ok) {
        abort();
    }
}

// "<dir>/ccd" in a fresh directory <tag>.XXXXXX under $TMPDIR (or /tmp); the
// run stops when the directory cannot be made.
inline std::string scratch_file(const char *tag) {
    const char *tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        abort();
    }
    return dir + "/ccd";
}

// Makes data the whole content of the file at path.
inline bool write_all(const std::string &path, const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(fd, data + off, size - off);
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

}  // namespace fuzz

#endif
