// Small fixtures shared by the client library's tests.
#ifndef CCDLIB_TEST_UTIL_H
#define CCDLIB_TEST_UTIL_H

#include <dirent.h>

#include <string>
#include <vector>

#include "ccdlib.h"
#include "test_support.h"

namespace ccdlibtest {

// A query through fn (ccd_query or ccd_query_static) with room for `room`
// bytes; out receives the answer on success, else "".
using QueryFn = int (*)(ccd_handle *, const char *, char *, unsigned int *, const char *,
                        const char *);
inline int query_text(QueryFn fn, ccd_handle *h, const char *key, std::string &out,
                      const char *values = nullptr, const char *columns = nullptr,
                      unsigned int room = 4096) {
    std::vector<char> buf(room + 1, '#');
    unsigned int len = room;
    int r = fn(h, key, buf.data(), &len, values, columns);
    out.assign(buf.data(), r == 0 ? len : 0);
    return r;
}

// Occurrences of what in text.
inline int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Names in directory dir, without "." and "..".
inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

}  // namespace ccdlibtest

#endif
