// Shared-disk daemon client: the client functions, one connection per call.
//
// Each node's daemon address comes from that node's rpcbind once and is kept
// for the life of the process; a connection refused there makes the next
// call look it up again. The connection is a socket of our own (no reserved
// port scan as root) speaking the record protocol over the stream
// transports, and the whole call ends within its time-out (the protocol
// bounds an answer's text, so no reply makes it allocate more).
#include "ndshared.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ccdlib_clnt.h"

#ifdef CLUSTER_TEST_SEAMS
extern "C" {
void (*ndshared_client_hook)(CLIENT *clnt, unsigned long proc) = nullptr;
}
#endif

namespace {

// Looking a daemon up and connecting to it, each exchange.
constexpr int kCreateWaitMs = 25000;

struct KnownDaemon {
    std::string host;
    struct sockaddr_storage addr;
    socklen_t len;
};

// The daemons' addresses found so far, by host name (calls of different
// procedures may run at once on several threads).
std::mutex known_mutex;
std::vector<KnownDaemon> known;

bool find_known(const char *host, KnownDaemon *out) {
    std::lock_guard<std::mutex> lock(known_mutex);
    for (const KnownDaemon &k : known) {
        if (k.host == host) {
            *out = k;
            return true;
        }
    }
    return false;
}

void keep_known(const KnownDaemon &d) {
    std::lock_guard<std::mutex> lock(known_mutex);
    for (KnownDaemon &k : known) {
        if (k.host == d.host) {
            k = d;
            return;
        }
    }
    known.push_back(d);
}

void forget_known(const char *host) {
    std::lock_guard<std::mutex> lock(known_mutex);
    for (size_t i = 0; i < known.size(); ++i) {
        if (known[i].host == host) {
            known.erase(known.begin() + static_cast<long>(i));
            return;
        }
    }
}

// A client connected to the daemon of host, or NULL with rpc_createerr set.
CLIENT *connect_daemon(const char *host) {
    for (int pass = 0;; ++pass) {
        KnownDaemon d;
        bool kept = find_known(host, &d);
        if (!kept) {
            d.host = host;
            d.len = sizeof d.addr;
            if (ccdlib_rpc_find(host, NDSD_PROG, NDSD_VERS, kCreateWaitMs, &d.addr, &d.len) != 0)
                return nullptr;
            keep_known(d);
        }
        int fd = ccdlib_connect(reinterpret_cast<sockaddr *>(&d.addr), d.len, kCreateWaitMs);
        if (fd < 0) {
            int err = errno;
            forget_known(host);
            if (kept && pass == 0)
                continue;  // the daemon may have moved: look it up again
            ccdlib_set_createerr(err);
            return nullptr;
        }
        CLIENT *c = ccdlib_vc_create(fd, NDSD_PROG, NDSD_VERS);
        if (c == nullptr)
            ccdlib_set_createerr(ENOMEM);
        return c;
    }
}

// An RPC client to the daemon of one host, released on every path.
class Client {
  public:
    Client(const char *host, int timeout_s, unsigned long proc) {
        if (host == nullptr)
            return;
        clnt_ = connect_daemon(host);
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
