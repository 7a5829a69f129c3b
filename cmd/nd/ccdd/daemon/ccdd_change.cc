// The protocol's changes: request texts checked, then the engine update built.
#include "ccdd_change.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "ccdd_server.h"

namespace ccdd_change {

namespace {

// A text of a request: at most CCD_MAX_TEXT characters (2), printable ASCII
// without blanks (3; the client removes white space, and a line end or a
// byte of another character set would break the file's rows), the wildcard
// byte allowed where wild says so, empty only where allowed (3).
int check_text(const char *s, bool allow_empty, bool wild = false) {
    if (s == nullptr)
        return CCD_R_BADSTRING;
    size_t n = strlen(s);
    if (n > CCD_MAX_TEXT)
        return CCD_R_STRTOOLONG;
    if (n == 0 && !allow_empty)
        return CCD_R_BADSTRING;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c <= ' ' || c >= 0x7f) && !(wild && c == CCD_WILDCHAR))
            return CCD_R_BADSTRING;
    }
    return CCD_R_SUCCEED;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos)
            return out;
        from = at + 1;
    }
}

// A column list: a text (empty where allowed) naming no column twice (7) and,
// where no_blank says so, no empty column (3).
int check_columns(const char *s, bool allow_empty, bool no_blank) {
    int r = check_text(s, allow_empty);
    if (r != CCD_R_SUCCEED || *s == '\0')
        return r;
    std::vector<std::string_view> cols = split(s, CCD_SEP);
    for (size_t i = 0; i < cols.size(); ++i) {
        if (no_blank && cols[i].empty())
            return CCD_R_BADSTRING;
        for (size_t j = 0; j < i; ++j) {
            if (cols[i] == cols[j])
                return CCD_R_COLEXISTS;
        }
    }
    return CCD_R_SUCCEED;
}

// The major key of a change: a text, without ':' (a row reads its key up to
// the first ':', so "K:x" would be stored as rows of K), and not a format key
// (its rows would read as format rows).
int check_major_key(const char *key) {
    int r = check_text(key, false);
    if (r == CCD_R_SUCCEED && (strchr(key, CCD_SEP) != nullptr || key_is_fmt(key)))
        r = CCD_R_BADSTRING;
    return r;
}

// Whether key has a format: 0 with *columns its format's value when columns
// is not null, 8 without one, 19.
int format_of(ccd_db *db, const char *key, std::string *columns = nullptr) {
    char *fmt = nullptr;
    int r = fmtrow_exist(db, key, &fmt);
    if (r != CCD_R_SUCCEED)
        return r == CCD_R_MALLOC ? CCD_R_MALLOC : CCD_R_NOFORMAT;
    if (columns != nullptr)
        *columns = fmt;
    ccd_free(fmt, "VAL");
    return CCD_R_SUCCEED;
}

// The search list, in format order, for column names and their values: 0,
// or fmtcol_exist's refusal (5, 77, 2).
int search_list(const std::string &fmt, const char *names, const char *values, bool strict,
                std::string *search, int *count = nullptr) {
    char buf[CCD_SEARCH_SIZE];
    int n = 0;
    int r = fmtcol_exist(fmt.c_str(), names, values, buf, strict ? 1 : 0, &n);
    if (r == CCD_R_SUCCEED)
        *search = buf;
    if (count != nullptr)
        *count = n;
    return r;
}

// Whether a row of key matches search: 0 when one does, 61 when none does,
// or the query's failure.
int any_match(ccd_db *db, const char *key, const std::string &search) {
    char out[1];
    int length = 0;
    int r = ccdquery(db, key, search.c_str(), 0, out, &length);
    return r == CCD_R_BUFSMALL ? CCD_R_SUCCEED : r;
}

int do_format(ccd_db *db, const ccdd_format_req &a, Change *out) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = check_columns(a.col_names, false, true)) ||
        (r = check_text(a.sync, false)))
        return r;
    if (strchr(a.sync, CCD_SEP) != nullptr)
        return CCD_R_BADSTRING;  // it would be read back as a column
    r = format_of(db, a.major_key);
    if (r == CCD_R_SUCCEED)
        return CCD_R_FORMATEXISTS;
    if (r != CCD_R_NOFORMAT)
        return r;
    out->code = CCD_OP_FORMAT;
    out->data = std::string(a.major_key) + CCD_SEP + std::to_string(a.idx) + CCD_SEP + a.sync +
                CCD_SEP + a.col_names;
    return CCD_R_SUCCEED;
}

int do_add_unique(ccd_db *db, const ccdd_add_unique_req &a, Change *out) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = check_text(a.row, false)) ||
        (r = check_columns(a.col_names, false, false)))
        return r;
    std::string fmt, row;
    if ((r = format_of(db, a.major_key, &fmt)) ||
        (r = search_list(fmt, a.col_names, a.row, true, &row)))
        return r;
    r = any_match(db, a.major_key, row);
    if (r == CCD_R_SUCCEED)
        return CCD_R_ROWEXISTS;
    if (r != CCD_R_NOMATCH)
        return r;
    out->code = CCD_OP_ADD;
    out->data = std::string(a.major_key) + "\n" + row;
    return CCD_R_SUCCEED;
}

int do_remove(ccd_db *db, const ccdd_remove_req &a, Change *out) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = check_text(a.col_entries, true)) ||
        (r = check_columns(a.col_names, true, false)))
        return r;
    std::string fmt, search;
    if ((r = format_of(db, a.major_key, &fmt)) ||
        (r = search_list(fmt, a.col_names, a.col_entries, false, &search)) ||
        (r = any_match(db, a.major_key, search)))
        return r;  // 61 when nothing matches: the file stays as it is
    out->code = CCD_OP_REMOVE;
    out->data = std::string(a.major_key) + CCD_SEP + search;
    return CCD_R_SUCCEED;
}

int do_rmformat(ccd_db *db, const ccdd_rmformat_req &a, Change *out) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = format_of(db, a.major_key)))
        return r;
    char *value = nullptr;
    r = ccdmatch(db, a.major_key, &value);
    ccd_free(value, "VAL");
    if (r == CCD_R_SUCCEED)
        return CCD_R_ENTRYEXISTS;  // rows of the key remain
    if (r != CCD_R_EOF)
        return r;
    out->code = CCD_OP_RMFORMAT;
    out->data = a.major_key;
    return CCD_R_SUCCEED;
}

// The restore text: complete rows of the key, one per line (a last newline
// is allowed), each fitting the key's format.
int do_restorelib(ccd_db *db, const ccdd_restorelib_req &a, Change *out) {
    int r;
    if ((r = check_major_key(a.major_key)))
        return r;
    size_t n = a.data.data_len;
    if (n == 0 || a.data.data_val[n - 1] != '\0' || memchr(a.data.data_val, '\0', n - 1) != nullptr)
        return CCD_R_BADSTRING;
    std::string fmt;
    if ((r = format_of(db, a.major_key, &fmt)))
        return r;
    int columns = 0;
    std::string unused;
    if ((r = search_list(fmt, "", "", false, &unused, &columns)))
        return r;
    std::string_view text(a.data.data_val, n - 1);
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    std::string_view key(a.major_key);
    if (!text.empty()) {
        for (std::string_view line : split(text, '\n')) {
            std::vector<std::string_view> cols = split(line, CCD_SEP);
            if (cols[0] != key || static_cast<int>(cols.size()) - 1 != columns)
                return CCD_R_NOTFORMAT;
            if ((r = check_text(std::string(line).c_str(), false)))
                return r;
        }
    }
    out->code = CCD_OP_KEYRESTORE;
    out->data = std::string(key) + CCD_SEP + std::string(text);
    return CCD_R_SUCCEED;
}

}  // namespace

int libcall_of(int proc) {
    switch (proc) {
        case 1:
            return 4;
        case 2:
            return 6;
        case 3:
            return 5;
        case 4:
            return 8;
        case 11:
            return 7;
        case 13:
            return 10;
        case 16:
            return 17;
        default:
            return 0;
    }
}

bool is_change(int proc) {
    return proc == 1 || proc == 3 || proc == 4 || proc == 11 || proc == 16;
}

int check(ccd_db *db, int proc, const ccdd_union_req &req, Change *out) {
    const auto &arm = req.ccdd_union_req_u;
    int r = CCD_R_UNKNOWNCALL;
    switch (proc) {
        case 1:
            r = do_format(db, arm.format_req, out);
            break;
        case 3:
            r = do_add_unique(db, arm.add_unique_req, out);
            break;
        case 4:
            r = do_remove(db, arm.remove_req, out);
            break;
        case 11:
            r = do_rmformat(db, arm.rmformat_req, out);
            break;
        case 16:
            r = do_restorelib(db, arm.restorelib_req, out);
            break;
        default:
            break;
    }
    return r;
}

std::string request(const Change &change, int gennum, const char *date) {
    std::string req(CCD_REQ_HEADER_SIZE, '\0');
    int32_t g = gennum;
    memcpy(req.data(), &g, sizeof g);
    memcpy(req.data() + sizeof g, date, strnlen(date, CCD_DATE_MAX));
    req += change.data;
    req.push_back('\0');  // operation texts travel with their terminator
    return req;
}

}  // namespace ccdd_change
