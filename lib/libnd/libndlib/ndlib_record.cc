// NETDISK record: the row text of a netdisk device and its conversion to and
// from netdisk_info.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cl_string.h"
#include "ndlib_int.h"

namespace {

// Reads the columns of a row one after another. Every read stops at the
// separator of its column and steps over it; a column that runs into the end
// of the row marks the row short, except for the last one.
class Columns {
  public:
    explicit Columns(std::string_view row) : rest_(row) {}

    // The next column up to ':'. false when the row ends first.
    bool next(std::string_view &col) {
        size_t colon = rest_.find(':');
        if (colon == std::string_view::npos)
            return false;
        col = rest_.substr(0, colon);
        rest_.remove_prefix(colon + 1);
        return true;
    }

    // The last column: up to ':' or the end of the row.
    std::string_view last() {
        size_t colon = rest_.find(':');
        return rest_.substr(0, colon);
    }

  private:
    std::string_view rest_;
};

enum Result { kOk = 0, kTooLong = NDLIB_ETOOLONG, kShort = NDLIB_EBADROW };

// Copies a text column into a field of size bytes; too long for it: kTooLong.
Result text(std::string_view col, char *dst, size_t size) {
    if (col.size() >= size)
        return kTooLong;
    memcpy(dst, col.data(), col.size());
    dst[col.size()] = '\0';
    return kOk;
}

// A numeric column as a zero-terminated text for the C conversions.
Result number(std::string_view col, char (&buf)[ND_NUM_MAX + 1]) {
    return text(col, buf, sizeof buf);
}

// A ','-separated list into slots of 256 bytes. An empty entry between two
// ',' takes a slot but is not counted.
Result list(std::string_view col, char (*slots)[ND_ENTRY_LEN], int &count) {
    count = 0;
    int slot = 0;
    while (true) {
        size_t comma = col.find(',');
        std::string_view entry = col.substr(0, comma);
        if (slot == ND_MAX_ENTRIES)
            return kTooLong;
        if (text(entry, slots[slot], ND_ENTRY_LEN) != kOk)
            return kTooLong;
        if (!entry.empty())
            ++count;
        ++slot;
        if (comma == std::string_view::npos)
            return kOk;
        col.remove_prefix(comma + 1);
    }
}

Result parse(std::string_view row, netdisk_info &r) {
    Columns cols(row);
    std::string_view c;
    char num[ND_NUM_MAX + 1];
    Result res;
    if (!cols.next(c))  // the key, not compared
        return kShort;
    if (!cols.next(c))
        return kShort;
    if ((res = text(c, r.dev_name, sizeof r.dev_name)) != kOk)
        return res;
    if (!cols.next(c))
        return kShort;
    if ((res = number(c, num)) != kOk)
        return res;
    r.min_num = atoi(num);
    if (!cols.next(c))
        return kShort;
    if ((res = list(c, r.nodes, r.num_nodes)) != kOk)
        return res;
    if (!cols.next(c))
        return kShort;
    if ((res = list(c, r.dpaths, r.num_dpaths)) != kOk)
        return res;
    if (!cols.next(c))
        return kShort;
    if ((res = text(c, r.log_name, sizeof r.log_name)) != kOk)
        return res;
    for (int skipped = 0; skipped < 3; ++skipped)  // sdevs, ilace, size
        if (!cols.next(c))
            return kShort;
    if (!cols.next(c))
        return kShort;
    if ((res = number(c, num)) != kOk)
        return res;
    r.rev = atoi(num);
    if (!cols.next(c))
        return kShort;
    if (c.size() > 1)  // one digit: a masters of 10 or more does not fit
        return kTooLong;
    if ((res = number(c, num)) != kOk)
        return res;
    r.masters = atoi(num);
    if (!cols.next(c))
        return kShort;
    if ((res = number(c, num)) != kOk)
        return res;
    r.mode = static_cast<unsigned int>(strtoul(num, nullptr, 8));
    if (!cols.next(c))
        return kShort;
    if ((res = number(c, num)) != kOk)
        return res;
    r.uid = atol(num);
    if ((res = number(cols.last(), num)) != kOk)
        return res;
    r.gid = atol(num);
    return kOk;
}

// A text field of a record: terminated within its storage, and free of the
// characters that would split or end its column.
bool field_ok(const char *s, size_t size, const char *forbidden) {
    const void *end = memchr(s, '\0', size);
    if (end == nullptr)
        return false;
    return strpbrk(s, forbidden) == nullptr;
}

// Appends to a bounded row: once a piece does not fit, the row is marked
// overflowed and nothing more is written.
class RowWriter {
  public:
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (over_)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf_ - len_)
            over_ = true;
        else
            len_ += static_cast<size_t>(n);
    }
    // A list column: the first count entries, ',' between them, ':' after.
    void list(const char (*entries)[ND_ENTRY_LEN], int count) {
        for (int i = 0; i < count; ++i)
            add(i + 1 < count ? "%s," : "%s", entries[i]);
        add(":");
    }
    bool over() const { return over_ || len_ > ND_ROW_MAX; }
    const char *text() const { return buf_; }
    size_t size() const { return len_; }

  private:
    char buf_[ND_ROW_MAX + 2] = {};
    size_t len_ = 0;
    bool over_ = false;
};

// Which pair a record's fields give before anything is written: 0 when the
// row can be written and read back as the same record. First every text must
// end within its storage (15), then hold nothing that splits its column (16).
int record_check(const netdisk_info &r) {
    if (r.num_nodes < 0 || r.num_nodes > ND_MAX_ENTRIES || r.num_dpaths < 0 ||
        r.num_dpaths > ND_MAX_ENTRIES || r.masters < 0 || r.masters > 9)
        return NDLIB_ETOOLONG;
    auto texts_ok = [&r](const char *in_text, const char *in_entry) {
        if (!field_ok(r.dev_name, sizeof r.dev_name, in_text) ||
            !field_ok(r.log_name, sizeof r.log_name, in_text))
            return false;
        for (int i = 0; i < r.num_nodes; ++i)
            if (!field_ok(r.nodes[i], ND_ENTRY_LEN, in_entry))
                return false;
        for (int i = 0; i < r.num_dpaths; ++i)
            if (!field_ok(r.dpaths[i], ND_ENTRY_LEN, in_entry))
                return false;
        return true;
    };
    if (!texts_ok("", ""))
        return NDLIB_ETOOLONG;
    if (!texts_ok(":\n", ":,\n"))
        return NDLIB_EBADROW;
    return 0;
}

// A numeric column as written: at most ND_NUM_MAX characters.
bool num_fits(const char *fmt, long v) {
    char buf[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(buf, sizeof buf, fmt, v);
#pragma GCC diagnostic pop
    return n > 0 && n <= ND_NUM_MAX;
}

}  // namespace

int ndlib_fail(ndlib_handle *h, int subsys, int value) {
    if (h != nullptr) {
        h->err_subsys = subsys;
        h->err_value = value;
    }
    return -1;
}

extern "C" int ndlib_parse(ndlib_handle *h, netdisk_info *rec, const char *row) {
    if (rec == nullptr || row == nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    size_t len = strnlen(row, ND_ROW_MAX + 1);
    if (len > ND_ROW_MAX)
        return ndlib_fail(h, NDLIB_ETOOLONG, 0);
    if (memchr(row, '\n', len) != nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    netdisk_info scratch = {};
    Result res = parse(std::string_view(row, len), scratch);
    if (res != kOk)
        return ndlib_fail(h, res, 0);
    memcpy(rec, &scratch, sizeof *rec);
    return 0;
}

extern "C" int ndlib_unparse(ndlib_handle *h, const netdisk_info *rec, char *out) {
    if (h == nullptr)
        return -1;
    if (rec == nullptr || out == nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    int bad = record_check(*rec);
    if (bad != 0)
        return ndlib_fail(h, bad, 0);
    if (!num_fits("%ld", rec->min_num) || !num_fits("%4.4ld", rec->rev) ||
        !num_fits("%#lo", rec->mode) || !num_fits("%ld", rec->uid) || !num_fits("%ld", rec->gid))
        return ndlib_fail(h, NDLIB_ETOOLONG, 0);
    RowWriter w;
    w.add("NETDISK:%s:%d:", rec->dev_name, rec->min_num);
    w.list(rec->nodes, rec->num_nodes);
    w.list(rec->dpaths, rec->num_dpaths);
    w.add("%s:", rec->log_name);
    w.add(":::%4.4d:%d:%#o:%ld:%ld", rec->rev, rec->masters, rec->mode, rec->uid, rec->gid);
    if (w.over())
        return ndlib_fail(h, NDLIB_ETOOLONG, 0);
    memcpy(out, w.text(), w.size() + 1);
    return 0;
}
