// Small fixtures shared by the client library's tests.
#ifndef CCDLIB_TEST_UTIL_H
#define CCDLIB_TEST_UTIL_H

#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ccd_reference.h"

namespace ccdlibtest {

// body followed by the record a database without members writes for it.
inline std::string with_record(const std::string &body, int gennum = 1,
                               const std::string &date = "D0") {
    return body + "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" +
           std::to_string(body.size()) + ":4::" + std::to_string(testsupport::ref_checksum(body)) +
           ":\n";
}

// An engine update request: generation number, 21 bytes of date, the data.
inline std::string update_request(int32_t gennum, const std::string &date,
                                  const std::string &data) {
    std::string r(25, '\0');
    memcpy(r.data(), &gennum, sizeof gennum);
    memcpy(r.data() + 4, date.data(), date.size() < 21 ? date.size() : 21);
    return r + data;
}

// Occurrences of what in text.
inline int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Descriptors this process has open.
inline int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

}  // namespace ccdlibtest

#endif
