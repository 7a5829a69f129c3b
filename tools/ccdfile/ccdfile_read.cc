// ccdfile: the commands that read a CCD file (verify, checksum, query,
// synclist, checkpoint).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "ccdd_consistency.h"
#include "ccdd_server.h"
#include "ccdd_shadow.h"
#include "ccdd_stream.h"
#include "ccdd_text.h"
#include "ccdfile.h"

namespace {

// An open-database record for one command, closed (and its sync list
// released) on every path out.
struct Db {
    ccd_db db;
    explicit Db(const char *path) {
        memset(&db, 0, sizeof db);
        db.name = path;
    }
    ~Db() {
        ccdclose(&db);
        ccdd_free_synclist(&db);
    }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
};

int run_verify(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc != 1) {
        return ccdfile_usage(cmd);
    }
    Db d(argv[0]);
    int r = ccdopen(&d.db, CCD_OPEN_RDONLY);
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
    }
    printf("gennum=%ld length=%d checksum=%lld restore=%d members=%s date=%s\n",
           static_cast<long>(d.db.gennum), d.db.length, static_cast<long long>(d.db.checksum),
           d.db.restore, d.db.members, d.db.date);
    return CCDFILE_OK;
}

int run_checksum(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc < 1 || argc > 2) {
        return ccdfile_usage(cmd);
    }
    long long length = -1;
    if (argc == 2 && !ccdfile_number(argv[1], 0, __LONG_LONG_MAX__, &length)) {
        return ccdfile_usage(cmd);
    }
    ccd_stream *s = ccd_fopen(argv[0], O_RDONLY);
    if (s == nullptr) {
        int r = ccdd_open_result(errno);
        return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
    }
    if (length < 0) {
        struct stat st;
        if (stat(argv[0], &st) != 0) {
            ccd_fclose(s);
            return ccdfile_report(argv[0], CCD_R_FAILED, CCDFILE_FAIL);
        }
        length = st.st_size;
    }
    int64_t sum = 0;
    int r = ccdd_stream_checksum(s, length, &sum);
    ccd_fclose(s);
    if (r != 1) {
        return ccdfile_report(argv[0], CCD_R_FILEIO, CCDFILE_FAIL);
    }
    printf("%lld\n", static_cast<long long>(sum));
    return CCDFILE_OK;
}

// Removes white space from a column or value list; with wild set, '*' becomes
// the engine's wildcard byte.
std::string clean_list(const char *text, bool wild) {
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        if (ccdd_text::is_ws(*p)) {
            continue;
        }
        out += wild && *p == '*' ? CCD_WILDCHAR : *p;
    }
    return out;
}

// The query sequence once, with an answer buffer of limit + 1 bytes.
int query_once(ccd_db *db, const char *key, const std::string &cols, const std::string &vals,
               int limit, char *out, int *length) {
    int status = 0;
    int r = check_query_fmt(db, key, limit, out, length, &status);
    if (r == CCD_R_SUCCEED) {
        return status;
    }
    if (r != CCD_R_KEYNOTFORMAT) {
        return r;
    }
    char *fmt = nullptr;
    if (fmtrow_exist(db, key, &fmt) != 0) {
        return CCD_R_NOFORMAT;
    }
    char search[CCD_SEARCH_SIZE];
    int count = 0;
    r = fmtcol_exist(fmt, cols.c_str(), vals.c_str(), search, 0, &count);
    ccd_free(fmt, "VAL");
    if (r == CCD_R_COLCOUNT) {
        r = CCD_R_NOCOLUMN;
    }
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    return ccdquery(db, key, search, limit, out, length);
}

int run_query(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        return ccdfile_usage(cmd);
    }
    const char *file = argv[0];
    const char *key = argv[1];
    std::string cols = clean_list(argc > 2 ? argv[2] : "", false);
    std::string vals = clean_list(argc > 3 ? argv[3] : "", true);
    if (!file_exist(file)) {
        return ccdfile_report(file, CCD_R_NOCCDFILE, CCDFILE_USAGE);
    }
    Db d(file);
    int r = ccdopen(&d.db, CCD_OPEN_STATIC);
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(file, r, CCDFILE_USAGE, ccdfile_reason(r));
    }
    int limit = 4096;
    for (;;) {
        char *out = static_cast<char *>(malloc(static_cast<size_t>(limit) + 1));
        if (out == nullptr) {
            return ccdfile_report(file, CCD_R_MALLOC, CCDFILE_USAGE);
        }
        out[0] = '\0';
        int length = 0;
        r = query_once(&d.db, key, cols, vals, limit, out, &length);
        if (r == CCD_R_SUCCEED) {
            fwrite(out, 1, strlen(out), stdout);
            fputc('\n', stdout);
        }
        free(out);
        // A larger answer than the buffer: ask again with room for all of it.
        if (r == CCD_R_BUFSMALL && length > limit) {
            limit = length;
            continue;
        }
        break;
    }
    if (r == CCD_R_SUCCEED) {
        return CCDFILE_OK;
    }
    if (r == CCD_R_NOMATCH) {
        return CCDFILE_FAIL;
    }
    return ccdfile_report(file, r, CCDFILE_USAGE);
}

int run_synclist(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc != 1) {
        return ccdfile_usage(cmd);
    }
    Db d(argv[0]);
    int r = ccdopen(&d.db, CCD_OPEN_SYNCLIST);
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(argv[0], r, CCDFILE_FAIL);
    }
    for (ccdd_keyfmt *e = get_sync_list_elem(&d.db, nullptr); e != nullptr;
         e = get_sync_list_elem(&d.db, e)) {
        printf("%s %s\n", e->key, e->fmt != nullptr ? e->fmt : CCD_NOFREEZE);
    }
    return CCDFILE_OK;
}

int run_checkpoint(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc != 2) {
        return ccdfile_usage(cmd);
    }
    // As static access: the open would otherwise create a missing file.
    if (!file_exist(argv[0])) {
        return ccdfile_report(argv[0], CCD_R_NOCCDFILE, CCDFILE_FAIL);
    }
    // The checkpoint file is truncated when it is opened: were it the CCD file
    // itself, under any name, the text would be gone before it was read.
    struct stat in, out;
    if (stat(argv[0], &in) == 0 && stat(argv[1], &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
        fprintf(stderr, "ccdfile: %s: is the CCD file itself\n", argv[1]);
        return ccdfile_report(argv[1], CCD_R_NOACCESS, CCDFILE_FAIL);
    }
    Db d(argv[0]);
    int r = ccdopen(&d.db, CCD_OPEN_STATIC);
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
    }
    r = ccdcheckpoint(&d.db, argv[1]);
    if (r != CCD_R_SUCCEED) {
        // The checkpoint file is the one that could not be written.
        return ccdfile_report(r == CCD_R_NOACCESS ? argv[1] : argv[0], r, CCDFILE_FAIL,
                              ccdfile_reason(r));
    }
    return CCDFILE_OK;
}

}  // namespace

const ccdfile_command ccdfile_read_commands[] = {
    {"verify", "FILE",
     "check FILE against its consistency record; print gennum=G length=L checksum=C "
     "restore=R members=M date=D",
     run_verify},
    {"checksum", "FILE [LENGTH]",
     "print the checksum of the first LENGTH bytes of FILE (default: all of it)", run_checksum},
    {"query", "FILE KEY [COLUMNS [VALUES]]",
     "print the rows of KEY whose COLUMNS match VALUES (':'-separated, '*' wildcard); "
     "exit 1 when none matches",
     run_query},
    {"synclist", "FILE", "print KEY SYNC for every format of FILE, in file order", run_synclist},
    {"checkpoint", "FILE OUT", "copy the text of FILE without its consistency record to OUT",
     run_checkpoint},
    {nullptr, nullptr, nullptr, nullptr},
};
