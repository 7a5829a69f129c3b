// CCD daemon stand-in: the procedures, answered from the CCD files through the
// engine, and the misbehaviour the script asks for.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ccdd_consistency.h" /* ccddate */
#include "standin.h"

namespace standin {

namespace {

std::vector<Cluster *> g_clusters;
Script g_script;
long g_count[kProcs] = {};

// The reply of the last request; its allocations live until the next one.
ccdd_trans_res g_res;
// An absent file name travels as an empty text.
char g_no_file[] = "";

// The library call each served procedure carries; 0 for the procedures the
// client library never calls.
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

Cluster *find_cluster(const char *name) {
    for (Cluster *c : g_clusters) {
        if (name != nullptr && c->name == name)
            return c;
    }
    return nullptr;
}

int gennum_of(const Cluster *c) {
    return c != nullptr ? c->db.gennum : -1;
}

// A reply of code alone, with the arm the procedure answers with: the query
// ack for a query, the attach ack for an attach, none for the rest.
void set_reply(int proc, int code, const Cluster *c) {
    memset(&g_res, 0, sizeof g_res);
    g_res.ret = static_cast<ccdd_ret>(code);
    g_res.res.libcall = libcall_of(proc);
    if (proc == 2) {
        ccdd_query_ack &ack = g_res.res.ccdd_union_res_u.query_ack;
        ack.gennum = gennum_of(c);
        ack.file = g_no_file;
    } else if (proc == 13) {
        g_res.res.ccdd_union_res_u.attach_ack.gennum = gennum_of(c);
    }
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- request data ------------------------------------------------------------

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
// where blank says so, no empty column (3).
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

// ---- the file ----------------------------------------------------------------

// Whether key has a format: 0 with *columns its format's value when columns
// is not null, 8 without one, 19.
int format_of(Cluster *c, const char *key, std::string *columns = nullptr) {
    char *fmt = nullptr;
    int r = fmtrow_exist(&c->db, key, &fmt);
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
int any_match(Cluster *c, const char *key, const std::string &search) {
    char out[1];
    int length = 0;
    int r = ccdquery(&c->db, key, search.c_str(), 0, out, &length);
    return r == CCD_R_BUFSMALL ? CCD_R_SUCCEED : r;
}

// One change through the engine: the next generation number and the current
// date in the request's header, the data checked before anything is touched,
// then the update, and the database opened again whatever its outcome.
int apply(Cluster *c, int code, const std::string &data) {
    int32_t gennum = c->db.gennum;
    if (gennum < 0 || gennum == INT32_MAX)
        return CCD_R_GENNUM;
    ++gennum;
    std::string req(CCD_REQ_HEADER_SIZE, '\0');
    memcpy(req.data(), &gennum, sizeof gennum);
    const char *date = ccddate();
    memcpy(req.data() + sizeof gennum, date, strnlen(date, CCD_DATE_MAX));
    req += data;
    req.push_back('\0');  // operation texts travel with their terminator
    int len = static_cast<int>(req.size());
    int r = ccdd_check_update(code, req.data(), len);
    if (r != CCD_R_SUCCEED)
        return r;
    r = ccdupdate(&c->db, code, req.data(), len);
    // A failed update leaves its lock, which keeps every static reader of
    // this node waiting: the recovery step removes it once the file verifies
    // as the previous version, and keeps it over a file that does not. A
    // live update elsewhere (4) or a lock that could not be made (13) has
    // touched nothing.
    if (r != CCD_R_SUCCEED && r != CCD_R_INPROGRESS && r != CCD_R_NOACCESS) {
        int done = 0;
        int v = ccdd_recover(c->path.c_str(), &done);
        if (v != CCD_R_SUCCEED)
            fprintf(stderr,
                    "ccdd: cluster %s: %s does not verify after a failed update (result %d)\n",
                    c->name.c_str(), c->path.c_str(), v);
    }
    int o = open_cluster(c);
    if (o != CCD_R_SUCCEED)
        fprintf(stderr, "ccdd: cluster %s: %s does not open after an update (result %d)\n",
                c->name.c_str(), c->path.c_str(), o);
    return r;
}

// ---- the procedures ------------------------------------------------------------

int do_format(Cluster *c, const ccdd_format_req &a) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = check_columns(a.col_names, false, true)) ||
        (r = check_text(a.sync, false)))
        return r;
    if (strchr(a.sync, CCD_SEP) != nullptr)
        return CCD_R_BADSTRING;  // it would be read back as a column
    r = format_of(c, a.major_key);
    if (r == CCD_R_SUCCEED)
        return CCD_R_FORMATEXISTS;
    if (r != CCD_R_NOFORMAT)
        return r;
    std::string data = std::string(a.major_key) + CCD_SEP + std::to_string(a.idx) + CCD_SEP +
                       a.sync + CCD_SEP + a.col_names;
    return apply(c, CCD_OP_FORMAT, data);
}

int do_add_unique(Cluster *c, const ccdd_add_unique_req &a) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = check_text(a.row, false)) ||
        (r = check_columns(a.col_names, false, false)))
        return r;
    std::string fmt, row;
    if ((r = format_of(c, a.major_key, &fmt)) ||
        (r = search_list(fmt, a.col_names, a.row, true, &row)))
        return r;
    r = any_match(c, a.major_key, row);
    if (r == CCD_R_SUCCEED)
        return CCD_R_ROWEXISTS;
    if (r != CCD_R_NOMATCH)
        return r;
    return apply(c, CCD_OP_ADD, std::string(a.major_key) + "\n" + row);
}

int do_remove(Cluster *c, const ccdd_remove_req &a) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = check_text(a.col_entries, true)) ||
        (r = check_columns(a.col_names, true, false)))
        return r;
    std::string fmt, search;
    if ((r = format_of(c, a.major_key, &fmt)) ||
        (r = search_list(fmt, a.col_names, a.col_entries, false, &search)) ||
        (r = any_match(c, a.major_key, search)))
        return r;  // 61 when nothing matches: the file stays as it is
    return apply(c, CCD_OP_REMOVE, std::string(a.major_key) + CCD_SEP + search);
}

int do_rmformat(Cluster *c, const ccdd_rmformat_req &a) {
    int r;
    if ((r = check_major_key(a.major_key)) || (r = format_of(c, a.major_key)))
        return r;
    char *value = nullptr;
    r = ccdmatch(&c->db, a.major_key, &value);
    ccd_free(value, "VAL");
    if (r == CCD_R_SUCCEED)
        return CCD_R_ENTRYEXISTS;  // rows of the key remain
    if (r != CCD_R_EOF)
        return r;
    return apply(c, CCD_OP_RMFORMAT, a.major_key);
}

// The restore text: complete rows of the key, one per line (a last newline
// is allowed), each fitting the key's format.
int do_restorelib(Cluster *c, const ccdd_restorelib_req &a) {
    int r;
    if ((r = check_major_key(a.major_key)))
        return r;
    size_t n = a.data.data_len;
    if (n == 0 || a.data.data_val[n - 1] != '\0' || memchr(a.data.data_val, '\0', n - 1) != nullptr)
        return CCD_R_BADSTRING;
    std::string fmt;
    if ((r = format_of(c, a.major_key, &fmt)))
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
    return apply(c, CCD_OP_KEYRESTORE, std::string(key) + CCD_SEP + std::string(text));
}

void do_query(int proc, Cluster *c, const ccdd_query_req &a) {
    g_res = ccdd_query_ccd(&c->db, a.major_key, a.col_names, a.col_entries, a.len);
    g_res.res.libcall = libcall_of(proc);
    ccdd_query_ack &ack = g_res.res.ccdd_union_res_u.query_ack;
    if (ack.file == nullptr)
        ack.file = g_no_file;
}

// Scripted query answers: a result file of the script's choosing, or a
// length beyond what the client offered, with that many bytes.
void file_reply(Cluster *c, const Rule &rule) {
    set_reply(2, CCD_R_SUCCEED, c);
    ccdd_query_ack &ack = g_res.res.ccdd_union_res_u.query_ack;
    ack.len = static_cast<unsigned int>(rule.arg);
    char *name = static_cast<char *>(ccd_malloc(rule.name.size() + 1, "QUERYFILE"));
    if (name != nullptr) {
        memcpy(name, rule.name.c_str(), rule.name.size() + 1);
        ack.file = name;
    }
}

void overlen_reply(Cluster *c, const Rule &rule, unsigned int offered) {
    set_reply(2, CCD_R_SUCCEED, c);
    ccdd_query_ack &ack = g_res.res.ccdd_union_res_u.query_ack;
    unsigned long long len = static_cast<unsigned long long>(offered) + rule.arg;
    ack.len = static_cast<unsigned int>(std::min<unsigned long long>(len, UINT_MAX));
    unsigned int bytes = std::min<unsigned int>(ack.len, CCDD_LARGE_RESULT - 1);
    ack.data.data_val = static_cast<char *>(ccd_malloc(bytes, "OVERLEN"));
    if (ack.data.data_val != nullptr) {
        memset(ack.data.data_val, 'x', bytes);
        ack.data.data_len = bytes;
    }
}

const Rule *rule_of(int proc, Rule::Kind kind, long n) {
    for (const Rule &r : g_script.rules[proc]) {
        if (r.kind == kind && (r.first == 0 || n <= r.first))
            return &r;
    }
    return nullptr;
}

}  // namespace

int open_cluster(Cluster *c) {
    ccdclose(&c->db);
    ccdd_free_synclist(&c->db);
    ccd_db &db = c->db;
    db.name = c->path.c_str();
    // This node alone: node 0 of a one-node cluster, up.
    db.node_count = 1;
    db.node_id = 0;
    db.up_count = 1;
    memset(db.member_set, 0, sizeof db.member_set);
    db.member_set[0] = 1;
    int r = ccdopen(&db, CCD_OPEN_SYNCLIST);
    if (r != CCD_R_SUCCEED)
        return r;
    db.state = CCD_DB_VALID;
    db.free_flag = 1;
    return CCD_R_SUCCEED;
}

void serve_init(std::vector<Cluster *> clusters, Script script) {
    g_clusters = std::move(clusters);
    g_script = std::move(script);
}

void serve_release() {
    if (g_res.res.libcall == 6) {
        ccdd_query_ack &ack = g_res.res.ccdd_union_res_u.query_ack;
        if (ack.file == g_no_file)
            ack.file = nullptr;
        ccdd_query_res_free(&g_res);
    }
    memset(&g_res, 0, sizeof g_res);
}

ccdd_trans_res *serve_request(int proc, ccdd_trans_req *req) {
    serve_release();
    record_request(proc, *req);
    long n = ++g_count[proc];
    if (const Rule *r = rule_of(proc, Rule::kDelay, n))
        sleep_ms(r->arg);
    if (rule_of(proc, Rule::kClose, n) != nullptr)
        return nullptr;  // the connection is closed without an answer
    const auto &arm = req->req.ccdd_union_req_u;
    int call = libcall_of(proc);
    Cluster *c = find_cluster(proc == 13 && req->req.libcall == 10 ? arm.attach_req.clustname
                                                                   : req->clustname);
    if (const Rule *r = rule_of(proc, Rule::kCode, n)) {
        set_reply(proc, static_cast<int>(r->arg), c);
        return &g_res;
    }
    if (call == 0 || req->req.libcall != call) {
        set_reply(proc, CCD_R_UNKNOWNCALL, c);
        return &g_res;
    }
    if (c == nullptr) {
        set_reply(proc, CCD_R_BADCLUSTER, nullptr);
        return &g_res;
    }
    if (proc == 2) {
        if (const Rule *r = rule_of(proc, Rule::kFile, n))
            file_reply(c, *r);
        else if (const Rule *r = rule_of(proc, Rule::kOverlen, n))
            overlen_reply(c, *r, arm.query_req.len);
        else
            do_query(proc, c, arm.query_req);
        return &g_res;
    }
    int r = CCD_R_INVALID;
    if (c->db.state == CCD_DB_VALID) {
        switch (proc) {
            case 13:
                r = CCD_R_SUCCEED;
                break;
            case 1:
                r = do_format(c, arm.format_req);
                break;
            case 3:
                r = do_add_unique(c, arm.add_unique_req);
                break;
            case 4:
                r = do_remove(c, arm.remove_req);
                break;
            case 11:
                r = do_rmformat(c, arm.rmformat_req);
                break;
            case 16:
                r = do_restorelib(c, arm.restorelib_req);
                break;
            default:
                break;
        }
    }
    set_reply(proc, r, c);
    return &g_res;
}

}  // namespace standin
