// Fuzz target: the configuration reader on arbitrary file text. Besides the
// sanitizers it checks the reader's own promises: a walk of the entries ends
// within one entry per line, every key is a key (no white space, no ':'),
// every value found is plain and trimmed, and the end stays the end.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdb.h"
#include "harness.h"
#include "quiet_log.h"

namespace {

using fuzz::check;

int g_fd = -1;
std::string g_path;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void check_value(const char *v) {
    size_t n = strlen(v);
    check(n == 0 || (!is_ws(v[0]) && !is_ws(v[n - 1])));
    bool ref = n > 3 && v[0] == '$' && v[1] == '{' && v[n - 1] == '}';
    check(!ref);
}

void check_key(const char *k) {
    for (const char *p = k; *p != '\0'; ++p) {
        check(!is_ws(*p) && *p != ':');
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_quiet_stderr(argc, argv);
    g_fd = memfd_create("cdb", MFD_CLOEXEC);
    if (g_fd < 0) {
        abort();
    }
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    cdb_handle *h = cdbopen(g_path.c_str());
    check(h != nullptr);

    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) {
        lines += data[i] == '\n';
    }
    std::vector<std::string> keys;
    size_t reads = 0;
    for (;;) {
        char *k = nullptr;
        char *v = nullptr;
        int rc = cdbread(h, &k, &v);
        check(rc >= 0 && rc < CDB_NERR && rc != CDB_BADHANDLE && rc != CDB_NOMEM);
        check(++reads <= lines + 1);
        if (rc == CDB_NOMATCH) {
            check(k == nullptr && v == nullptr);
            break;
        }
        if (rc != CDB_SUCCESS) {
            check(k == nullptr && v == nullptr);
            continue;
        }
        check_key(k);
        check_value(v);
        if (keys.size() < 16) {
            keys.emplace_back(k);
        }
        free(k);
        free(v);
    }
    char *k = nullptr;
    char *v = nullptr;
    check(cdbread(h, &k, &v) == CDB_NOMATCH);

    // Every key read is looked up again, from the top and onwards.
    for (const std::string &key : keys) {
        int rc = cdbmatch(h, key.c_str(), &v);
        check(rc != CDB_NOMATCH && rc != CDB_BADHANDLE);
        if (rc == CDB_SUCCESS) {
            check_value(v);
            free(v);
        }
        for (int i = 0; i < 4 && cdbnmatch(h, key.c_str(), &v) == CDB_SUCCESS; ++i) {
            check_value(v);
            free(v);
        }
    }
    cdbclose(h);
    return 0;
}
