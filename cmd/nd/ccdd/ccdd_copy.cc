// The copy of every update: the CCD file written anew from its shadow, line by
// line, with one change put in on the way (rows or a format added, rows or a
// format dropped, or the rows of a key replaced).
#include "ccdd_copy.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string_view>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_io.h"
#include "ccdd_query.h"
#include "ccdd_request.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_text.h"
#include "ccdd_update.h"

namespace ccdd_internal {

namespace {

// Opens name, the new version copied from src, for writing: created (or cut),
// never through a symbolic link, with the owner, group and permission bits of
// src (the version it replaces), and no more open than src at any time.
// NULL when it cannot be.
ccd_stream *open_like(const char *name, const ccd_stream *src) {
    struct stat old;
    if (fstat(src->fd, &old) != 0)
        return nullptr;
    int fd = ccdd_internal::open_file(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                      old.st_mode & 0600);
    if (fd < 0)
        return nullptr;
    if (ccdd_internal::keep_owner(fd, old) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    return ccdd_internal::stream_on(fd, O_WRONLY, 0);
}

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
    return strncmp(line, key.data(), key.size()) == 0 && ccdd_text::key_length(line) == key.size();
}

bool is_record_line(const char *line) {
    return strncmp(line, CCD_CHK, CCD_CHK_LEN) == 0;
}

// One copy in progress: the source read line by line (a line longer than the
// limit comes in pieces, each taken as a line), the new file written through
// Output.
class Copy {
  public:
    Copy(ccd_stream *src, ccd_stream *dst) : src_(src), out_(dst) {}
    // The next line of the source; false at its end, on a read error, or once
    // a write has failed.
    bool next() { return !out_.failed() && ccd_fgets(line_, CCD_MAX_LINE, src_) != nullptr; }
    const char *line() const { return line_; }
    bool is_comment() const { return line_[0] == CCD_COMMENT; }
    void put_line() { out_.put(line_, strlen(line_)); }
    // Every line but an old record row is kept as it is: the old record never
    // reaches the new file.
    void keep_line() {
        if (!is_record_line(line_))
            put_line();
    }
    void keep_rest() {
        while (next())
            keep_line();
    }
    void put_text(std::string_view text) {
        out_.put(text);
        out_.put("\n", 1);
    }
    // Every write made and the source read to its end: ccd_fgets ends the
    // same way at the end of the file and on a read error, and a copy that
    // stopped short must not pass for the whole file.
    bool whole() const { return !out_.failed() && ccd_feof(src_) == 1; }
    bool flush() { return out_.flush(); }
    const LineCheck &check() const { return out_.check(); }

  private:
    ccd_stream *src_;
    Output out_;
    char line_[CCD_MAX_LINE + 2];
};

// Copies up to and including the first line of anchor; comment lines before
// it as they are. false when the source ended first.
bool copy_through(Copy &c, std::string_view anchor) {
    while (c.next()) {
        if (c.is_comment()) {
            c.put_line();
        } else if (line_has_key(c.line(), anchor)) {
            c.put_line();
            return true;
        } else {
            c.keep_line();
        }
    }
    return false;
}

// Adding rows or a format: the text goes right after the key's _sync row.
bool copy_add(Copy &c, std::string_view anchor, std::string_view text) {
    if (!copy_through(c, anchor))
        return false;
    c.put_text(text);
    c.keep_rest();
    return true;
}

// Replacing the rows of a key: the new rows go right after its _sync row, and
// the old ones are dropped together with the comment and empty lines among
// and right after them, up to the first other line.
bool copy_replace(Copy &c, std::string_view anchor, std::string_view key, std::string_view text) {
    if (!copy_through(c, anchor))
        return false;
    c.put_text(text);
    char probe[CCD_MAX_LINE + 2];
    while (c.next()) {
        memcpy(probe, c.line(), strlen(c.line()) + 1);
        trailingws(probe);
        if (probe[0] == '\0' || probe[0] == CCD_COMMENT)
            continue;
        const char *colon = strchr(probe, CCD_SEP);
        if (colon != nullptr && std::string_view(probe, colon - probe) == key)
            continue;
        c.keep_line();
        break;
    }
    c.keep_rest();
    return true;
}

// Removing rows: every row of key whose columns agree with row's (col_exist)
// is dropped. Whether one was.
bool copy_remove_rows(Copy &c, std::string_view key, const char *row) {
    bool found = false;
    char probe[CCD_MAX_LINE + 2];
    while (c.next()) {
        if (c.is_comment()) {
            c.put_line();
            continue;
        }
        if (line_has_key(c.line(), key)) {
            memcpy(probe, c.line(), strlen(c.line()) + 1);
            size_t n = strlen(probe);
            if (n > 0 && probe[n - 1] == '\n')
                probe[n - 1] = '\0';
            if (col_exist(probe, row) == 1) {
                found = true;
                continue;
            }
        }
        c.keep_line();
    }
    return found;
}

// Removing a format: its _fmt row, the first _idx row after it, the first
// _sync row after that and the line after the _sync row are dropped. anchor
// holds the _fmt key and moves along the family. Whether the _sync row was
// reached.
bool copy_remove_format(Copy &c, char *anchor, size_t size) {
    std::string_view key(anchor);
    while (c.next()) {
        if (c.is_comment()) {
            c.put_line();
        } else if (!line_has_key(c.line(), key)) {
            c.keep_line();
        } else if (ccdd_text::next_family_key(anchor, size)) {
            key = anchor;
        } else {
            c.next();  // the line after the _sync row, whatever it holds
            c.keep_rest();
            return true;
        }
    }
    return false;
}

}  // namespace

int copy_file(ccd_db *db, const char *source, std::string_view key, std::string_view text, int mode,
              CopyShape *shape) {
    if (key.size() > CCD_MAX_TEXT ||
        (mode != CCD_RW_REMOVE && mode != CCD_RW_ADD && mode != CCD_RW_REPLACE))
        return CCD_R_UPDATE;
    // A row to remove is compared as a whole row (key first).
    char row[CCD_MAX_TEXT + 2];
    if (mode == CCD_RW_REMOVE && text.size() <= CCD_MAX_TEXT) {
        memcpy(row, text.data(), text.size());
        row[text.size()] = '\0';
    }
    // The anchor: the line after which the text goes, or the first to drop.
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

    ccd_stream *src = ccd_fopen(source, O_RDONLY | O_CLOEXEC);
    if (src == nullptr) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", source);
        return CCD_R_SHADOW;
    }
    ccd_stream *dst = db->name ? open_like(db->name, src) : nullptr;
    if (dst == nullptr) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", db->name ? db->name : "");
        ccd_fclose(src);
        return CCD_R_NOACCESS;
    }
    if (mode == CCD_RW_REMOVE && !format_removal && text.size() > CCD_MAX_TEXT) {
        ccd_fclose(dst);
        ccd_fclose(src);
        return CCD_R_UPDATE;
    }

    Copy c(src, dst);
    bool hit = false;  // the anchor was met (and for a removal, acted on)
    if (mode == CCD_RW_ADD)
        hit = copy_add(c, anchor, text);
    else if (mode == CCD_RW_REPLACE)
        hit = copy_replace(c, anchor, key, text);
    else if (format_removal)
        hit = copy_remove_format(c, anchor, sizeof anchor);
    else
        hit = copy_remove_rows(c, anchor, row);

    bool ok = c.whole();
    if (ok && !hit) {
        // No _sync row: rows and formats go at the end. Nothing to remove is
        // a failure.
        if (mode == CCD_RW_REMOVE)
            ok = false;
        else
            c.put_text(text);
    }
    ok = c.flush() && ok;
    if (ccd_fclose(src) != 0)
        ok = false;
    if (ccd_fclose(dst) != 0)
        ok = false;
    if (!ok)
        return CCD_R_UPDATE;
    if (shape != nullptr) {
        shape->plain = c.check().plain();
        shape->length = c.check().bytes();
    }
    return CCD_R_SUCCEED;
}

}  // namespace ccdd_internal

extern "C" int ccdaddrmrow(ccd_db *db, const char *source, const char *key, const char *text,
                           int mode) {
    if (db == nullptr || source == nullptr || key == nullptr || text == nullptr)
        return CCD_R_UPDATE;
    return ccdd_internal::copy_file(db, source, key, text, mode, nullptr);
}
