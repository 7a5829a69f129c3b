// ccdfile: the commands that change a CCD file (format, add, remove, rmformat,
// restore-key, restore, reconfig) and recover, which puts a file back in
// order after an interrupted update.
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "ccdd_consistency.h"
#include "ccdd_server.h"
#include "ccdd_shadow.h"
#include "ccdd_stream.h"
#include "ccdfile.h"
#include "cluster_paths.h"

namespace {

#define WRITE_OPTS "[--gennum N] [--date TEXT] [--members LIST] [--nodes N] "

// Highest node number a member list may name.
constexpr int kMaxNode = CCD_MEMBER_WORDS * 32 - 1;

// The options every write command takes right after its command word.
struct WriteOptions {
    bool have_gennum = false;
    int32_t gennum = 0;
    bool have_date = false;
    std::string date;
    uint32_t member_set[CCD_MEMBER_WORDS] = {};
    unsigned up_count = 0;
    int highest = -1;
    int nodes = -1;  // -1: not given
};

bool parse_members(const char *list, WriteOptions *o) {
    const char *p = list;
    while (*p != '\0') {
        const char *comma = strchr(p, ',');
        std::string item = comma ? std::string(p, comma - p) : std::string(p);
        long long n = 0;
        if (!ccdfile_number(item.c_str(), 0, kMaxNode, &n))
            return false;
        uint32_t bit = 1u << (n % 32);
        if ((o->member_set[n / 32] & bit) == 0) {
            o->member_set[n / 32] |= bit;
            o->up_count++;
        }
        if (n > o->highest)
            o->highest = static_cast<int>(n);
        if (comma == nullptr)
            break;
        p = comma + 1;
        if (*p == '\0')
            return false;  // a trailing ','
    }
    return true;
}

// Parses the options; *next is the index of the first argument after them.
// nullptr, or the reason of a usage error.
const char *parse_options(int argc, char **argv, WriteOptions *o, int *next) {
    static const struct option kOptions[] = {
        {"gennum", required_argument, nullptr, 'g'},
        {"date", required_argument, nullptr, 'd'},
        {"members", required_argument, nullptr, 'm'},
        {"nodes", required_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    static char unknown[96];
    // argv[-1] is the command word, which stands where getopt wants a
    // program name; optind 0 starts it afresh.
    optind = 0;
    opterr = 0;
    int c;
    long long n = 0;
    while ((c = getopt_long(argc + 1, argv - 1, "+:", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'g':
                if (!ccdfile_number(optarg, INT32_MIN, INT32_MAX, &n))
                    return "--gennum takes a decimal number of 32 bits";
                o->have_gennum = true;
                o->gennum = static_cast<int32_t>(n);
                break;
            case 'd':
                // A longer date, or one holding ':' or a newline, would make the
                // record unreadable; one that begins with white space would read
                // back as another date.
                if (strlen(optarg) > CCD_DATE_MAX || !ccdd_date_fits_record(optarg))
                    return "--date takes at most 20 characters, without ':', a newline or white "
                           "space first";
                o->have_date = true;
                o->date = optarg;
                break;
            case 'm':
                if (!parse_members(optarg, o))
                    return "--members takes node numbers separated by ','";
                break;
            case 'n':
                if (!ccdfile_number(optarg, 0, kMaxNode + 1, &n))
                    return "--nodes takes a decimal number of nodes";
                o->nodes = static_cast<int>(n);
                break;
            case ':':
                snprintf(unknown, sizeof unknown, "%.60s needs an argument", argv[optind - 2]);
                return unknown;
            default:
                snprintf(unknown, sizeof unknown, "unknown option %.60s", argv[optind - 2]);
                return unknown;
        }
    }
    // A member beyond the configured nodes would be left out of the record.
    if (o->nodes >= 0 && o->highest >= o->nodes)
        return "a member of --members is beyond --nodes";
    *next = optind - 1;
    return nullptr;
}

// The reason of a usage error in the words after a command's options: too
// few or many arguments, or one holding a character that would change what
// the request says. nullptr when they are fine.
const char *args_error(int given, int least, int most) {
    if (given < least || (most >= 0 && given > most))
        return "wrong number of arguments";
    return nullptr;
}

// An open-database record for one command, closed (and its sync list
// released) on every path out.
struct Db {
    ccd_db db;
    Db(const char *path, const WriteOptions &o) {
        memset(&db, 0, sizeof db);
        db.name = path;
        db.node_count = static_cast<int16_t>(o.nodes >= 0 ? o.nodes : o.highest + 1);
        db.up_count = o.up_count;
        memcpy(db.member_set, o.member_set, sizeof db.member_set);
    }
    ~Db() {
        ccdclose(&db);
        ccdd_free_synclist(&db);
    }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
};

// 0 when path opens read-only with a record that checks; else the result.
int verify(const char *path, int32_t *gennum = nullptr) {
    ccd_db db;
    memset(&db, 0, sizeof db);
    db.name = path;
    int r = ccdopen(&db, CCD_OPEN_RDONLY);
    if (r == CCD_R_SUCCEED && gennum != nullptr)
        *gennum = db.gennum;
    ccdclose(&db);
    return r;
}

// The 25-byte request header: generation number and date.
std::string header(const char *file, const WriteOptions &o) {
    int32_t gennum = 1;
    // A missing file has generation 0: it is not opened, which would report
    // an error to a command (a restore) that does not need one.
    if (o.have_gennum) {
        gennum = o.gennum;
    } else if (file_exist(file) && verify(file, &gennum) == CCD_R_SUCCEED) {
        gennum = static_cast<int32_t>(static_cast<uint32_t>(gennum) + 1u);
    } else {
        gennum = 1;
    }
    std::string date = o.have_date ? o.date : std::string(ccddate());
    std::string h(CCD_REQ_HEADER_SIZE, '\0');
    memcpy(h.data(), &gennum, sizeof gennum);
    // The request keeps at most 20 characters of the date.
    memcpy(h.data() + sizeof gennum, date.data(),
           date.size() < CCD_DATE_MAX ? date.size() : CCD_DATE_MAX);
    return h;
}

// The update lock, taken for one command before it reads anything of the file
// that its request is built from (the generation number): no other update can
// then run between that read and the command's own update. Let go when the
// command ends, unless handed on to the engine (ccdd_update_held); a lock made
// for the command then goes with it. A lock left by a rewrite that died is
// followed by the recovery step first, so that the generation read is that of
// the last committed version, not of a half-written file or of none.
struct HeldLock {
    ccdd_updlock lock;
    int result;
    explicit HeldLock(const char *file) : result(ccdd_lock_acquire(&lock)) {
        if (result == CCD_R_SUCCEED && lock.found)
            ccdd_recover_held(file, &lock, nullptr);
    }
    ~HeldLock() { ccdd_lock_release(&lock, !lock.found); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
};

// One update of file. With synclist set the sync list is built from the file
// first (a format removal's result is that of taking the key out of it).
int update(const char *file, const WriteOptions &o, int code, const std::string &data,
           bool synclist = false) {
    HeldLock held(file);
    if (held.result != CCD_R_SUCCEED)
        return ccdfile_lock_failure(file, held.result);
    std::string req = header(file, o) + data;
    req.push_back('\0');  // operation texts travel with their terminator
    Db d(file, o);
    if (synclist) {
        int r = ccdopen(&d.db, CCD_OPEN_SYNCLIST);
        if (r != CCD_R_SUCCEED)
            return ccdfile_report(file, r, CCDFILE_FAIL);
    }
    int r = ccdd_update_held(&d.db, &held.lock, code, req.data(), static_cast<int>(req.size()),
                             nullptr);
    return r == CCD_R_SUCCEED ? CCDFILE_OK
                              : ccdfile_report(file, r, CCDFILE_FAIL, ccdfile_reason(r));
}

// The standard input into out: 1 when read whole, 0 when a read failed, -1
// when it holds more than a request can carry (reading stops there, so no
// input grows the process without bound).
int read_stdin(std::string *out) {
    constexpr size_t kMost = static_cast<size_t>(INT32_MAX - CCD_REQ_HEADER_SIZE);
    char buf[65536];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            return 1;
        if (out->size() + static_cast<size_t>(n) > kMost)
            return -1;
        out->append(buf, static_cast<size_t>(n));
    }
}

// Whether arg can travel in a request: a ':' in a key, an index or a sync
// value, or a newline in a row, would be read back as the start of another
// element or line, and the update would change another key or value than the
// one named.
bool carries(const char *arg, const char *forbidden) {
    return strpbrk(arg, forbidden) == nullptr;
}

std::string join(int argc, char **argv, char sep) {
    std::string s;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            s.push_back(sep);
        s += argv[i];
    }
    return s;
}

int run_format(const ccdfile_command *cmd, int argc, char **argv) {
    WriteOptions o;
    int i = 0;
    const char *bad = parse_options(argc, argv, &o, &i);
    if (bad == nullptr)
        bad = args_error(argc - i, 5, -1);
    if (bad == nullptr &&
        (!carries(argv[i + 1], ":") || !carries(argv[i + 2], ":") || !carries(argv[i + 3], ":")))
        bad = "KEY, INDEX and SYNC must not hold ':'";
    if (bad != nullptr)
        return ccdfile_usage(cmd, bad);
    return update(argv[i], o, CCD_OP_FORMAT, join(argc - i - 1, argv + i + 1, ':'));
}

int run_add(const ccdfile_command *cmd, int argc, char **argv) {
    WriteOptions o;
    int i = 0;
    const char *bad = parse_options(argc, argv, &o, &i);
    if (bad == nullptr)
        bad = args_error(argc - i, 3, 3);
    if (bad == nullptr && !carries(argv[i + 1], ":"))
        bad = "KEY must not hold ':'";
    if (bad == nullptr && !carries(argv[i + 2], "\n"))
        bad = "ROW must not hold a newline";
    if (bad != nullptr)
        return ccdfile_usage(cmd, bad);
    return update(argv[i], o, CCD_OP_ADD, std::string(argv[i + 1]) + "\n" + argv[i + 2]);
}

int run_remove(const ccdfile_command *cmd, int argc, char **argv) {
    WriteOptions o;
    int i = 0;
    const char *bad = parse_options(argc, argv, &o, &i);
    if (bad == nullptr)
        bad = args_error(argc - i, 3, -1);
    if (bad == nullptr && !carries(argv[i + 1], ":"))
        bad = "KEY must not hold ':'";
    if (bad != nullptr)
        return ccdfile_usage(cmd, bad);
    return update(argv[i], o, CCD_OP_REMOVE, join(argc - i - 1, argv + i + 1, ':'));
}

int run_rmformat(const ccdfile_command *cmd, int argc, char **argv) {
    WriteOptions o;
    int i = 0;
    const char *bad = parse_options(argc, argv, &o, &i);
    if (bad == nullptr)
        bad = args_error(argc - i, 2, 2);
    if (bad == nullptr && !carries(argv[i + 1], ":"))
        bad = "KEY must not hold ':'";
    if (bad != nullptr)
        return ccdfile_usage(cmd, bad);
    return update(argv[i], o, CCD_OP_RMFORMAT, argv[i + 1], true);
}

int run_restore_key(const ccdfile_command *cmd, int argc, char **argv) {
    WriteOptions o;
    int i = 0;
    const char *bad = parse_options(argc, argv, &o, &i);
    if (bad == nullptr)
        bad = args_error(argc - i, 2, 2);
    if (bad == nullptr && !carries(argv[i + 1], ":"))
        bad = "KEY must not hold ':'";
    if (bad != nullptr)
        return ccdfile_usage(cmd, bad);
    std::string rows;
    int got = read_stdin(&rows);
    if (got <= 0)
        return ccdfile_report(argv[i], got < 0 ? CCD_R_STRTOOLONG : CCD_R_FILEIO, CCDFILE_FAIL);
    if (!rows.empty() && rows.back() == '\n')
        rows.pop_back();
    return update(argv[i], o, CCD_OP_KEYRESTORE, std::string(argv[i + 1]) + ":" + rows);
}

int run_restore(const ccdfile_command *cmd, int argc, char **argv) {
    WriteOptions o;
    int i = 0;
    const char *bad = parse_options(argc, argv, &o, &i);
    if (bad == nullptr)
        bad = args_error(argc - i, 1, 1);
    if (bad != nullptr)
        return ccdfile_usage(cmd, bad);
    std::string text;
    int got = read_stdin(&text);
    if (got <= 0)
        return ccdfile_report(argv[i], got < 0 ? CCD_R_STRTOOLONG : CCD_R_FILEIO, CCDFILE_FAIL);
    // The new text is all read before the lock is taken, so that a slow
    // input never holds other updates off.
    HeldLock held(argv[i]);
    if (held.result != CCD_R_SUCCEED)
        return ccdfile_lock_failure(argv[i], held.result);
    std::string data = header(argv[i], o) + text;
    Db d(argv[i], o);
    memcpy(&d.db.new_gennum, data.data(), sizeof d.db.new_gennum);
    char date[CCD_DATE_MAX + 1] = {};
    memcpy(date, data.data() + sizeof(int32_t), CCD_DATE_MAX);
    ccdd_db_set_date(d.db.new_date, date, CCD_DATE_MAX);
    int r = ccdd_restore_held(&d.db, &held.lock, data.data(), static_cast<int>(data.size()),
                              CCD_RESTORE_FULL);
    return r == CCD_R_SUCCEED ? CCDFILE_OK
                              : ccdfile_report(argv[i], r, CCDFILE_FAIL, ccdfile_reason(r));
}

int run_reconfig(const ccdfile_command *cmd, int argc, char **argv) {
    WriteOptions o;
    int i = 0;
    const char *bad = parse_options(argc, argv, &o, &i);
    if (bad == nullptr)
        bad = args_error(argc - i, 1, 1);
    if (bad != nullptr)
        return ccdfile_usage(cmd, bad);
    HeldLock held(argv[i]);
    if (held.result != CCD_R_SUCCEED)
        return ccdfile_lock_failure(argv[i], held.result);
    std::string h = header(argv[i], o);
    Db d(argv[i], o);
    int r = ccdopen(&d.db, CCD_OPEN_RDONLY);
    if (r == CCD_R_SUCCEED)
        r = ccdd_reconfig_held(&d.db, &held.lock, h.data());
    return r == CCD_R_SUCCEED ? CCDFILE_OK
                              : ccdfile_report(argv[i], r, CCDFILE_FAIL, ccdfile_reason(r));
}

// Puts FILE back in order after a failed or interrupted update: the engine's
// recovery step, with what it did told on the standard output.
int run_recover(const ccdfile_command *cmd, int argc, char **argv) {
    if (argc != 1)
        return ccdfile_usage(cmd, "wrong number of arguments");
    if (strncmp(argv[0], "--", 2) == 0)
        return ccdfile_usage(cmd, "takes no options");
    const char *file = argv[0];
    char lock[CL_PATH_MAX];
    if (ccdd_lock_path(lock, sizeof lock) != 0)
        return ccdfile_report(file, CCD_R_NOACCESS, CCDFILE_FAIL);
    int done = 0;
    int r = ccdd_recover(file, &done);
    int why = errno;
    if (r == CCD_R_INPROGRESS) {
        fprintf(stderr, "ccdfile: %s: an update is in progress (%s is held)\n", file, lock);
        return CCDFILE_FAIL;
    }
    ccd_db db;
    memset(&db, 0, sizeof db);
    db.name = file;
    char shadow[CL_PATH_MAX];
    if (!ccdd_shadow_name(&db, shadow, sizeof shadow))
        shadow[0] = '\0';
    if ((done & CCDD_RECOVER_MOVED_BACK) != 0)
        printf("%s: moved %s back\n", file, shadow);
    if ((done & CCDD_RECOVER_SHADOW_OLDER) != 0)
        fprintf(stderr,
                "ccdfile: %s: no update was interrupted, so %s holds the version before the last "
                "committed one: left alone\n",
                file, shadow);
    if ((done & CCDD_RECOVER_STALE_REMOVED) != 0)
        printf("%s: removed stale update lock %s\n", file, lock);
    if (r != CCD_R_SUCCEED)
        return ccdfile_report(file, r, CCDFILE_FAIL);
    // Static readers wait as long as the lock is there.
    if ((done & CCDD_RECOVER_STALE_KEPT) != 0) {
        printf("%s: verifies\n", file);
        fflush(stdout);
        fprintf(stderr, "ccdfile: %s: the stale update lock could not be removed: %s\n", lock,
                strerror(why));
        return CCDFILE_FAIL;
    }
    printf("%s: verifies\n", file);
    return CCDFILE_OK;
}

}  // namespace

const ccdfile_command ccdfile_write_commands[] = {
    {"format", WRITE_OPTS "FILE KEY INDEX SYNC COLUMN...",
     "create the format of KEY with its index and sync values and its columns", run_format},
    {"add", WRITE_OPTS "FILE KEY ROW", "add a row of KEY; ROW is its columns separated by ':'",
     run_add},
    {"remove", WRITE_OPTS "FILE KEY VALUE...",
     "remove the rows of KEY whose columns equal the VALUEs (an empty VALUE matches anything)",
     run_remove},
    {"rmformat", WRITE_OPTS "FILE KEY", "remove the format of KEY", run_rmformat},
    {"restore-key", WRITE_OPTS "FILE KEY",
     "replace the rows of KEY by the rows on the standard input, one per line", run_restore_key},
    {"restore", WRITE_OPTS "FILE", "replace the whole text of FILE by the standard input",
     run_restore},
    {"reconfig", WRITE_OPTS "FILE", "give FILE a new consistency record, the text unchanged",
     run_reconfig},
    {"recover", "FILE",
     "after an interrupted update: move FILE.shadow back when FILE does not verify, remove a stale "
     "update lock",
     run_recover},
    {nullptr, nullptr, nullptr, nullptr},
};
