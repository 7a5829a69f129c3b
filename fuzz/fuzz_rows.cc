// Fuzz target: the row reader, lookups, queries and the sync list on arbitrary
// file text, plus the row-text utilities on arbitrary lines. Besides the
// sanitizers it checks the answers' own promises: a key just read is found,
// a query's length is its output's, and an answer that did not fit fits a
// buffer of the length it asked for.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ccdd_db.h"
#include "ccdd_query.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "harness.h"
#include "quiet_log.h"

namespace {

using fuzz::check;

std::string g_path;

// Runs the query sequence and checks the length promises; retries a 12 once
// with the length it asked for.
void query(ccd_db *db, const char *key, const char *cols, const char *vals, int limit) {
    std::vector<char> out(static_cast<size_t>(limit) + 1);
    int len = -1;
    int r = ccdd_query_seq(db, key, cols, vals, limit, out.data(), &len);
    if (r == CCD_R_SUCCEED) {
        check(len >= 0 && len <= limit && strlen(out.data()) == static_cast<size_t>(len));
    } else if (r == CCD_R_BUFSMALL) {
        check(len > limit && strlen(out.data()) <= static_cast<size_t>(limit));
        int want = len;
        out.assign(static_cast<size_t>(want) + 1, '\0');
        r = ccdd_query_seq(db, key, cols, vals, want, out.data(), &len);
        // With room for the whole answer it comes whole, unless the scan
        // failed after the rows (that failure was hidden behind the 12).
        if (r == CCD_R_SUCCEED) {
            check(len == want && strlen(out.data()) == static_cast<size_t>(len));
        } else {
            check(r == CCD_R_STRTOOLONG || r == CCD_R_SYNTAX || r == CCD_R_FILEIO);
        }
    }
}

struct Row {
    std::string key, value;
};

// What a query must answer, computed the plain way from the rows the reader
// delivered (reader_end being the reader's final result): every row taken
// apart with col_wild_exist, the output built in full.
int model_query(const std::vector<Row> &rows, int reader_end, const std::string &major,
                const std::string &search, int limit, std::string *out, long long *length) {
    bool seen = false, matched = false, too_small = false;
    int end = reader_end;
    out->clear();
    *length = 0;
    for (const Row &r : rows) {
        if (r.key != major) {
            if (seen) {
                end = CCD_R_SUCCEED;
                break;
            }
            continue;
        }
        seen = true;
        int m = col_wild_exist(r.value.c_str(), search.c_str());
        if (m < 0) {
            return CCD_R_NOCOLUMN;
        }
        if (m == 0) {
            continue;
        }
        std::string piece = (matched ? "\n" : "") + r.key + ":" + r.value;
        matched = true;
        *length += static_cast<long long>(piece.size());
        too_small = too_small || *length > limit;
        if (!too_small) {
            *out += piece;
        }
    }
    if (too_small) {
        return CCD_R_BUFSMALL;
    }
    if (end != CCD_R_SUCCEED && end != CCD_R_EOF) {
        return end;
    }
    return matched ? CCD_R_SUCCEED : CCD_R_NOMATCH;
}

void compare_query(ccd_db *db, const std::vector<Row> &rows, int reader_end,
                   const std::string &major, const std::string &search, int limit) {
    std::string want;
    long long want_len = 0;
    int want_r = model_query(rows, reader_end, major, search, limit, &want, &want_len);
    std::vector<char> out(static_cast<size_t>(limit) + 1);
    int len = -1;
    int r = ccdquery(db, major.c_str(), search.c_str(), limit, out.data(), &len);
    check(r == want_r);
    if (r == CCD_R_SUCCEED || r == CCD_R_BUFSMALL) {
        check(len == want_len && want == out.data());
    }
}

// Lines of the raw input as texts, for the utilities that take texts directly.
std::vector<std::string> lines_of(const uint8_t *data, size_t size, size_t most) {
    std::vector<std::string> lines(most);
    size_t i = 0;
    for (size_t n = 0; n < most && i < size; n++) {
        size_t j = i;
        while (j < size && data[j] != '\n' && data[j] != '\0') {
            j++;
        }
        lines[n].assign(reinterpret_cast<const char *>(data) + i, j - i);
        i = j + 1;
    }
    return lines;
}

void utilities(const uint8_t *data, size_t size) {
    std::vector<std::string> l = lines_of(data, size, 3);
    char search[CCD_SEARCH_SIZE];
    int count = 0;
    fmtcol_exist(l[0].c_str(), l[1].c_str(), l[2].c_str(), search, static_cast<int>(size & 1),
                 &count);
    int m = col_wild_exist(l[0].c_str(), l[1].c_str());
    check(m >= -1 && m <= 1);
    m = col_exist(l[0].c_str(), l[1].c_str());
    check(m >= -1 && m <= 1);
    int start = 0, end = 0;
    find_nextvalue(l[0].c_str(), &start, &end);
    check(start <= end && static_cast<size_t>(end) <= l[0].size());
    key_is_fmt(l[0].c_str());
    if (l[0].size() < CCD_KEY_SIZE - 2) {
        char key[CCD_KEY_SIZE];
        memcpy(key, l[0].c_str(), l[0].size() + 1);
        next_format_key(l[1].c_str(), key, static_cast<int>(l[0].size()));
    }
    char rows[4][CCD_ELEM_SIZE];
    separate_elements(reinterpret_cast<const char *>(data), static_cast<int>(size), &count, rows,
                      4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_quiet_stderr(argc, argv);
    g_path = fuzz::scratch_file("fuzz_rows");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16 || !fuzz::write_all(g_path, data, size)) {
        return 0;
    }
    utilities(data, size);

    ccd_db db{};
    db.name = g_path.c_str();
    db.stream = ccd_fopen(g_path.c_str(), O_RDONLY);
    db.linebuf = static_cast<char *>(ccd_malloc(CCD_LINEBUF_SIZE, "CCDOPEN"));
    if (db.stream == nullptr || db.linebuf == nullptr) {
        abort();
    }

    char key[CCD_KEY_SIZE];
    char value[CCD_VALUE_SIZE];
    std::string first_key, first_value, fmt_major;
    std::vector<Row> rows;
    int r;
    while ((r = do_read(&db, key, value)) == CCD_R_SUCCEED) {
        rows.push_back(Row{key, value});
        check(strlen(key) <= CCD_MAX_LINE && strlen(value) <= CCD_MAX_LINE);
        if (first_key.empty() && key[0] != '\0') {
            first_key = key;
            first_value = value;
        }
        size_t n = strlen(key);
        if (fmt_major.empty() && n > 4 && strcmp(key + n - 4, CCD_FMT_SUFFIX) == 0) {
            fmt_major.assign(key, n - 4);
        }
    }
    check(r == CCD_R_EOF || r == CCD_R_STRTOOLONG || r == CCD_R_SYNTAX || r == CCD_R_FILEIO);

    if (!first_key.empty()) {
        char *v = nullptr;
        check(ccdmatch(&db, first_key.c_str(), &v) == CCD_R_SUCCEED && v != nullptr &&
              first_value == v);
        ccd_free(v, "VAL");
        query(&db, first_key.c_str(), "", "", 16);
        // Search lists: every column, and the raw input's second line.
        std::vector<std::string> l = lines_of(data, size, 2);
        for (const std::string &search : {std::string(), l[1]}) {
            compare_query(&db, rows, r, first_key, search, 16);
            compare_query(&db, rows, r, first_key, search, 4096);
        }
    }
    char *v = nullptr;
    if (ccdmatch(&db, CCD_CHK, &v) == CCD_R_SUCCEED) {
        ccd_free(v, "VAL");
    }
    if (!fmt_major.empty()) {
        query(&db, fmt_major.c_str(), "", "", 32);
        char *fmt = nullptr;
        if (fmtrow_exist(&db, fmt_major.c_str(), &fmt) == 0) {
            std::string col(fmt, strcspn(fmt, ":"));
            std::string val = std::string(1, CCD_WILDCHAR) + first_value.substr(0, 2) +
                              std::string(1, CCD_WILDCHAR);
            ccd_free(fmt, "VAL");
            query(&db, fmt_major.c_str(), col.c_str(), val.c_str(), 8);
        }
        query(&db, (fmt_major + CCD_FMT_SUFFIX).c_str(), "", "", 8);
    }
    r = ccdd_gen_synclist(&db);
    check(r == 0 || r == 1);
    ccdd_free_synclist(&db);

    ccd_fclose(db.stream);
    ccd_free(db.linebuf, "CLOSE_BUF");
    return 0;
}
