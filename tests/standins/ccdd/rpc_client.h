// A raw client of the CCD daemon protocol for the stand-in's tests: one call
// through the generated stubs, its reply copied out and freed.
#ifndef CCDD_RPC_CLIENT_H
#define CCDD_RPC_CLIENT_H

#include <unistd.h>

#include <cstring>
#include <string>

#include "ccdd.h"

namespace ccddrpc {

// When ok is false the other fields keep their defaults. gennum is filled for library calls 6 and
// 10 only, and len, file and data for 6 only.
struct Reply {
    bool ok = false;  // the call succeeded at the RPC level
    int ret = -1;
    int libcall = -1;
    int gennum = 0;
    unsigned len = 0;
    std::string file;
    std::string data;
};

using Stub = ccdd_trans_res *(*)(ccdd_trans_req *, CLIENT *);

// The request header for cluster.
inline ccdd_trans_req request(const char *cluster, int libcall) {
    ccdd_trans_req r;
    memset(&r, 0, sizeof r);
    r.clustname = const_cast<char *>(cluster);
    r.timeout = 120;
    r.flag = 1;
    r.req_id.pid = getpid();
    r.req_id.usec = 1;
    r.req.libcall = libcall;
    return r;
}

// One call on a fresh client to this host's daemon over tcp.
inline Reply call(Stub stub, ccdd_trans_req *req, int timeout_s = 30) {
    Reply out;
    char host[256] = {};
    // One byte less than the array keeps the last zero in place, so even a cut-off name is
    // terminated.
    gethostname(host, sizeof host - 1);
    CLIENT *clnt = clnt_create(host, CCDD_PROG, CCDD_VERS, "tcp");
    if (clnt == nullptr)
        return out;
    struct timeval tv = {timeout_s, 0};
    // A time-out set on the client replaces the one built into the generated stubs.
    clnt_control(clnt, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    ccdd_trans_res *res = stub(req, clnt);
    // A null result means that the RPC itself failed, for example by time-out or a closed
    // connection; a refusal by the daemon arrives as a result with its code in ret.
    if (res != nullptr) {
        out.ok = true;
        out.ret = res->ret;
        out.libcall = res->res.libcall;
        // The arm is chosen by the library call in the reply, not by the one requested, because
        // only that arm holds valid members.
        if (out.libcall == 6) {
            const ccdd_query_ack &a = res->res.ccdd_union_res_u.query_ack;
            out.gennum = a.gennum;
            out.len = a.len;
            out.file = a.file != nullptr ? a.file : "";
            out.data.assign(a.data.data_val, a.data.data_len);
        } else if (out.libcall == 10) {
            out.gennum = res->res.ccdd_union_res_u.attach_ack.gennum;
        }
        // Frees what the decoder allocated inside the result, not the result itself, which the
        // stub owns. It must come after the strings are copied.
        xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(xdr_ccdd_trans_res)),
                 reinterpret_cast<char *>(res));
    }
    clnt_destroy(clnt);
    return out;
}

// The cluster name travels twice, in the header and in the attach arm.
inline Reply attach(const char *cluster) {
    ccdd_trans_req r = request(cluster, 10);
    r.req.ccdd_union_req_u.attach_req.clustname = const_cast<char *>(cluster);
    return call(ccdd_attach_1, &r);
}

// Empty names and values select every row of the key. len is the answer size the caller accepts; a
// longer answer is refused or, at the large limit, put in a file.
inline Reply query(const char *cluster, const char *key, const char *names, const char *values,
                   unsigned len) {
    ccdd_trans_req r = request(cluster, 6);
    ccdd_query_req &q = r.req.ccdd_union_req_u.query_req;
    q.major_key = const_cast<char *>(key);
    q.col_names = const_cast<char *>(names);
    q.col_entries = const_cast<char *>(values);
    q.len = len;
    return call(ccdd_query_1, &r);
}

inline Reply format(const char *cluster, const char *key, const char *names, unsigned idx,
                    const char *sync) {
    ccdd_trans_req r = request(cluster, 4);
    ccdd_format_req &q = r.req.ccdd_union_req_u.format_req;
    q.major_key = const_cast<char *>(key);
    q.col_names = const_cast<char *>(names);
    q.idx = idx;
    q.sync = const_cast<char *>(sync);
    return call(ccdd_format_1, &r);
}

// The values in row follow the order of names, not that of the format: "2:1" with "q:p" is stored
// as 1:2 under the format p:q.
inline Reply add_unique(const char *cluster, const char *key, const char *row, const char *names) {
    ccdd_trans_req r = request(cluster, 5);
    ccdd_add_unique_req &q = r.req.ccdd_union_req_u.add_unique_req;
    q.major_key = const_cast<char *>(key);
    q.row = const_cast<char *>(row);
    q.col_names = const_cast<char *>(names);
    return call(ccdd_add_unique_1, &r);
}

// Here the values come before the names, the reverse of query(). Both are plain strings, so
// swapped arguments would compile.
inline Reply remove(const char *cluster, const char *key, const char *values, const char *names) {
    ccdd_trans_req r = request(cluster, 8);
    ccdd_remove_req &q = r.req.ccdd_union_req_u.remove_req;
    q.major_key = const_cast<char *>(key);
    q.col_entries = const_cast<char *>(values);
    q.col_names = const_cast<char *>(names);
    return call(ccdd_remove_1, &r);
}

inline Reply rmformat(const char *cluster, const char *key) {
    ccdd_trans_req r = request(cluster, 7);
    r.req.ccdd_union_req_u.rmformat_req.major_key = const_cast<char *>(key);
    return call(ccdd_rmformat_1, &r);
}

// data is sent as it is given (the client sends the text and its terminator).
inline Reply restorelib(const char *cluster, const char *key, const std::string &data,
                        int gennum = 1) {
    ccdd_trans_req r = request(cluster, 17);
    ccdd_restorelib_req &q = r.req.ccdd_union_req_u.restorelib_req;
    q.gennum = gennum;
    q.major_key = const_cast<char *>(key);
    q.data.data_val = const_cast<char *>(data.data());
    // The size counts a trailing NUL that the caller added: "K:x y\n" with its terminator is 7
    // bytes.
    q.data.data_len = static_cast<unsigned>(data.size());
    return call(ccdd_restorelib_1, &r);
}

}  // namespace ccddrpc

#endif
