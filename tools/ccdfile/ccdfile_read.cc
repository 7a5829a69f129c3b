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
#include "ccdlib.h"
#include "ccdlibu.h"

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
        return ccdfile_usage(cmd, "wrong number of arguments");
    }
    Db d(argv[0]);
    int r = ccdd_read_version(&d.db, CCD_OPEN_RDONLY, nullptr, nullptr);
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
    }
    printf("gennum=%ld length=%d checksum=%lld restore=%d members=%s date=%s\n",
           static_cast<long>(d.db.gennum), d.db.length, static_cast<long long>(d.db.checksum),
           d.db.restore, d.db.members, d.db.date);
    return CCDFILE_OK;
}

// The checksum of the first length bytes (all of them when negative) of the
// file open in db.
struct Sum {
    long long length;
    int64_t sum = 0;
};

int sum_of(ccd_db *db, void *arg) {
    Sum *a = static_cast<Sum *>(arg);
    long long length = a->length >= 0 ? a->length : db->stream->file_size;
    return ccdd_stream_checksum(db->stream, length, &a->sum) == 1 ? CCD_R_SUCCEED : CCD_R_FILEIO;
}

int run_checksum(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc < 1 || argc > 2) {
        return ccdfile_usage(cmd, "wrong number of arguments");
    }
    Sum a{-1};
    if (argc == 2 && !ccdfile_number(argv[1], 0, __LONG_LONG_MAX__, &a.length)) {
        return ccdfile_usage(cmd, "LENGTH is not a decimal number of 0 or more");
    }
    // A whole version when the file has a record that checks; a file without
    // one (or with a broken one, which is what a checksum is asked for) is
    // summed as it lies.
    Db d(argv[0]);
    int r = ccdd_read_version(&d.db, CCD_OPEN_RDONLY, sum_of, &a);
    if (r != CCD_R_SUCCEED && r != CCD_R_FILEIO && r != CCD_R_NOCCDFILE && r != CCD_R_NOACCESS) {
        ccd_stream *s = ccd_fopen(argv[0], O_RDONLY);
        if (s == nullptr) {
            r = ccdd_open_result(errno);
            return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
        }
        d.db.stream = s;
        r = sum_of(&d.db, &a);
        ccd_fclose(s);
        d.db.stream = nullptr;
    }
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
    }
    printf("%lld\n", static_cast<long long>(a.sum));
    return CCDFILE_OK;
}

// A query's checked arguments and, once it ran, its answer.
struct Query {
    char key[CCD_ARG_SIZE];
    char cols[CCD_ARG_SIZE];
    char vals[CCD_ARG_SIZE];
    std::string answer;
};

// The engine's query sequence on the open file, with an answer buffer that
// grows until the whole answer fits.
int query_of(ccd_db *db, void *arg) {
    Query *q = static_cast<Query *>(arg);
    int limit = 4096;
    for (;;) {
        char *out = static_cast<char *>(malloc(static_cast<size_t>(limit) + 1));
        if (out == nullptr) {
            return CCD_R_MALLOC;
        }
        int length = 0;
        int r = ccdd_query_seq(db, q->key, q->cols, q->vals, limit, out, &length);
        q->answer = r == CCD_R_SUCCEED ? std::string(out) : std::string();
        free(out);
        // A larger answer than the buffer: ask again with room for all of it.
        if (r == CCD_R_BUFSMALL && length > limit) {
            limit = length;
            continue;
        }
        return r;
    }
}

// No file at the name, and no update that has it moved aside for a moment.
bool surely_missing(const char *file) {
    return !file_exist(file) && ccdd_lock_state(nullptr) != CCDD_LOCK_LIVE && !file_exist(file);
}

int run_query(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        return ccdfile_usage(cmd, "wrong number of arguments");
    }
    const char *file = argv[0];
    // The checks of static access, '*' being the wildcard: a text over 1024
    // characters gives 2, a byte above 127 or an empty key 3, a column named
    // twice 7.
    Query q;
    int r = valid_str_arg(argv[1], q.key, 0, 0);
    if (r == CCD_R_SUCCEED) {
        r = valid_str_arg(argc > 2 ? argv[2] : "", q.cols, 1, 0);
    }
    if (r == CCD_R_SUCCEED) {
        r = valid_str_arg_wild(argc > 3 ? argv[3] : "", q.vals, 1, 1, WILDECHAR_DEFAULT);
    }
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(file, r, CCDFILE_USAGE);
    }
    if (surely_missing(file)) {
        return ccdfile_report(file, CCD_R_NOCCDFILE, CCDFILE_USAGE);
    }
    Db d(file);
    r = ccdd_read_version(&d.db, CCD_OPEN_STATIC, query_of, &q);
    if (r == CCD_R_SUCCEED) {
        fwrite(q.answer.data(), 1, q.answer.size(), stdout);
        fputc('\n', stdout);
        return CCDFILE_OK;
    }
    if (r == CCD_R_NOMATCH) {
        return CCDFILE_FAIL;
    }
    return ccdfile_report(file, r, CCDFILE_USAGE, ccdfile_reason(r));
}

int run_synclist(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc != 1) {
        return ccdfile_usage(cmd, "wrong number of arguments");
    }
    Db d(argv[0]);
    int r = ccdd_read_version(&d.db, CCD_OPEN_SYNCLIST, nullptr, nullptr);
    if (r != CCD_R_SUCCEED) {
        return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
    }
    for (ccdd_keyfmt *e = get_sync_list_elem(&d.db, nullptr); e != nullptr;
         e = get_sync_list_elem(&d.db, e)) {
        printf("%s %s\n", e->key, e->fmt != nullptr ? e->fmt : CCD_NOFREEZE);
    }
    return CCDFILE_OK;
}

// The text of the open file to a checkpoint file (made again on each try).
struct CheckpointTo {
    const char *path;
    int *opened;  // set once the CCD file was open: a failure is then the copy's
};

int checkpoint_to(ccd_db *db, void *arg) {
    CheckpointTo *c = static_cast<CheckpointTo *>(arg);
    *c->opened = 1;
    return ccdcheckpoint(db, c->path);
}

int run_checkpoint(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc != 2) {
        return ccdfile_usage(cmd, "wrong number of arguments");
    }
    if (surely_missing(argv[0])) {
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
    int opened = 0;
    CheckpointTo out_file = {argv[1], &opened};
    int r = ccdd_read_version(&d.db, CCD_OPEN_STATIC, checkpoint_to, &out_file);
    if (r != CCD_R_SUCCEED && !opened) {
        return ccdfile_report(argv[0], r, CCDFILE_FAIL, ccdfile_reason(r));
    }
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
