// CCD file engine: the row reader, lookups by key and queries by column values.

#include "ccdd_query.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "ccdd_db.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_text.h"

namespace {

using ccdd_text::dup_text;
using ccdd_text::ends_key;
using ccdd_text::find_sep;
using ccdd_text::is_ws;
using ccdd_text::List;
using ccdd_text::split;
using ccdd_text::string_view;
using ccdd_text::view_of;

// Equality of n bytes; keys and columns are short, so words beat a call.
__attribute__((always_inline)) inline bool same_bytes(const char *a, const char *b, size_t n) {
    if (n > 32) {
        return memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        // Whole words, the last one overlapping the one before if need be.
        uint64_t x, y;
        for (size_t i = 0; i + 8 <= n; i += 8) {
            memcpy(&x, a + i, 8);
            memcpy(&y, b + i, 8);
            if (x != y) {
                return false;
            }
        }
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        uint32_t x, y, x2, y2;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        memcpy(&x2, a + n - 4, 4);
        memcpy(&y2, b + n - 4, 4);
        return x == y && x2 == y2;
    }
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

__attribute__((always_inline)) inline bool same(string_view a, string_view b) {
    return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

bool starts_with(string_view s, string_view p) {
    return s.size() >= p.size() && same_bytes(s.data(), p.data(), p.size());
}

bool ends_with(string_view s, string_view p) {
    return s.size() >= p.size() && same_bytes(s.data() + s.size() - p.size(), p.data(), p.size());
}

bool element_matches(string_view col, string_view s) {
    const char w = CCD_WILDCHAR;
    bool lead = s.front() == w;
    bool tail = s.back() == w;
    if (lead && tail) {
        if (s.size() <= 2) {
            return true;  // a lone wildcard, or two with nothing between
        }
        return col.find(s.substr(1, s.size() - 2)) != string_view::npos;
    }
    if (tail) {
        return starts_with(col, s.substr(0, s.size() - 1));
    }
    if (lead) {
        return ends_with(col, s.substr(1));
    }
    return same(col, s);
}

// 1 match, 0 no match, -1 column counts disagree.
int wild_match(const List &row, const List &search) {
    int nv = row.count;
    int ns = search.count;
    if (ns > nv || (ns != nv && ns != 0) || (ns == 0 && nv != 1)) {
        return -1;
    }
    for (int i = 0; i < ns; i++) {
        if (search.elem[i].empty() || row.elem[i].empty()) {
            continue;
        }
        if (!element_matches(row.elem[i], search.elem[i])) {
            return 0;
        }
    }
    return 1;
}

// A search list taken apart once for a whole query; need is one past the last
// element that is not empty (the columns after it cannot fail a row).
struct Search {
    List list;
    bool ok = false;
    int need = 0;
    bool last_exact = false;  // the element at need - 1 has no wildcard at either end
};

void prepare(const char *text, Search &s) {
    s.ok = split(view_of(text), s.list);
    s.need = 0;
    for (int i = 0; s.ok && i < s.list.count; i++) {
        if (!s.list.elem[i].empty()) {
            s.need = i + 1;
        }
    }
    if (s.need > 0) {
        string_view e = s.list.elem[s.need - 1];
        s.last_exact = e.front() != CCD_WILDCHAR && e.back() != CCD_WILDCHAR;
    }
}

// wild_match of a row value as the reader delivered it (at most CCD_MAX_LINE
// characters, so no column is too long; seps of its characters are ':')
// without taking the whole row apart: only the columns up to the last search
// element that can fail are looked at.
int row_matches(string_view v, int seps, const Search &s) {
    int nv = v.empty() ? 0 : seps + 1;
    int ns = s.list.count;
    if (!s.ok || nv > CCD_MAX_COLS || ns > nv || (ns != nv && ns != 0) || (ns == 0 && nv != 1)) {
        return -1;
    }
    size_t from = 0;
    int last = s.need - 1;
    for (int i = 0; i < last; i++) {
        size_t to = find_sep(v, from);
        string_view col = v.substr(from, to - from);
        const string_view &e = s.list.elem[i];
        if (!e.empty() && !col.empty() && !element_matches(col, e)) {
            return 0;
        }
        from = to + 1;
    }
    if (last < 0 || from > v.size()) {
        return 1;
    }
    const string_view &e = s.list.elem[last];
    if (from == v.size() || v[from] == CCD_SEP) {
        return 1;  // an empty column matches every element
    }
    if (s.last_exact) {
        // Equal to an element without ':' when the column starts with it and
        // ends right after it; its end need not be looked for.
        size_t end = from + e.size();
        return end <= v.size() && same_bytes(v.data() + from, e.data(), e.size()) &&
                       (end == v.size() || v[end] == CCD_SEP)
                   ? 1
                   : 0;
    }
    size_t to = find_sep(v, from);
    return element_matches(v.substr(from, to - from), e) ? 1 : 0;
}

// The next row line, trimmed, into db->linebuf with db->linepos at 0; *len is
// its length and *colons the number of its ':'. Results as getnextline.
// Inlined into read_row: it runs for every line of every scan.
__attribute__((always_inline)) inline int next_line(ccd_db *db, size_t *len, int *colons) {
    if (db->stream == nullptr) {
        ccdd_file_err(CCDD_MSG_READ, "error getnextline: file descriptor is nil");
        return CCD_R_FILEIO;
    }
    char *line = db->linebuf;
    for (;;) {
        ccd_line_scan scan;
        if (ccd_fgets_scan(line, CCD_READ_LIMIT, db->stream, &scan) == nullptr) {
            // Nothing more is the end of the file only when every byte the
            // file had was handed out; otherwise the read failed.
            return ccd_feof(db->stream) ? CCD_R_EOF : CCD_R_FILEIO;
        }
        size_t n = scan.length;
        if (n > CCD_MAX_LINE) {
            ccdd_file_err(CCDD_MSG_LINELEN, "error CCD line is too long: %s", line);
            return CCD_R_STRTOOLONG;
        }
        if (scan.nul) {
            // Text after a NUL would be lost from the row without notice.
            return CCD_R_SYNTAX;
        }
        if (line[0] == CCD_COMMENT) {
            continue;
        }
        n = ccdd_text::trim_trailing_ws(string_view(line, n)).size();
        line[n] = '\0';
        if (n == 0) {
            continue;
        }
        db->linepos = 0;
        *len = n;
        *colons = scan.colons;  // trailing white space holds none
        return CCD_R_SUCCEED;
    }
}

// The next row, in place in db->linebuf; *seps is the number of ':' in the
// value. Results as do_read.
__attribute__((always_inline)) inline int read_row(ccd_db *db, string_view *key, string_view *value,
                                                   int *seps) {
    size_t len = 0;
    int colons = 0;
    int r = next_line(db, &len, &colons);
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    // findkey, getkeylen and findvalue, inline: this runs for every line of
    // every scan.
    const char *line = db->linebuf;
    size_t k = 0;
    while (is_ws(line[k])) {
        k++;
    }
    size_t e = k;
    while (!ends_key(line[e])) {
        e++;  // stops at the terminator at len at the latest
    }
    *key = string_view(line + k, e - k);
    if (e == len || line[e] != CCD_SEP) {
        const void *colon = memchr(line + e, CCD_SEP, len - e);
        if (colon == nullptr) {
            db->linepos = static_cast<int>(e);
            return CCD_R_SYNTAX;
        }
        e = static_cast<size_t>(static_cast<const char *>(colon) - line);
    }
    size_t v = e + 1;
    while (v < len && is_ws(line[v])) {
        v++;
    }
    db->linepos = static_cast<int>(v);
    *value = string_view(line + v, len - v);
    // Neither the key nor what stands between it and the first ':' holds a
    // ':', so every other one is in the value.
    *seps = colons - 1;
    return CCD_R_SUCCEED;
}

// Rewinds db's stream for a new scan: 0, 31 without a stream, 62 when the
// read after the rewind fails.
int start_scan(ccd_db *db) {
    if (db->stream == nullptr) {
        return CCD_R_INVALID;
    }
    return ccd_rewind(db->stream) < 0 ? CCD_R_FILEIO : CCD_R_SUCCEED;
}

}  // namespace

extern "C" {

// ---- row reader ----------------------------------------------------------

int getnextline(ccd_db *db) {
    size_t len = 0;
    int colons = 0;
    return next_line(db, &len, &colons);
}

int findkey(ccd_db *db) {
    while (is_ws(db->linebuf[db->linepos])) {
        db->linepos++;
    }
    return CCD_R_SUCCEED;
}

int findvalue(ccd_db *db) {
    const char *colon = strchr(db->linebuf + db->linepos, CCD_SEP);
    if (colon == nullptr) {
        return CCD_R_SYNTAX;
    }
    db->linepos = static_cast<int>(colon - db->linebuf) + 1;
    return findkey(db);
}

int do_read(ccd_db *db, char *key, char *value) {
    string_view k, v;
    int seps = 0;
    int r = read_row(db, &k, &v, &seps);
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    // Both fit: a line has at most CCD_MAX_LINE characters.
    memcpy(key, k.data(), k.size());
    key[k.size()] = '\0';
    memcpy(value, v.data(), v.size());
    value[v.size()] = '\0';
    return CCD_R_SUCCEED;
}

// ---- lookups and queries --------------------------------------------------------

int do_match(ccd_db *db, const char *key, char **value) {
    *value = nullptr;
    int r = start_scan(db);
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    string_view want(key);
    string_view k, v;
    int seps = 0;
    while ((r = read_row(db, &k, &v, &seps)) == CCD_R_SUCCEED) {
        if (k == want) {
            *value = dup_text(v, "VAL");
            if (*value == nullptr) {
                ccdd_svr_err(CCDD_MSG_NOMEM, "memory allocation error - valp");
                return CCD_R_MALLOC;
            }
            return CCD_R_SUCCEED;
        }
    }
    return r;
}

int ccdmatch(ccd_db *db, const char *key, char **value) {
    return do_match(db, key, value);
}

int do_query(ccd_db *db, const char *key, const char *search, int limit, char *output,
             int *length) {
    Search want;
    prepare(search, want);
    string_view major(key);
    long long total = 0;  // length of the whole answer
    size_t used = 0;      // bytes in output
    bool seen = false;
    bool matched = false;
    bool too_small = false;
    output[0] = '\0';
    *length = 0;

    string_view k, v;
    int seps = 0;
    int r;
    while ((r = read_row(db, &k, &v, &seps)) == CCD_R_SUCCEED) {
        if (!same(k, major)) {
            if (seen) {
                break;  // the rows of one key stand together
            }
            continue;
        }
        seen = true;
        int m = row_matches(v, seps, want);
        if (m < 0) {
            return CCD_R_NOCOLUMN;
        }
        if (m == 0) {
            continue;
        }
        // The length counts the whole answer, so a row that does not fit
        // still takes its newline.
        size_t rowlen = (matched ? 1 : 0) + k.size() + 1 + v.size();
        matched = true;
        total += static_cast<long long>(rowlen);
        *length = total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
        if (too_small || total > limit) {
            too_small = true;  // later rows are not appended even if they fit
            continue;
        }
        char *p = output + used;
        if (used > 0) {
            *p++ = '\n';
        }
        memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = CCD_SEP;
        memcpy(p, v.data(), v.size());
        p += v.size();
        *p = '\0';
        used = static_cast<size_t>(p - output);
    }
    if (too_small) {
        return CCD_R_BUFSMALL;
    }
    if (r != CCD_R_SUCCEED && r != CCD_R_EOF) {
        return r;
    }
    return matched ? CCD_R_SUCCEED : CCD_R_NOMATCH;
}

int ccdquery(ccd_db *db, const char *key, const char *search, int limit, char *output,
             int *length) {
    int r = start_scan(db);
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    return do_query(db, key, search, limit, output, length);
}

int check_query_fmt(ccd_db *db, const char *key, int limit, char *output, int *length,
                    int *status) {
    if (!key_is_fmt(key)) {
        return CCD_R_KEYNOTFORMAT;
    }
    char *value = nullptr;
    int r = ccdmatch(db, key, &value);
    output[0] = '\0';
    if (r != CCD_R_SUCCEED) {
        *length = 0;
        *status = r;
        return CCD_R_SUCCEED;
    }
    size_t klen = strlen(key);
    size_t vlen = strlen(value);
    size_t need = klen + 1 + vlen;
    *length = static_cast<int>(need);
    if (limit < 0 || need > static_cast<size_t>(limit)) {
        *status = CCD_R_BUFSMALL;
    } else {
        memcpy(output, key, klen);
        output[klen] = CCD_SEP;
        memcpy(output + klen + 1, value, vlen + 1);
        *status = CCD_R_SUCCEED;
    }
    ccd_free(value, "QUERY_REC");
    return CCD_R_SUCCEED;
}

int fmtrow_exist(ccd_db *db, const char *key, char **format) {
    *format = nullptr;
    char fmtkey[CCD_KEY_SIZE + sizeof(CCD_FMT_SUFFIX)];
    int n = snprintf(fmtkey, sizeof fmtkey, CCD_FMT_KEY_FMT, key);
    if (n < 0 || static_cast<size_t>(n) >= sizeof fmtkey) {
        return 1;  // longer than any key a line can hold
    }
    int r = ccdmatch(db, fmtkey, format);
    if (r == CCD_R_MALLOC) {
        return CCD_R_MALLOC;
    }
    return r == CCD_R_SUCCEED ? 0 : 1;
}

int fmtcol_exist(const char *fmt, const char *columns, const char *values, char *search, int strict,
                 int *count) {
    List f, c, e;
    search[0] = '\0';
    bool ok = split(view_of(fmt), f);
    *count = f.count;
    if (!ok || !split(view_of(columns), c) || !split(view_of(values), e)) {
        return CCD_R_STRTOOLONG;
    }
    int nf = f.count, nc = c.count, ne = e.count;
    if (nc > nf) {
        return CCD_R_NOCOLUMN;
    }
    if (ne != nc && !(ne == 0 && nc == 1)) {
        return CCD_R_COLCOUNT;
    }
    for (int i = 0; i < nc; i++) {
        bool known = false;
        for (int j = 0; j < nf && !known; j++) {
            known = c.elem[i] == f.elem[j];
        }
        if (!known) {
            return CCD_R_NOCOLUMN;
        }
    }
    size_t used = 0;
    for (int j = 0; j < nf; j++) {
        string_view val;
        int i = 0;
        while (i < nc && c.elem[i] != f.elem[j]) {
            i++;
        }
        if (i < nc) {
            if (ne > 0) {
                val = e.elem[i];
            }
        } else if (strict) {
            search[0] = '\0';
            return CCD_R_NOCOLUMN;
        }
        size_t add = (j > 0 ? 1 : 0) + val.size();
        if (used + add >= CCD_SEARCH_SIZE) {
            search[0] = '\0';
            return CCD_R_STRTOOLONG;
        }
        if (j > 0) {
            search[used++] = CCD_SEP;
        }
        if (!val.empty()) {
            memcpy(search + used, val.data(), val.size());
            used += val.size();
        }
        search[used] = '\0';
    }
    return CCD_R_SUCCEED;
}

int col_wild_exist(const char *row, const char *search) {
    List r, s;
    if (!split(view_of(row), r) || !split(view_of(search), s)) {
        return -1;
    }
    return wild_match(r, s);
}

int col_exist(const char *row, const char *columns) {
    List r, c;
    if (!split(view_of(row), r) || !split(view_of(columns), c) || r.count != c.count) {
        return -1;
    }
    for (int i = 0; i < r.count; i++) {
        if (!r.elem[i].empty() && !c.elem[i].empty() && r.elem[i] != c.elem[i]) {
            return 0;
        }
    }
    return 1;
}

int ccdd_query_seq(ccd_db *db, const char *key, const char *columns, const char *values, int limit,
                   char *output, int *length) {
    int status = 0;
    output[0] = '\0';
    *length = 0;
    int r = check_query_fmt(db, key, limit, output, length, &status);
    if (r == CCD_R_SUCCEED) {
        return status;
    }
    char *fmt = nullptr;
    r = fmtrow_exist(db, key, &fmt);
    if (r != 0) {
        return r == CCD_R_MALLOC ? CCD_R_MALLOC : CCD_R_NOFORMAT;
    }
    char search[CCD_SEARCH_SIZE];
    int count = 0;
    r = fmtcol_exist(fmt, columns != nullptr ? columns : "", values != nullptr ? values : "",
                     search, 0, &count);
    ccd_free(fmt, "QUERY_EXISTFMT");
    if (r != CCD_R_SUCCEED) {
        return CCD_R_NOCOLUMN;
    }
    return ccdquery(db, key, search, limit, output, length);
}

}  // extern "C"
