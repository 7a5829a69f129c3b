// Row and format updates and whole-file restore: every change to a CCD file is
// a rewrite of the file through its shadow copy.
//
// Design note: the rewrite through the shadow file.
//
// Files: FILE (db->name), SHADOW (FILE ".shadow"), LOCK (the update lock
// file). V is the version of FILE when an update begins, V+1 the new one.
//
// States of one ccdupdate, and the step that moves to the next:
//   S0 idle        FILE = V, SHADOW = V-1 or none, no LOCK.
//   S1 locked      LOCK created and held (flock)              create_lock
//   S2 cleaned     SHADOW removed; FILE = V                    ccdcleanshadow
//   S3 moved       FILE gone, SHADOW = V                       ccdtoshadow
//   S4 copying     FILE = a growing prefix of V+1's text       ccdaddrmrow
//   S5 recorded    FILE = V+1 text + record, read back and     finish_rewrite
//                  checked (ccdaddconsistent, ccdconsistency, ccdcheck)
//   S6 durable     FILE and its directory on disk              sync_new_file
//   S7 done        LOCK removed; FILE = V+1, SHADOW = V        ccdupdate
// A failure in S3..S6 runs ccdfromshadow: SHADOW is renamed over FILE in one
// step, so FILE = V again, no SHADOW, and LOCK stays (static readers keep
// waiting until someone who knows the file is whole removes it).
//
// Invariants:
//   1. At every instant FILE is a complete version (V or V+1) or SHADOW holds V
//      whole: FILE only ever leaves by rename to SHADOW, and SHADOW only ever
//      leaves by rename over FILE or, in S2, while FILE still holds V.
//   2. FILE never verifies while it is incomplete: the old record is never
//      copied, and the new record is the last thing written and covers every
//      byte before it. So "FILE verifies" means "FILE is a whole version".
//   3. SHADOW holds nothing but a whole earlier version: it is made by rename
//      only, never written.
//   4. LOCK exists from before FILE is moved until V+1 has been checked and is
//      on disk; success is reported only after that (S6 before S7).
//   5. An operation refused for its data (bad element count, length, key) or an
//      unknown code leaves FILE byte-identical to V; the refusal happens after
//      S3, so the shadow moves back and LOCK stays, like any other failure.
// Recovery after a crash (the ccdfile recover command) follows from 1 and 2:
// keep FILE when it verifies, else move SHADOW back when it verifies; then the
// lock is stale and may go.
//
// In S5, when the copy wrote plain lines (no record row, nothing the row
// reader refuses), the scans of the full path are known to find no record at
// the reopen and to find the new one at its length; they are left out.
//
// ccdrestore runs the same states without LOCK (S1 and S7 fall away); with no
// FILE to begin with there is no SHADOW, and a failure removes the new FILE.

#include "ccdd_update.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "ccd_codes.h"
#include "ccdd_consistency.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_io.h"
#include "ccdd_open.h"
#include "ccdd_query.h"
#include "ccdd_shadow.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_text.h"
#include "cluster_paths.h"

namespace {

thread_local long long g_last_sync_ns = 0;

// ---- the request ----------------------------------------------------------

// The operation data of a request: at most length - 25 bytes, ending early at
// a terminator (the daemon sends texts with theirs).
struct OpData {
    std::string_view data;
};

// The request's date as the record will carry it (at most 20 characters).
bool request_date_fits(const char *request) {
    char date[CCD_REQ_DATE_SIZE];
    memcpy(date, request + sizeof(int32_t), sizeof date);
    date[CCD_REQ_DATE_SIZE - 1] = '\0';
    return ccdd_date_fits_record(date) != 0;
}

// Stores the request's generation number and date in db and finds its data.
int take_request(ccd_db *db, const char *request, int length, OpData *op) {
    if (request == nullptr || length < CCD_REQ_HEADER_SIZE)
        return CCD_R_BADARG;
    int32_t gennum = 0;
    memcpy(&gennum, request, sizeof gennum);
    char date[CCD_REQ_DATE_SIZE + 1];
    memcpy(date, request + sizeof gennum, CCD_REQ_DATE_SIZE);
    date[CCD_REQ_DATE_SIZE - 1] = '\0';  // the 21st byte: at most 20 characters
    db->new_gennum = gennum;
    ccdd_db_set_date(db->new_date, date, CCD_DATE_MAX);
    const char *data = request + CCD_REQ_HEADER_SIZE;
    size_t max = static_cast<size_t>(length - CCD_REQ_HEADER_SIZE);
    op->data = std::string_view(data, strnlen(data, max));
    return CCD_R_SUCCEED;
}

// The ':'-separated elements of operation data, split by extract_element:
// more than CCD_MAX_COLS elements, or an element longer than
// CCD_MAX_ELEM characters, is refused with 2 (the query engine refuses
// such lists the same way). The element count is tested before that refusal,
// so data with too few elements gives 6 whatever their length.
struct Elements {
    char e[CCD_MAX_COLS][CCD_ELEM_SIZE];
    int n = 0;
    int split = CCD_R_SUCCEED;  // extract_element's result
};

void split_elements(std::string_view text, Elements *out) {
    out->split = extract_element(text.data(), static_cast<int>(text.size()), &out->n, out->e);
}

// The result for elements of which an operation needs at least fewest.
int check_elements(const Elements &el, int fewest) {
    if (el.n < fewest)
        return CCD_R_NOTFORMAT;
    return el.split;
}

bool has_ws(std::string_view s) {
    for (char c : s) {
        if (ccdd_text::is_ws(c))
            return true;
    }
    return false;
}

// A key the file can hold: a reader takes a key up to white space or ':', and
// every rewrite drops lines beginning with the record's keyword. Anything else
// would be written but read back as another key, or lost at the next update.
int check_key(std::string_view key) {
    if (key.empty() || key.find(CCD_SEP) != std::string_view::npos || has_ws(key) ||
        key.substr(0, CCD_CHK_LEN) == std::string_view(CCD_CHK, CCD_CHK_LEN))
        return CCD_R_BADSTRING;
    return CCD_R_SUCCEED;
}

// The request of an operation on a key: its data split into elements, of
// which there are at least fewest and the first is a key the file can hold.
int take_keyed_request(ccd_db *db, const char *request, int length, int fewest, Elements *el) {
    OpData op;
    int r = take_request(db, request, length, &op);
    if (r != CCD_R_SUCCEED)
        return r;
    split_elements(op.data, el);
    if ((r = check_elements(*el, fewest)) != CCD_R_SUCCEED)
        return r;
    return check_key(el->e[0]);
}

// A bounded text builder over a caller's buffer; remembers overflow.
class Text {
  public:
    Text(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
    Text &add(std::string_view s) {
        if (len_ + s.size() >= size_) {
            over_ = true;
            return *this;
        }
        memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
        buf_[len_] = '\0';
        return *this;
    }
    size_t len() const { return len_; }
    bool over() const { return over_; }
    const char *c_str() const { return buf_; }
    std::string_view view() const { return {buf_, len_}; }

  private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool over_ = false;
};

// A line built into a Text longer than the CCD limit.
bool too_long(const Text &t, size_t start) {
    return t.over() || t.len() - start > CCD_MAX_TEXT;
}

// ---- the copy -------------------------------------------------------------

// Whether a text, fed to it in pieces, reads as plain lines to the row reader:
// every line ends with a newline, is at most CCD_MAX_LINE bytes with it, holds
// no NUL, and is a comment, a blank line or a row with a ':' whose key is not
// the record's. Such a text has no record row and no line the reader refuses.
class LineCheck {
  public:
    void feed(const char *p, size_t n) {
        total_ += static_cast<long long>(n);
        while (plain_ && n > 0) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', n));
            size_t k = nl ? static_cast<size_t>(nl - p) + 1 : n;
            if (carry_len_ + k > (nl ? CCD_MAX_LINE : CCD_MAX_LINE - 1)) {
                plain_ = false;
                return;
            }
            if (nl && carry_len_ == 0) {
                check(p, k);
            } else {
                memcpy(carry_ + carry_len_, p, k);
                carry_len_ += k;
                if (nl) {
                    check(carry_, carry_len_);
                    carry_len_ = 0;
                }
            }
            p += k;
            n -= k;
        }
    }
    bool plain() const { return plain_ && carry_len_ == 0; }
    long long bytes() const { return total_; }

  private:
    // One line of n bytes, its newline included.
    void check(const char *p, size_t n) {
        if (memchr(p, '\0', n) != nullptr) {
            plain_ = false;
            return;
        }
        if (p[0] == CCD_COMMENT)
            return;
        size_t end = n - 1, i = 0;
        while (i < end && ccdd_text::is_ws(p[i]))
            ++i;
        if (i == end)
            return;  // blank
        size_t k = i;
        while (k < end && p[k] != CCD_SEP && !ccdd_text::is_ws(p[k]))
            ++k;
        if ((k - i == CCD_CHK_LEN && memcmp(p + i, CCD_CHK, CCD_CHK_LEN) == 0) ||
            memchr(p + k, CCD_SEP, end - k) == nullptr)
            plain_ = false;
    }
    bool plain_ = true;
    long long total_ = 0;
    size_t carry_len_ = 0;
    char carry_[CCD_MAX_LINE];
};

// What the last successful copy wrote: its length and whether it is plain.
// It passes from the copy to the reopen within one update, which runs on one
// thread; per thread, so that updates of different databases on other threads
// never see it.
struct CopyShape {
    bool valid = false;
    bool plain = false;
    long long length = 0;
};
thread_local CopyShape g_copy;

#ifdef CLUSTER_TEST_SEAMS
bool g_fast_reopen = true;
#else
constexpr bool g_fast_reopen = true;
#endif

// Output of the copy, gathered into large writes: the file's bytes are those
// of one write per line, in far fewer system calls.
class Output {
  public:
    explicit Output(ccd_stream *s) : s_(s) {}
    void put(const char *p, size_t n) {
        check_.feed(p, n);
        while (n > 0 && !failed_) {
            size_t room = sizeof buf_ - used_;
            size_t k = n < room ? n : room;
            memcpy(buf_ + used_, p, k);
            used_ += k;
            p += k;
            n -= k;
            if (used_ == sizeof buf_)
                flush();
        }
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    bool flush() {
        size_t done = 0;
        while (done < used_ && !failed_) {
            long r = static_cast<long>(ccd_fwrite(buf_ + done, 1, used_ - done, s_));
            if (r <= 0)
                failed_ = true;
            else
                done += static_cast<size_t>(r);
        }
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }
    const LineCheck &check() const { return check_; }

  private:
    LineCheck check_;
    ccd_stream *s_;
    bool failed_ = false;
    size_t used_ = 0;
    char buf_[32768];
};

// The line's key (up to white space, ':' or its end) is exactly key.
bool line_has_key(const char *line, std::string_view key) {
    return strncmp(line, key.data(), key.size()) == 0 &&
           getkeylen(line) == static_cast<int>(key.size());
}

bool is_record_line(const char *line) {
    return strncmp(line, CCD_CHK, CCD_CHK_LEN) == 0;
}

int addrmrow(ccd_db *db, const char *source, std::string_view key, std::string_view text,
             int mode) {
    if (key.size() > CCD_MAX_TEXT ||
        (mode != CCD_RW_REMOVE && mode != CCD_RW_ADD && mode != CCD_RW_REPLACE))
        return CCD_R_UPDATE;
    ccd_stream *src = ccd_fopen(source, O_RDONLY | O_CLOEXEC);
    if (src == nullptr) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", source);
        return CCD_R_SHADOW;
    }
    ccd_stream *dst =
        db->name ? ccd_fopen(db->name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)
                 : nullptr;
    if (dst == nullptr) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", db->name ? db->name : "");
        ccd_fclose(src);
        return CCD_R_NOACCESS;
    }

    // The anchor: the line after which the text goes, or the first line to drop.
    char anchor[CCD_MAX_TEXT + 16];
    bool format_removal = false;
    if (mode == CCD_RW_REMOVE) {
        Text a(anchor, sizeof anchor);
        a.add(key).add(CCD_FMT_SUFFIX);
        format_removal = text.substr(0, a.len()) == a.view();
        if (!format_removal)
            Text(anchor, sizeof anchor).add(key);
    } else {
        Text(anchor, sizeof anchor).add(key).add(CCD_SYNC_SUFFIX);
    }
    std::string_view anchor_key(anchor, strlen(anchor));

    // The removal text is compared as a whole row (key first).
    const char *remove_row = nullptr;
    char row_copy[CCD_MAX_TEXT + 2];
    if (mode == CCD_RW_REMOVE && !format_removal) {
        if (text.size() > CCD_MAX_TEXT) {
            ccd_fclose(dst);
            ccd_fclose(src);
            return CCD_R_UPDATE;
        }
        memcpy(row_copy, text.data(), text.size());
        row_copy[text.size()] = '\0';
        remove_row = row_copy;
    }

    Output out(dst);
    bool done = false, skip_next = false, past_key = false, found = false;
    char line[CCD_MAX_LINE + 2];
    char probe[CCD_MAX_LINE + 2];
    auto write_rule_w = [&](const char *l) {
        if (!is_record_line(l))
            out.put(l, strlen(l));
    };
    while (!out.failed() && ccd_fgets(line, CCD_MAX_LINE, src) != nullptr) {
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (done) {
            if (mode == CCD_RW_REPLACE && !past_key) {
                // Drop the key's old rows and the comment and empty lines among
                // and right after them.
                memcpy(probe, line, strlen(line) + 1);
                trailingws(probe);
                if (probe[0] == '\0' || probe[0] == CCD_COMMENT)
                    continue;
                const char *colon = strchr(probe, CCD_SEP);
                if (colon != nullptr && std::string_view(probe, colon - probe) == key)
                    continue;
                past_key = true;
            }
            write_rule_w(line);
            continue;
        }
        if (line[0] == CCD_COMMENT) {
            out.put(line, strlen(line));
            continue;
        }
        if (line_has_key(line, anchor_key)) {
            if (mode != CCD_RW_REMOVE) {
                out.put(line, strlen(line));
                out.put(text);
                out.put("\n", 1);
                done = true;
            } else if (format_removal) {
                if (ccdd_text::next_family_key(anchor, sizeof anchor)) {
                    anchor_key = std::string_view(anchor, strlen(anchor));
                } else {
                    done = true;
                    skip_next = true;
                }
            } else {
                memcpy(probe, line, strlen(line) + 1);
                size_t n = strlen(probe);
                if (n > 0 && probe[n - 1] == '\n')
                    probe[n - 1] = '\0';
                if (col_exist(probe, remove_row) == 1)
                    found = true;
                else
                    write_rule_w(line);
            }
            continue;
        }
        write_rule_w(line);
    }
    // ccd_fgets ends the same way at the end of the file and on a read error:
    // a copy that stopped short must not pass for the whole file.
    bool ok = !out.failed() && ccd_feof(src) == 1;
    if (ok && !done) {
        if (mode != CCD_RW_REMOVE) {
            out.put(text);
            out.put("\n", 1);
        } else if (!found) {
            ok = false;
        }
    }
    ok = out.flush() && ok;
    if (ccd_fclose(src) != 0)
        ok = false;
    if (ccd_fclose(dst) != 0)
        ok = false;
    if (!ok)
        return CCD_R_UPDATE;
    g_copy.valid = true;
    g_copy.plain = out.check().plain();
    g_copy.length = out.check().bytes();
    return CCD_R_SUCCEED;
}

// An operation's one change: FILE written anew from SHADOW (S4).
int addrmrow_from_shadow(ccd_db *db, std::string_view key, std::string_view text, int mode) {
    char shadow[CL_PATH_MAX];
    if (!ccdd_shadow_name(db, shadow, sizeof shadow))
        return CCD_R_SHADOW;
    return addrmrow(db, shadow, key, text, mode);
}

// ---- durability ------------------------------------------------------------

long long now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int fsync_path(const char *path, int flags) {
    int fd = ccdd_internal::open_file(path, O_RDONLY | flags);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

// Brings the new CCD file, then its directory (the new name and the shadow's),
// to disk. 0, or 32 with message 4204.
int sync_new_file(const char *name) {
    long long t0 = now_ns();
    if (fsync_path(name, 0) != 0) {
        ccdd_file_err(CCDD_MSG_WRITE, "error syncing file: %s", name);
        return CCD_R_UPDATE;
    }
    char dir[CL_PATH_MAX];
    const char *slash = strrchr(name, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else {
        size_t n = slash == name ? 1 : static_cast<size_t>(slash - name);
        if (n >= sizeof dir)
            n = sizeof dir - 1;
        memcpy(dir, name, n);
        dir[n] = '\0';
    }
    if (fsync_path(dir, O_DIRECTORY) != 0) {
        ccdd_file_err(CCDD_MSG_WRITE, "error syncing directory: %s", dir);
        return CCD_R_UPDATE;
    }
    g_last_sync_ns = now_ns() - t0;
    return CCD_R_SUCCEED;
}

// ---- the update lock --------------------------------------------------------

// Creates (or empties) the update lock file and holds an advisory lock on it
// while the update runs, so that a second writer, or a recovery, sees that
// this one is alive. The descriptor, or -1 with 13 (cannot create) or 4 (held
// by a live update) in *result.
int create_lock(char *path, size_t size, int *result) {
    *result = CCD_R_NOACCESS;
    if (cl_path(path, size, CL_UPDLOCK_FILE) != 0)
        return -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ccdd_internal::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            *result = errno == EWOULDBLOCK ? CCD_R_INPROGRESS : CCD_R_NOACCESS;
            return -1;
        }
        // The holder before us may have removed the name between our open and
        // our flock: then the lock we hold is on a file nobody sees.
        struct stat by_fd, by_name;
        if (fstat(fd, &by_fd) == 0 && stat(path, &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
            by_fd.st_dev == by_name.st_dev) {
            *result = CCD_R_SUCCEED;
            return fd;
        }
        close(fd);
    }
    return -1;
}

constexpr int kFallBack = -1;

// The copy wrote a plain text of `length` bytes: the database opened in mode 0
// would scan the whole file to find no record and take the file's size as its
// length. Open it to that state without the scan. kFallBack when the file is
// not as the copy left it.
int open_after_copy(ccd_db *db, long long length) {
    struct stat st;
    if (db->name == nullptr || length > INT32_MAX || stat(db->name, &st) != 0 ||
        st.st_size != length)
        return kFallBack;
    db->stream = ccd_fopen(db->name, O_RDWR | O_CREAT | O_CLOEXEC);
    if (db->stream == nullptr) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", db->name);
        db->state = CCD_DB_INVALID;
        return CCD_R_NOCCDFILE;
    }
    if (ccdd_open_linebuf(db) != CCD_R_SUCCEED)
        return CCD_R_FAILED;
    db->length = static_cast<int>(length);
    ccdd_debug_msg("File opened '%s' current size %d", db->name, db->length);
    return CCD_R_SUCCEED;
}

// Reads the record of a file whose text before db->length is plain: its first
// record row is the line at db->length, so no scan is needed to find it.
int record_after_copy(ccd_db *db, ccd_consistency *rec) {
    // The rewind takes in the file's new size, which a seek alone does not.
    if (ccd_rewind(db->stream) < 0 || ccd_fseek(db->stream, db->length, SEEK_SET) < 0 ||
        ccd_fgets(db->linebuf, CCD_READ_LIMIT, db->stream) == nullptr)
        return CCD_R_EOF;
    if (strlen(db->linebuf) > CCD_MAX_LINE) {
        ccdd_file_err(CCDD_MSG_LINELEN, "error CCD line is too long: %s", db->linebuf);
        return CCD_R_STRTOOLONG;
    }
    trailingws(db->linebuf);
    if (strncmp(db->linebuf, CCD_CHK, CCD_CHK_LEN) != 0 || db->linebuf[CCD_CHK_LEN] != CCD_SEP)
        return CCD_R_EOF;
    const char *value = db->linebuf + CCD_CHK_LEN + 1;
    while (ccdd_text::is_ws(*value))
        ++value;
    return extract_consistency(value, rec);
}

// Reopens the rewritten file, replaces its record, reads it back and checks
// it, then brings it to disk. The database is closed on failure. After a plain
// copy the scans that would find no record (at the reopen and before the new
// record is added) and the one that would find it at the end are left out;
// the results are the same.
int finish_rewrite(ccd_db *db, int restore_mode, bool report) {
    bool fast = g_fast_reopen && g_copy.valid && g_copy.plain;
    long long length = g_copy.length;
    g_copy.valid = false;
    int r = fast ? open_after_copy(db, length) : kFallBack;
    if (r == kFallBack) {
        fast = false;
        r = ccdopen(db, 0);
    }
    if (r != CCD_R_SUCCEED)
        return r;
    r = fast ? ccd_add_consistent(db, restore_mode) : ccdaddconsistent(db, restore_mode);
    if (r != CCD_R_SUCCEED) {
        if (report)
            ccdd_file_err(CCDD_MSG_CONSIST, "error adding consistency record %d", r);
        ccdclose(db);
        return r;
    }
    ccd_consistency rec;
    r = fast ? record_after_copy(db, &rec) : ccdconsistency(db, &rec);
    if (r != CCD_R_SUCCEED) {
        if (report)
            ccdd_file_err(CCDD_MSG_CONSIST, "error extracting consistency record %d", r);
        ccdclose(db);
        return r;
    }
    r = ccdcheck(db, &rec);
    if (r != CCD_R_SUCCEED) {
        if (report)
            ccdd_file_err(CCDD_MSG_CONSIST, "error checking consistency record %d", r);
        ccdclose(db);
        return r;
    }
    r = sync_new_file(db->name);
    if (r != CCD_R_SUCCEED)
        ccdclose(db);
    return r;
}

int run_operation(ccd_db *db, int code, const char *request, int length) {
    switch (code) {
        case CCD_OP_FORMAT:
            return ccdformat(db, request, length);
        case CCD_OP_ADD:
            return ccdaddu(db, request, length);
        case CCD_OP_REMOVE:
            return ccdremove(db, request, length);
        case CCD_OP_RMFORMAT:
            return ccdrmformat(db, request, length);
        case CCD_OP_KEYRESTORE:
            return ccdkeyrestore(db, request, length);
        default:
            return CCD_R_INVALID;
    }
}

}  // namespace

extern "C" {

long long ccdd_last_sync_ns(void) {
    return g_last_sync_ns;
}

#ifdef CLUSTER_TEST_SEAMS
void ccdd_update_fast_reopen(int on) {
    g_fast_reopen = on != 0;
}
#endif

int ccdaddrmrow(ccd_db *db, const char *source, const char *key, const char *text, int mode) {
    if (db == nullptr || source == nullptr || key == nullptr || text == nullptr)
        return CCD_R_UPDATE;
    return addrmrow(db, source, key, text, mode);
}

int ccdformat(ccd_db *db, const char *request, int length) {
    Elements el;
    int r = take_keyed_request(db, request, length, 4, &el);
    if (r != CCD_R_SUCCEED)
        return r;
    // A newline in any part would split the format rows into other lines.
    for (int i = 1; i < el.n; ++i) {
        if (strchr(el.e[i], '\n') != nullptr)
            return CCD_R_BADSTRING;
    }
    char buf[3 * (CCD_MAX_TEXT + 2) + 1];
    Text t(buf, sizeof buf);
    t.add(el.e[0]).add(CCD_FMT_SUFFIX);
    for (int i = 3; i < el.n; ++i)
        t.add(CCD_SEP_STR).add(el.e[i]);
    if (too_long(t, 0))
        return CCD_R_STRTOOLONG;
    t.add("\n");
    size_t start = t.len();
    t.add(el.e[0]).add(CCD_IDX_SUFFIX).add(CCD_SEP_STR).add(el.e[1]);
    if (too_long(t, start))
        return CCD_R_STRTOOLONG;
    t.add("\n");
    start = t.len();
    t.add(el.e[0]).add(CCD_SYNC_SUFFIX).add(CCD_SEP_STR).add(el.e[2]);
    if (too_long(t, start))
        return CCD_R_STRTOOLONG;
    t.add("\n");

    r = addrmrow_from_shadow(db, el.e[0], t.view(), CCD_RW_ADD);
    if (r != CCD_R_SUCCEED)
        return r;

    char key[CCD_KEY_SIZE];
    char sync[CCD_VALUE_SIZE];
    Text(key, sizeof key).add(el.e[0]);
    Text(sync, sizeof sync).add(el.e[2]);
    ccdd_keyfmt *elem = nullptr;
    r = ccdd_alloc_keyfmt(key, strcmp(sync, CCD_NOFREEZE) == 0 ? nullptr : sync, &elem);
    if (r != CCD_R_SUCCEED)
        return r;
    ccdd_add_synclist(db, elem);
    return CCD_R_SUCCEED;
}

int ccdaddu(ccd_db *db, const char *request, int length) {
    OpData op;
    int r = take_request(db, request, length, &op);
    if (r != CCD_R_SUCCEED)
        return r;
    // Lines after the value are ignored: only the first two are split, so
    // that what follows them is neither limited nor refused.
    size_t end = op.data.find('\n');
    if (end != std::string_view::npos)
        end = op.data.find('\n', end + 1);
    if (end == std::string_view::npos)
        end = op.data.size();
    char lines[2][CCD_ELEM_SIZE];
    int n = 0;
    int split = separate_elements(op.data.data(), static_cast<int>(end), &n, lines, 2);
    if (n < 2)
        return CCD_R_NOTFORMAT;
    if (split != CCD_R_SUCCEED)
        return split;  // a line longer than an element: 2
    std::string_view key = lines[0];
    std::string_view value = lines[1];
    char buf[CCD_MAX_TEXT + 2];
    Text row(buf, sizeof buf);
    row.add(key).add(CCD_SEP_STR).add(value);
    if (too_long(row, 0))
        return CCD_R_STRTOOLONG;
    if ((r = check_key(key)) != CCD_R_SUCCEED)
        return r;
    return addrmrow_from_shadow(db, key, row.view(), CCD_RW_ADD);
}

int ccdremove(ccd_db *db, const char *request, int length) {
    Elements el;
    int r = take_keyed_request(db, request, length, 2, &el);
    if (r != CCD_R_SUCCEED)
        return r;
    char buf[CCD_MAX_TEXT + 2];
    Text row(buf, sizeof buf);
    row.add(el.e[0]);
    for (int i = 1; i < el.n; ++i)
        row.add(CCD_SEP_STR).add(el.e[i]);
    if (too_long(row, 0))
        return CCD_R_STRTOOLONG;
    return addrmrow_from_shadow(db, el.e[0], row.view(), CCD_RW_REMOVE);
}

int ccdrmformat(ccd_db *db, const char *request, int length) {
    Elements el;
    int r = take_keyed_request(db, request, length, 1, &el);
    if (r != CCD_R_SUCCEED)
        return r;
    char buf[CCD_MAX_TEXT + 2];
    Text t(buf, sizeof buf);
    t.add(el.e[0]).add(CCD_FMT_SUFFIX);
    if (too_long(t, 0))
        return CCD_R_STRTOOLONG;
    r = addrmrow_from_shadow(db, el.e[0], t.view(), CCD_RW_REMOVE);
    if (r != CCD_R_SUCCEED)
        return r;
    char key[CCD_KEY_SIZE];
    Text(key, sizeof key).add(el.e[0]);
    return ccdd_del_synclist(db, key);
}

int ccdkeyrestore(ccd_db *db, const char *request, int length) {
    OpData op;
    int r = take_request(db, request, length, &op);
    if (r != CCD_R_SUCCEED)
        return r;
    // extract_key reads up to the first ':' of a terminated text; data that
    // ends before any ':' within the request has no key.
    size_t colon = op.data.find(CCD_SEP);
    if (colon == std::string_view::npos)
        return CCD_R_NOTFORMAT;
    char key[CCD_MAX_TEXT + 1];
    r = extract_key(op.data.data(), key, sizeof key);
    if (r == 1)
        return CCD_R_NOTFORMAT;
    if (r != 0)
        return CCD_R_STRTOOLONG;  // longer than 1024 characters
    if ((r = check_key(key)) != CCD_R_SUCCEED)
        return r;
    return addrmrow_from_shadow(db, key, op.data.substr(colon + 1), CCD_RW_REPLACE);
}

int ccdupdate(ccd_db *db, int code, const char *request, int length) {
    if (db == nullptr)
        return CCD_R_BADARG;
    // A date that would split the new record's fields is refused before
    // anything is touched: the record written with it could parse as another.
    if (request != nullptr && length >= CCD_REQ_HEADER_SIZE && !request_date_fits(request))
        return CCD_R_DATEINTEG;
    char lock_path[CL_PATH_MAX];
    int result = CCD_R_NOACCESS;
    int lock_fd = create_lock(lock_path, sizeof lock_path, &result);
    if (lock_fd < 0)
        return result;
    ccdclose(db);
    int r = ccdtoshadow(db);
    if (r != CCD_R_SUCCEED) {
        close(lock_fd);
        return r;
    }
    g_copy.valid = false;
    r = run_operation(db, code, request, length);
    if (r == CCD_R_SUCCEED)
        r = finish_rewrite(db, CCD_RESTORE_FULL, false);
    if (r == CCD_R_SUCCEED) {
        unlink(lock_path);
        close(lock_fd);
        db->gennum = db->new_gennum;
        ccdd_db_set_date(db->date, db->new_date, CCD_DATE_MAX);
        ccdclose(db);
        return CCD_R_SUCCEED;
    }
    close(lock_fd);
    ccdclose(db);
    if (ccdfromshadow(db) != CCD_R_SUCCEED)
        return CCD_R_SHADOW;
    return r;
}

int ccdrestore(ccd_db *db, const char *data, int length, int restore_mode) {
    if (db == nullptr || data == nullptr || length < CCD_REQ_HEADER_SIZE)
        return CCD_R_BADARG;
    if (!ccdd_date_fits_record(db->new_date))
        return CCD_R_DATEINTEG;
    ccdclose(db);
    int r = ccdtoshadow(db);
    if (r != CCD_R_SUCCEED && r != CCD_R_NOCCDFILE)
        return r;
    bool had_file = r == CCD_R_SUCCEED;
    g_copy.valid = false;  // the text comes from the caller, not from a copy
    r = buffer_to_file(db->name, data, length, 1) == 0 ? CCD_R_SUCCEED : CCD_R_FAILED;
    if (r == CCD_R_SUCCEED)
        r = finish_rewrite(db, restore_mode, true);
    if (r == CCD_R_SUCCEED) {
        db->gennum = db->new_gennum;
        ccdd_db_set_date(db->date, db->new_date, CCD_DATE_MAX);
        ccdclose(db);
        return CCD_R_SUCCEED;
    }
    ccdclose(db);
    if (had_file)
        ccdfromshadow(db);
    else
        unlink(db->name);  // there was no earlier version: leave none half-made
    return r;
}

}  // extern "C"
