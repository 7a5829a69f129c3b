// Texts of the configuration reader's result codes.
#include <cstdio>

#include "cdb.h"

// Turns result codes into texts; the code itself is the index, so the entries must stay in numeric
// order of the codes.
extern "C" const char *const cdb_errstr[CDB_NERR] = {
    "no error",       "no matching key found", "malloc failed",
    "invalid handle", "recursive references",  "dangling reference",
    "syntax error",
};

extern "C" const char *cdb_sperrno(int code) {
    if (code < 0 || code >= CDB_NERR)
        return "unknown error";
    return cdb_errstr[code];
}

extern "C" void cdb_perror(int code, const char *prefix) {
    // A null prefix leaves the line starting with ": ".
    fprintf(stderr, "%s: %s\n", prefix != nullptr ? prefix : "", cdb_sperrno(code));
}
