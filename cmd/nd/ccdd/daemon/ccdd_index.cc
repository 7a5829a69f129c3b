// In-memory index of a CCD version: built with the engine's row reader,
// queried with the engine's own matcher (col_wild_exist) and search-list
// builder (fmtcol_exist), so that an answer is the engine's.
#include "ccdd_index.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "ccdd_daemon_query.h"
#include "ccdd_server.h"
#include "ccdd_stream.h"

namespace ccdd_daemon {

namespace {

// The columns of a value (split at ':').
std::vector<std::string> columns_of(const std::string &v) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = v.find(CCD_SEP, from);
        out.push_back(v.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return out;
        from = at + 1;
    }
}

constexpr int kAskTheEngine = -1;

bool exact(const std::string &element) {
    return !element.empty() && element.find(CCD_WILDCHAR) == std::string::npos;
}

}  // namespace

std::unique_ptr<Index> Index::build(ccd_db *db) {
    std::unique_ptr<Index> ix(new (std::nothrow) Index);
    if (!ix || db == nullptr || db->stream == nullptr)
        return nullptr;
    ix->gennum_ = db->gennum;
    if (ccd_rewind(db->stream) < 0)
        return nullptr;
    ix->file_size_ = static_cast<long long>(db->stream->file_size);
    static thread_local char key[CCD_KEY_SIZE];
    static thread_local char value[CCD_VALUE_SIZE];
    int r;
    std::string last;
    while ((r = do_read(db, key, value)) == CCD_R_SUCCEED) {
        size_t at = ix->rows_.size();
        ix->rows_.push_back({key, value});
        const std::string &k = ix->rows_.back().key;
        ix->first_.emplace(k, at);
        // Only the first run of a key is what a query reads.
        auto run = ix->runs_.find(k);
        if (run == ix->runs_.end())
            run = ix->runs_.emplace(k, Run()).first;
        else if (k != last)
            continue;
        last = k;
        Run &rn = run->second;
        std::vector<std::string> cols = columns_of(ix->rows_.back().value);
        int n = static_cast<int>(cols.size());
        rn.columns = rn.rows.empty() ? n : (rn.columns == n ? n : -2);
        if (rn.by_column.size() < cols.size())
            rn.by_column.resize(cols.size());
        size_t pos = rn.rows.size();
        rn.rows.push_back(at);
        for (size_t c = 0; c < cols.size(); ++c)
            rn.by_column[c][cols[c]].push_back(pos);
    }
    // A line the reader refuses stops every scan that reaches it: such a
    // file is left to the engine.
    ix->whole_ = r == CCD_R_EOF;
    return ix;
}

int Index::query(const std::string &key, const char *names, const char *values, int limit,
                 std::string *out, long long *length) const {
    out->clear();
    *length = 0;
    if (key_is_fmt(key.c_str())) {
        auto f = first_.find(key);
        if (f == first_.end())
            return CCD_R_EOF;
        const Row &row = rows_[f->second];
        long long need = static_cast<long long>(row.key.size() + 1 + row.value.size());
        *length = need;
        if (limit < 0 || need > limit)
            return CCD_R_BUFSMALL;
        *out = row.key + CCD_SEP + row.value;
        return CCD_R_SUCCEED;
    }
    auto f = first_.find(key + CCD_FMT_SUFFIX);
    if (f == first_.end() || key.size() + sizeof CCD_FMT_SUFFIX > CCD_KEY_SIZE)
        return CCD_R_NOFORMAT;
    char search[CCD_SEARCH_SIZE];
    int count = 0;
    if (fmtcol_exist(rows_[f->second].value.c_str(), names != nullptr ? names : "",
                     values != nullptr ? values : "", search, 0, &count) != CCD_R_SUCCEED)
        return CCD_R_NOCOLUMN;
    auto run = runs_.find(key);
    if (run == runs_.end())
        return CCD_R_NOMATCH;
    const Run &rn = run->second;
    std::vector<std::string> want = columns_of(search);
    // Rows of another shape than the search list fail a query where the scan
    // meets them, with the length counted so far: the engine answers that.
    if (rn.columns != static_cast<int>(want.size()) || want.size() > CCD_MAX_COLS)
        return kAskTheEngine;
    // Candidates: with an exact value for some column, the rows holding it
    // there or an empty column (which matches anything), in file order.
    std::vector<size_t> picked;
    const std::vector<size_t> *candidates = &rn.rows;
    for (size_t c = 0; c < want.size(); ++c) {
        if (!exact(want[c]))
            continue;
        const auto &table = rn.by_column[c];
        auto eq = table.find(want[c]);
        auto empty = table.find("");
        const std::vector<size_t> none;
        const std::vector<size_t> &a = eq != table.end() ? eq->second : none;
        const std::vector<size_t> &b = empty != table.end() ? empty->second : none;
        picked.reserve(a.size() + b.size());
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size())
            picked.push_back(j >= b.size() || (i < a.size() && a[i] < b[j]) ? a[i++] : b[j++]);
        for (size_t &p : picked)
            p = rn.rows[p];
        candidates = &picked;
        break;
    }
    long long total = 0;
    bool matched = false, too_small = false;
    for (size_t at : *candidates) {
        const Row &row = rows_[at];
        int m = col_wild_exist(row.value.c_str(), search);
        if (m < 0)
            return kAskTheEngine;
        if (m == 0)
            continue;
        long long rowlen = (matched ? 1 : 0) + static_cast<long long>(row.key.size()) + 1 +
                           static_cast<long long>(row.value.size());
        matched = true;
        total += rowlen;
        *length = total > 0x7fffffff ? 0x7fffffff : total;
        if (too_small || total > limit) {
            too_small = true;
            continue;
        }
        if (!out->empty())
            out->push_back('\n');
        *out += row.key;
        out->push_back(CCD_SEP);
        *out += row.value;
    }
    if (too_small)
        return CCD_R_BUFSMALL;
    return matched ? CCD_R_SUCCEED : CCD_R_NOMATCH;
}

bool Index::answer(const char *major_key, const char *col_names, const char *col_entries,
                   unsigned int len, ccdd_trans_res *res) const {
    if (!whole_)
        return false;
    int limit = static_cast<int>(std::min<long long>(
        {static_cast<long long>(len), file_size_, static_cast<long long>(INT_MAX) - 1}));
    std::string out;
    long long length = 0;
    int r =
        query(major_key != nullptr ? major_key : "", col_names, col_entries, limit, &out, &length);
    if (r == kAskTheEngine)
        return false;
    if ((r == CCD_R_SUCCEED || r == CCD_R_NOMATCH) &&
        static_cast<unsigned long long>(length) >= CCDD_LARGE_RESULT)
        return false;  // a result file: the engine writes it
    memset(res, 0, sizeof *res);
    res->ret = static_cast<ccdd_ret>(r);
    res->res.libcall = 6;
    ccdd_query_ack &ack = res->res.ccdd_union_res_u.query_ack;
    ack.gennum = -1;
    ack.len = static_cast<unsigned int>(length);
    if (r == CCD_R_SUCCEED || r == CCD_R_NOMATCH) {
        ack.gennum = gennum_;
        ack.data.data_val = static_cast<char *>(ccd_malloc(out.size() + 1, "QUERY_BUF"));
        if (ack.data.data_val == nullptr) {
            res->ret = static_cast<ccdd_ret>(CCD_R_MALLOC);
            ack.gennum = -1;
            return true;
        }
        memcpy(ack.data.data_val, out.c_str(), out.size() + 1);
        ack.data.data_len = static_cast<unsigned int>(out.size());
        return true;
    }
    // Every other answer carries the 1-byte empty text.
    ack.data.data_val = static_cast<char *>(ccd_malloc(1, "INIT_QUERY_ACK"));
    if (ack.data.data_val == nullptr) {
        res->ret = static_cast<ccdd_ret>(CCD_R_MALLOC);
        return true;
    }
    ack.data.data_val[0] = '\0';
    ack.data.data_len = 1;
    return true;
}

}  // namespace ccdd_daemon
