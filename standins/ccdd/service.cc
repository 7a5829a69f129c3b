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

#include "ccdd_change.h"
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
    g_res.res.libcall = ccdd_change::libcall_of(proc);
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

// One change through the engine: the next generation number and the current
// date in the request's header, the data checked before anything is touched,
// then the update, and the database opened again whatever its outcome.
int apply(Cluster *c, int code, const std::string &data) {
    int32_t gennum = c->db.gennum;
    if (gennum < 0 || gennum == INT32_MAX)
        return CCD_R_GENNUM;
    ++gennum;
    std::string req = ccdd_change::request({code, data}, gennum, ccddate());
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

// A change: refused as every daemon of the protocol refuses it
// (ccdd_change), else made through the engine.
int do_change(Cluster *c, int proc, const ccdd_union_req &req) {
    ccdd_change::Change change;
    int r = ccdd_change::check(&c->db, proc, req, &change);
    return r != CCD_R_SUCCEED ? r : apply(c, change.code, change.data);
}

void do_query(int proc, Cluster *c, const ccdd_query_req &a) {
    g_res = ccdd_query_ccd(&c->db, a.major_key, a.col_names, a.col_entries, a.len);
    g_res.res.libcall = ccdd_change::libcall_of(proc);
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
    int call = ccdd_change::libcall_of(proc);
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
            case 3:
            case 4:
            case 11:
            case 16:
                r = do_change(c, proc, req->req);
                break;
            default:
                break;
        }
    }
    set_reply(proc, r, c);
    return &g_res;
}

}  // namespace standin
