// CCD client library: the call transport. One request to this host's CCD
// daemon, repeated with growing pauses while the daemon answers a retryable
// code, with the membership wait for answer 54.
//
// The daemon's address comes from rpcbind once and is kept for the life of
// the process; a connection refused there, or a daemon's end that fails the
// owner check, makes the next connection look it up again. Each connection is
// a socket of our own (no reserved port), owner-checked when it is made; the
// reply is decoded within what the request allows (the length a query
// offered, the text limits), never what the reply declares.
//
// Connections. Queries and attaches change nothing at the daemon; while the
// process holds an attached daemon handle they go over one connection the
// library keeps (under the library mutex):
//  1. The first query or attach makes it; the last ccd_deattach closes it,
//     and so does an attach that fails while no handle is attached.
//  2. Only the process that made it uses it: after fork the child drops the
//     one it inherited (which closes only the child's descriptor, and only
//     while that is still the connection's socket) and connects anew.
//  3. Before each attempt on a connection that has answered before, a poll
//     that does not wait tells whether the daemon closed it (or sent what
//     no request asked for); then it is dropped unused.
//  4. A call on it that fails before any byte of the reply arrived (closed,
//     reset, not sendable: the daemon closed it as the request went out) is
//     sent once more on a new connection, within what is left of the
//     attempt's deadline.
//  5. Any other failed call (a time-out, a reply cut short or out of step)
//     and a reply whose code is no result code drop it: a stream that may be
//     out of step is never used again.
// Updates (format, add_unique, remove, rmformat, restore) never use the kept
// connection: each ccd_libcall of one opens a connection of its own, which its
// retries reuse (3 holds for it too) and its return closes, and a failed call
// is never repeated. On a kept connection a close before the reply could not
// tell a request the daemon never read from one it carried out before it
// closed, and an update sent twice can be done twice or spuriously refused.
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ccdlib_clnt.h"
#include "ccdlib_error.h"
#include "ccdlibu.h"
#include "cluster_paths.h"
#include "clustm.h"

namespace {

struct LibCall {
    int libcall;
    const char *name;
    rpcproc_t proc;  // the procedure of the stub ccdd_<name>_1
};

constexpr LibCall ccd_libname[] = {
    {CCD_FORMAT, "CCD_FORMAT", CCDD_FORMAT},
    {CCD_ADD_UNIQUE, "CCD_ADD_UNIQUE", CCDD_ADD_UNIQUE},
    {CCD_QUERY, "CCD_QUERY", CCDD_QUERY},
    {CCD_RMFORMAT, "CCD_RMFORMAT", CCDD_RMFORMAT},
    {CCD_REMOVE, "CCD_REMOVE", CCDD_REMOVE},
    {CCD_ATTACH, "CCD_ATTACH", CCDD_ATTACH},
    {CCD_RESTORELIB, "CCD_RESTORELIB", CCDD_RESTORELIB},
};

constexpr int kPauseSeedMs = 100;
constexpr int kPauseMaxMs = 2000;
constexpr int kMembershipPollMs = 2000;
constexpr int kRpcExtraSeconds = 5;
constexpr size_t kHostNameSize = 1024;
// Looking the daemon up and connecting to it, each exchange: the stubs'
// own per-call time-out.
constexpr int kCreateWaitMs = 25000;

// The text of message 4403, before its reason.
#define CLNT_FAILURE                                                                     \
    "Failure creating rpc client handle to call %s procedure of %s on host %s using %s " \
    "transport"

// The library call in progress, for messages 4403 and 4404 (under the
// library mutex).
const char *callname = "";

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Sleeps ms milliseconds with poll and no descriptors; a signal does not
// shorten the pause.
void pause_ms(int ms) {
    long long end = monotonic_ms() + ms;
    for (long long left = ms; left > 0; left = end - monotonic_ms())
        poll(nullptr, 0, static_cast<int>(left));
}

// The reply's code as the integer it came as: the wire may carry any value,
// and one beyond the enumerators is not a value of the enumeration.
int reply_code(const ccdd_trans_res *reply) {
    int code;
    static_assert(sizeof reply->ret == sizeof code);
    memcpy(&code, &reply->ret, sizeof code);
    return code;
}

// The daemon's address, from rpcbind, and the host name it was found for
// (under the library mutex).
struct DaemonAddress {
    bool known;
    char host[kHostNameSize];
    struct sockaddr_storage addr;
    socklen_t len;
};
DaemonAddress daemon_address;

// The one reply record of the calls (under the library mutex), as each stub
// keeps one of its own.
ccdd_trans_res reply_record;

// A reply, decoded within what the request allows: query data up to the
// length the query offered (and below the size that comes through a file),
// a result file name up to a path's length, texts up to the text limit.
struct BoundedReply {
    ccdd_trans_res *res;
    u_int data_max;
};

bool_t xdr_bounded_reply(XDR *x, BoundedReply *b) {
    ccdd_trans_res *r = b->res;
    ccdd_union_res *u = &r->res;
    if (!xdr_ccdd_ret_t(x, &r->ret) || !xdr_int(x, &u->libcall))
        return FALSE;
    switch (u->libcall) {
        case 1:
            return xdr_string(x, &u->ccdd_union_res_u.restore_ack.text, CCD_MAX_TEXT);
        case 3:
            return xdr_string(x, &u->ccdd_union_res_u.integrity_ack.text, CCD_MAX_TEXT);
        case CCD_QUERY: {
            ccdd_query_ack *q = &u->ccdd_union_res_u.query_ack;
            return xdr_int(x, &q->gennum) && xdr_u_int(x, &q->len) &&
                   xdr_string(x, &q->file, CL_PATH_MAX - 1) &&
                   xdr_bytes(x, &q->data.data_val, &q->data.data_len, b->data_max);
        }
        case CCD_ATTACH:
            return xdr_int(x, &u->ccdd_union_res_u.attach_ack.gennum);
        default:
            return TRUE;
    }
}

// The daemon sends a one-byte empty text as the data of every answer that is
// not inline (too small, through a file, a failure), whatever was offered.
u_int data_allowed(const ccdd_trans_req *req) {
    if (req->req.libcall != CCD_QUERY)
        return CCD_MAX_TEXT;
    u_int cap = req->req.ccdd_union_req_u.query_req.len;
    if (cap < 1)
        return 1;
    return cap < CCD_LARGE_RESULT ? cap : CCD_LARGE_RESULT - 1;
}

// One call of proc with req, the whole exchange within wait_ms.
ccdd_trans_res *call_daemon(CLIENT *clnt, rpcproc_t proc, ccdd_trans_req *req, long long wait_ms) {
    if (wait_ms < 0)
        wait_ms = 0;
    memset(&reply_record, 0, sizeof reply_record);
    BoundedReply b = {&reply_record, data_allowed(req)};
    struct timeval wait = {static_cast<time_t>(wait_ms / 1000),
                           static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
    clnt_control(clnt, CLSET_TIMEOUT, reinterpret_cast<char *>(&wait));
    if (clnt_call(clnt, proc, reinterpret_cast<xdrproc_t>(xdr_ccdd_trans_req),
                  reinterpret_cast<char *>(req), reinterpret_cast<xdrproc_t>(xdr_bounded_reply),
                  reinterpret_cast<char *>(&b), wait) != RPC_SUCCESS) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ccdd_trans_res),
                 reinterpret_cast<char *>(&reply_record));
        return nullptr;
    }
    return &reply_record;
}

// A connection to the daemon and what is known of it.
struct Conn {
    CLIENT *clnt;
    pid_t pid;      // the process that made it
    bool answered;  // it has carried a whole exchange
    dev_t dev;      // its socket, to know it again
    ino_t ino;
};

int fd_of(CLIENT *clnt) {
    int fd = -1;
    clnt_control(clnt, CLGET_FD, reinterpret_cast<char *>(&fd));
    return fd;
}

Conn connect_daemon(pid_t self) {
    Conn c = {ccdlib_clnt_create(), self, false, 0, 0};
    struct stat st;
    if (c.clnt != nullptr && fstat(fd_of(c.clnt), &st) == 0) {
        c.dev = st.st_dev;
        c.ino = st.st_ino;
    }
    return c;
}

// Sends nothing, and closes this process's descriptor only while it is still
// the connection's socket: a program that closed it (a child that closes
// every descriptor as it becomes a daemon, say) may have the number for a
// file of its own by now.
void drop(Conn &c) {
    if (c.clnt == nullptr)
        return;
    struct stat st;
    if (fstat(fd_of(c.clnt), &st) != 0 || st.st_dev != c.dev || st.st_ino != c.ino)
        clnt_control(c.clnt, CLSET_FD_NCLOSE, nullptr);
    clnt_destroy(c.clnt);
    c.clnt = nullptr;
}

// The kept connection and the daemon handles attached in this process
// (under the library mutex).
struct Kept {
    Conn conn;
    unsigned long handles;
};
Kept kept;

// Nothing to read on an idle connection: the daemon has not closed it, and
// sent nothing unasked. One poll that does not wait.
bool idle_open(CLIENT *clnt) {
    struct pollfd p = {fd_of(clnt), POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0;
}

// The connection of one ccd_libcall: the kept one, or one of its own that
// the return closes.
class Link {
  public:
    explicit Link(bool keep) : keep_(keep) {}
    ~Link() {
        if (!keep_)
            drop(own_);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // The connection for the next request of process self: the one there is
    // while it is usable, else a new one; NULL after message 4010 or 4403.
    CLIENT *ready(pid_t self) {
        Conn &c = conn();
        if (c.clnt != nullptr && (c.pid != self || (c.answered && !idle_open(c.clnt))))
            drop(c);
        if (c.clnt == nullptr)
            c = connect_daemon(self);
        return c.clnt;
    }
    // A request that failed unanswered on this connection may be sent again
    // on a new one: it is the kept connection and answered before.
    bool resendable() { return keep_ && conn().answered; }
    void answered() { conn().answered = true; }
    void drop_conn() { drop(conn()); }

  private:
    Conn &conn() { return keep_ ? kept.conn : own_; }
    bool keep_;
    Conn own_{};
};

// One attempt: req over the link within the handle's time-out plus 5 s, sent
// once more on a new connection when a kept one failed unanswered. The reply,
// or NULL with *result 1 (no connection or no clock, after its message) or
// 35 (after message 4404; the connection is dropped).
ccdd_trans_res *attempt(Link &link, const ccd_handle *handle, rpcproc_t proc, ccdd_trans_req *req,
                        int *result) {
    long long deadline = 0;  // from the first send on
    for (bool first = true;; first = false) {
        if (ccdlib_set_reqid(&req->req_id) != 0) {
            *result = CCD_R_FAILED;
            return nullptr;
        }
        CLIENT *clnt = link.ready(req->req_id.pid);
        if (clnt == nullptr) {
            *result = CCD_R_FAILED;
            return nullptr;
        }
        if (first)
            deadline = monotonic_ms() +
                       (static_cast<long long>(handle->timeout) + kRpcExtraSeconds) * 1000;
        bool resendable = first && link.resendable();
        ccdd_trans_res *res = call_daemon(clnt, proc, req, deadline - monotonic_ms());
        if (res != nullptr) {
            link.answered();
            return res;
        }
        if (!resendable || !ccdlib_unanswered(clnt) || deadline <= monotonic_ms()) {
            ccdlib_clnt_sperr(CCDLIB_MSG_CLNTCALL, clnt, "request for '%s' for cluster '%s' failed",
                              callname, handle->clustname);
            link.drop_conn();
            *result = CCD_R_RPCERR;
            return nullptr;
        }
        link.drop_conn();
    }
}

// Waits until the cluster of handle is in state 2, 5, 6 or 9. 0 when it
// reached 9 (the request may be repeated), 54 for the others, 53 without a
// membership handle, 81 when the state cannot be had.
int membership_wait(const ccd_handle *handle) {
    clustm_handle *cm = cm_getclustmbyname(handle->clustname);
    if (cm == nullptr)
        return CCD_R_BADCLUSTER;
    cm_state st{};
    int result;
    for (;;) {
        if (cm_getstate(cm, &st) != 0) {
            result = CCD_R_MEMBERSHIP;
            break;
        }
        if (st.state == 2 || st.state == 5 || st.state == 6 || st.state == 9) {
            result = st.state == 9 ? CCD_R_SUCCEED : CCD_R_BADSTATE;
            break;
        }
        cm_freestate(&st);
        pause_ms(kMembershipPollMs);
    }
    cm_freestate(&st);
    cm_freeclustmh(cm);
    return result;
}

}  // namespace

extern "C" int ccd_retry_error(int code) {
    return code == CCD_R_INPROGRESS || code == CCD_R_TCPIP || code == CCD_R_DUPRPC ||
           code == CCD_R_BADSTATE || code == CCD_R_SLAVE;
}

extern "C" int rpc_succeeded(int code) {
    return !(code == CCD_R_FAILED || code == CCD_R_RPCTIMEDOUT || code == CCD_R_UNKNOWNCALL ||
             code == CCD_R_RPCERR);
}

extern "C" int ccdlib_set_reqid(ccdd_req_id *id) {
    id->pid = static_cast<int>(getpid());
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        ccdlib_unix_err(CCDLIB_MSG_CLOCK, errno, "error calling gettimeofday");
        return 1;
    }
    id->usec = static_cast<int>(tv.tv_usec);
    return 0;
}

extern "C" CLIENT *ccdlib_clnt_create(void) {
    DaemonAddress &d = daemon_address;
    for (int pass = 0;; ++pass) {
        bool kept = d.known;
        if (!kept) {
            if (gethostname(d.host, sizeof d.host) != 0) {
                ccdlib_unix_err(CCDLIB_MSG_HOSTNAME, errno, "gethostname failed");
                return nullptr;
            }
            d.host[sizeof d.host - 1] = '\0';
            if (ccdlib_rpc_find(d.host, CCDD_PROG, CCDD_VERS, kCreateWaitMs, &d.addr, &d.len) !=
                0) {
                ccdlib_clnt_spcreateerr(CCDLIB_MSG_CLNTCREATE, CLNT_FAILURE, callname, "ccdd",
                                        d.host, "ticlts");
                return nullptr;
            }
            d.known = true;
        }
        // A kept address that fails is looked up again, once.
        bool again = kept && pass == 0;
        int fd = ccdlib_connect(reinterpret_cast<sockaddr *>(&d.addr), d.len, kCreateWaitMs);
        if (fd < 0) {
            d.known = false;
            if (again)
                continue;
            ccdlib_set_createerr(errno);
            ccdlib_clnt_spcreateerr(CCDLIB_MSG_CLNTCREATE, CLNT_FAILURE, callname, "ccdd", d.host,
                                    "ticlts");
            return nullptr;
        }
        // Only root or this user may speak for the node's CCD daemon.
        unsigned int owner = 0;
        int err = ccdlib_peer_uid(fd, &owner);
        if (err != 0 || (owner != 0 && owner != geteuid())) {
            close(fd);
            d.known = false;
            if (again)
                continue;
            if (err != 0)
                ccdlib_unix_err(CCDLIB_MSG_CLNTCREATE, err,
                                CLNT_FAILURE ": the daemon's user cannot be told", callname, "ccdd",
                                d.host, "ticlts");
            else
                ccdlib_err(CCDLIB_MSG_CLNTCREATE,
                           CLNT_FAILURE ": the daemon's connection belongs to user %u", callname,
                           "ccdd", d.host, "ticlts", owner);
            return nullptr;
        }
        CLIENT *clnt = ccdlib_vc_create(fd, CCDD_PROG, CCDD_VERS);
        if (clnt == nullptr) {
            ccdlib_set_createerr(ENOMEM);
            ccdlib_clnt_spcreateerr(CCDLIB_MSG_CLNTCREATE, CLNT_FAILURE, callname, "ccdd", d.host,
                                    "ticlts");
        }
        return clnt;
    }
}

extern "C" int ccd_libcall(ccd_handle *handle, int libcall, ccdd_trans_req *req,
                           ccdd_trans_res **reply) {
    const LibCall *call = nullptr;
    for (const LibCall &c : ccd_libname) {
        if (c.libcall == libcall)
            call = &c;
    }
    if (call == nullptr)
        return CCD_R_UNKNOWNCALL;
    callname = call->name;
    *reply = nullptr;
    // The kept connection while a handle is attached or being attached.
    bool idempotent = libcall == CCD_QUERY || libcall == CCD_ATTACH;
    Link link(idempotent && (kept.handles > 0 || libcall == CCD_ATTACH));

    req->clustname = handle->clustname;
    req->timeout = static_cast<unsigned int>(handle->timeout);
    req->flag = handle->flag;

    int pause = kPauseSeedMs;
    for (unsigned int tries = 0;; ++tries) {
        // The limit is tested before each attempt, so the pause after the
        // last allowed one is kept. A handle whose attempts was set to 0 by
        // hand still sends once.
        if (handle->attempts != ~0u && tries >= handle->attempts && tries > 0)
            return reply_code(*reply);
        int failed = CCD_R_FAILED;
        *reply = attempt(link, handle, call->proc, req, &failed);
        if (*reply == nullptr)
            return failed;  // an earlier answer, if any, was freed already
        int r = reply_code(*reply);
        if (r < 0 || r > CCD_R_MAX) {
            // Not a result code: nothing of this reply, nor of the stream it
            // came on, can be trusted.
            ccdlib_err(CCDLIB_MSG_BADREPLY,
                       "reply to '%s' for cluster '%s' carries %d, which is no result code",
                       callname, handle->clustname, r);
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_ccdd_trans_res),
                     reinterpret_cast<char *>(*reply));
            *reply = nullptr;
            link.drop_conn();
            return CCD_R_RPCERR;
        }
        if (!ccd_retry_error(r))
            return r;
        if (r == CCD_R_BADSTATE) {
            if (handle->wait_reconfig != 1)
                return r;
            int w = membership_wait(handle);
            if (w != CCD_R_SUCCEED)
                return w;
        }
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ccdd_trans_res), reinterpret_cast<char *>(*reply));
        pause = pause * 2 + 10;
        if (pause > kPauseMaxMs)
            pause = kPauseMaxMs;
        pause_ms(pause);
    }
}

extern "C" void ccdlib_count_handles(int change) {
    if (change > 0)
        ++kept.handles;
    else if (change < 0 && kept.handles > 0)
        --kept.handles;
    if (kept.handles == 0)
        drop(kept.conn);
}
