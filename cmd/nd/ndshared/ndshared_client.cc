// Shared-disk daemon client: the client functions around the rpcgen stubs,
// one RPC client per call.
#include "ndshared.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#ifdef CLUSTER_TEST_SEAMS
extern "C" {
void (*ndshared_client_hook)(CLIENT *clnt, unsigned long proc) = nullptr;
}
#endif

namespace {

// An RPC client to the daemon of one host, released on every path.
class Client {
  public:
    Client(const char *host, int timeout_s, unsigned long proc) {
        if (host == nullptr)
            return;
        clnt_ = clnt_create(host, NDSD_PROG, NDSD_VERS, "netpath");
        if (clnt_ == nullptr) {
            clnt_pcreateerror(host);
            return;
        }
        struct timeval tv = {timeout_s, 0};
        clnt_control(clnt_, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
#ifdef CLUSTER_TEST_SEAMS
        if (ndshared_client_hook != nullptr)
            ndshared_client_hook(clnt_, proc);
#else
        (void)proc;
#endif
    }
    ~Client() {
        if (clnt_ != nullptr)
            clnt_destroy(clnt_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    CLIENT *get() const {
        return clnt_;
    }

  private:
    CLIENT *clnt_ = nullptr;
};

using Stub = ndsd_trans_res *(*)(ndsd_trans_req *, CLIENT *);

// The outcome of one call: no client, the call failed, or the daemon's answer
// (valid until the stub is called again).
struct Outcome {
    bool made = false;
    bool unstamped = false;  // the request identifier could not be set
    ndsd_trans_res *res = nullptr;
};

// Releases what the decoding of an answer allocated; the stub's record stays.
void release(ndsd_trans_res *res) {
    if (res != nullptr)
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ndsd_trans_res), reinterpret_cast<char *>(res));
}

// Makes the client, stamps a resync request with its identifier, and calls.
Outcome call(const char *host, unsigned long proc, Stub stub, ndsd_trans_req *req,
             const char *error_prefix) {
    Outcome out;
    bool resync = proc == NDSD_RESYNC;
    Client c(host, resync ? NDSHARED_RESYNC_TIMEOUT : NDSHARED_TIMEOUT, proc);
    if (c.get() == nullptr)
        return out;
    out.made = true;
    if (resync && ndshared_set_reqid(req) != 0) {
        out.unstamped = true;
        return out;
    }
    out.res = stub(req, c.get());
    if (out.res == nullptr)
        clnt_perror(c.get(), error_prefix);
    return out;
}

// A request for a procedure that takes a path; NULL reads as the empty path.
ndsd_trans_req path_request(const char *path) {
    ndsd_trans_req req = {};
    req.path = const_cast<char *>(path != nullptr ? path : "");
    return req;
}

ndsd_trans_req minor_request(int minor) {
    ndsd_trans_req req = {};
    req.path = const_cast<char *>("");
    req.minor = minor;
    return req;
}

// 0 when the daemon carried the request out, 1 on any failure; the answer's
// storage is released.
int status_result(const Outcome &o) {
    int r = (o.res != nullptr && o.res->res_status == 0) ? 0 : 1;
    release(o.res);
    return r;
}

// The slink answer last returned: its text is released by the next call.
ndsd_trans_res *g_slink_held = nullptr;

}  // namespace

extern "C" char *ndshared_slink_1_client(const char *host, const char *path) {
    release(g_slink_held);
    g_slink_held = nullptr;
    ndsd_trans_req req = path_request(path);
    Outcome o = call(host, NDSD_SLINK, ndsd_slink_1, &req, "slink rpc failed");
    g_slink_held = o.res;
    if (o.res == nullptr || o.res->res_status != 0)
        return nullptr;
    return o.res->res_text;
}

extern "C" int ndshared_unlink_1_client(const char *host, const char *path) {
    ndsd_trans_req req = path_request(path);
    Outcome o = call(host, NDSD_UNLINK, ndsd_unlink_1, &req, "unlink failed");
    if (!o.made)
        return 1;
    if (o.res == nullptr)
        return -1;
    // A refusal that gives no reason is no success: it counts as a failed
    // call.
    int r = o.res->res_status == 0 ? 0 : (o.res->res_errno != 0 ? o.res->res_errno : -1);
    release(o.res);
    return r;
}

extern "C" int ndshared_touch_1_client(const char *host, const char *path) {
    ndsd_trans_req req = path_request(path);
    return status_result(call(host, NDSD_TOUCH, ndsd_touch_1, &req, "touch rpc failed"));
}

extern "C" int ndshared_disable_1_client(const char *host, int minor) {
    ndsd_trans_req req = minor_request(minor);
    return status_result(call(host, NDSD_DISABLE, ndsd_disable_1, &req, "disable rpc failed"));
}

extern "C" int ndshared_enable_1_client(const char *host, int minor) {
    ndsd_trans_req req = minor_request(minor);
    return status_result(call(host, NDSD_ENABLE, ndsd_enable_1, &req, "enable rpc failed"));
}

extern "C" int ndshared_resync_1_client(const char *host) {
    ndsd_trans_req req = minor_request(0);
    Outcome o = call(host, NDSD_RESYNC, ndsd_resync_1, &req, "resync rpc failed");
    return o.unstamped ? 2 : status_result(o);
}

extern "C" int ndshared_set_reqid(ndsd_trans_req *req) {
    req->req_pid = static_cast<int>(getpid());
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return -1;
    req->req_usec = static_cast<int>(tv.tv_usec);
    return 0;
}
