// In-memory index of a CCD version: built with the engine's row reader,
// queried with the engine's own matcher (col_wild_exist) and search-list
// builder (fmtcol_exist), so that an answer is the engine's.
#include "ccdd_index.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ccdd_daemon_query.h"
#include "ccdd_server.h"
#include "ccdd_stream.h"

namespace ccdd_daemon {

namespace {

// The columns of a value (split at ':'), as views into it.
std::vector<std::string_view> columns_of(std::string_view v) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        size_t at = v.find(CCD_SEP, from);
        out.push_back(
            v.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return out;
        from = at + 1;
    }
}

std::atomic<size_t> g_mapped{0};

size_t page_rounded(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

constexpr int kAskTheEngine = -1;

bool exact(std::string_view element) {
    return !element.empty() && element.find(CCD_WILDCHAR) == std::string_view::npos;
}

}  // namespace

void *Index::Mappings::do_allocate(size_t bytes, size_t align) {
    // No mapping, like a failed allocation of the heap in a build without
    // exceptions, ends the process.
    size_t size = page_rounded(bytes);
    if (align > static_cast<size_t>(sysconf(_SC_PAGESIZE)) || size < bytes)
        abort();
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    g_mapped += size;
    return p;
}

void Index::Mappings::do_deallocate(void *p, size_t bytes, size_t) {
    size_t size = page_rounded(bytes);
    munmap(p, size);
    g_mapped -= size;
}

size_t Index::mapped_bytes() {
    return g_mapped.load();
}

Index::Index(size_t first_mapping)
    : memory_(first_mapping, &mappings_), rows_(&memory_), first_(&memory_), runs_(&memory_) {}

// A copy of text in the index's memory, with its terminating zero (the
// engine's matchers read a row's value as a C string).
std::string_view Index::keep(const char *text) {
    size_t n = strlen(text);
    char *p = static_cast<char *>(memory_.allocate(n + 1, 1));
    memcpy(p, text, n + 1);
    return {p, n};
}

std::unique_ptr<Index> Index::build(ccd_db *db) {
    if (db == nullptr || db->stream == nullptr || ccd_rewind(db->stream) < 0)
        return nullptr;
    long long size = static_cast<long long>(db->stream->file_size);
    // A version's index takes two to four times its file; the pages of the
    // first mapping that it does not touch cost no memory.
    size_t first = static_cast<size_t>(std::clamp<long long>(size, 16384, 1LL << 28)) * 8;
    std::unique_ptr<Index> ix(new Index(first));
    ix->gennum_ = db->gennum;
    ix->file_size_ = size;
    static thread_local char key[CCD_KEY_SIZE];
    static thread_local char value[CCD_VALUE_SIZE];
    int r;
    std::string_view last;
    while ((r = do_read(db, key, value)) == CCD_R_SUCCEED) {
        size_t at = ix->rows_.size();
        std::string_view k;
        auto f = ix->first_.find(key);
        if (f == ix->first_.end())
            ix->first_.emplace(k = ix->keep(key), at);
        else
            k = f->first;
        ix->rows_.push_back({k, ix->keep(value)});
        // Only the first run of a key is what a query reads.
        auto run = ix->runs_.find(k);
        if (run == ix->runs_.end())
            run = ix->runs_.try_emplace(k, &ix->memory_).first;
        else if (k != last)
            continue;
        last = k;
        Run &rn = run->second;
        std::vector<std::string_view> cols = columns_of(ix->rows_.back().value);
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
        out->append(row.key);
        out->push_back(CCD_SEP);
        out->append(row.value);
        return CCD_R_SUCCEED;
    }
    auto f = first_.find(key + CCD_FMT_SUFFIX);
    if (f == first_.end() || key.size() + sizeof CCD_FMT_SUFFIX > CCD_KEY_SIZE)
        return CCD_R_NOFORMAT;
    char search[CCD_SEARCH_SIZE];
    int count = 0;
    if (fmtcol_exist(rows_[f->second].value.data(), names != nullptr ? names : "",
                     values != nullptr ? values : "", search, 0, &count) != CCD_R_SUCCEED)
        return CCD_R_NOCOLUMN;
    auto run = runs_.find(key);
    if (run == runs_.end())
        return CCD_R_NOMATCH;
    const Run &rn = run->second;
    std::vector<std::string_view> want = columns_of(search);
    // Rows of another shape than the search list fail a query where the scan
    // meets them, with the length counted so far: the engine answers that.
    if (rn.columns != static_cast<int>(want.size()) || want.size() > CCD_MAX_COLS)
        return kAskTheEngine;
    // Candidates: with an exact value for some column, the rows holding it
    // there or an empty column (which matches anything), in file order.
    Vec<size_t> picked;
    const Vec<size_t> *candidates = &rn.rows;
    for (size_t c = 0; c < want.size(); ++c) {
        if (!exact(want[c]))
            continue;
        const auto &table = rn.by_column[c];
        auto eq = table.find(want[c]);
        auto empty = table.find("");
        const Vec<size_t> none;
        const Vec<size_t> &a = eq != table.end() ? eq->second : none;
        const Vec<size_t> &b = empty != table.end() ? empty->second : none;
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
        int m = col_wild_exist(row.value.data(), search);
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
