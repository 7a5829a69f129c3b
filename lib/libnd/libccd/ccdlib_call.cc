// CCD client library: the call transport. One request to this host's CCD
// daemon on a fresh RPC client, repeated with growing pauses while the daemon
// answers a retryable code, with the membership wait for answer 54.
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ccdlib_error.h"
#include "ccdlibu.h"
#include "clustm.h"

namespace {

using Stub = ccdd_trans_res *(*)(ccdd_trans_req *, CLIENT *);

struct LibCall {
    int libcall;
    const char *name;
    Stub stub;
};

constexpr LibCall ccd_libname[] = {
    {CCD_FORMAT, "CCD_FORMAT", ccdd_format_1},
    {CCD_ADD_UNIQUE, "CCD_ADD_UNIQUE", ccdd_add_unique_1},
    {CCD_QUERY, "CCD_QUERY", ccdd_query_1},
    {CCD_RMFORMAT, "CCD_RMFORMAT", ccdd_rmformat_1},
    {CCD_REMOVE, "CCD_REMOVE", ccdd_remove_1},
    {CCD_ATTACH, "CCD_ATTACH", ccdd_attach_1},
    {CCD_RESTORELIB, "CCD_RESTORELIB", ccdd_restorelib_1},
};

constexpr int kPauseSeedMs = 100;
constexpr int kPauseMaxMs = 2000;
constexpr int kMembershipPollMs = 2000;
constexpr int kRpcExtraSeconds = 5;
constexpr size_t kHostNameSize = 1024;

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

struct RpcClient {
    CLIENT *clnt;
    ~RpcClient() {
        if (clnt != nullptr)
            clnt_destroy(clnt);
    }
};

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
    char host[kHostNameSize];
    if (gethostname(host, sizeof host) != 0) {
        ccdlib_unix_err(CCDLIB_MSG_HOSTNAME, errno, "gethostname failed");
        return nullptr;
    }
    host[sizeof host - 1] = '\0';
    CLIENT *clnt = clnt_create(host, CCDD_PROG, CCDD_VERS, "circuit_v");
    if (clnt == nullptr) {
        ccdlib_clnt_spcreateerr(CCDLIB_MSG_CLNTCREATE, CLNT_FAILURE, callname, "ccdd", host,
                                "ticlts");
        return nullptr;
    }
    // Only root or this user may speak for the node's CCD daemon.
    int fd = -1;
    unsigned int owner = 0;
    int err = clnt_control(clnt, CLGET_FD, reinterpret_cast<char *>(&fd)) ? 0 : EBADF;
    if (err == 0)
        err = ccdlib_peer_uid(fd, &owner);
    if (err == 0 && (owner == 0 || owner == geteuid()))
        return clnt;
    if (err != 0)
        ccdlib_unix_err(CCDLIB_MSG_CLNTCREATE, err,
                        CLNT_FAILURE ": the daemon's user cannot be told", callname, "ccdd", host,
                        "ticlts");
    else
        ccdlib_err(CCDLIB_MSG_CLNTCREATE,
                   CLNT_FAILURE ": the daemon's connection belongs to user %u", callname, "ccdd",
                   host, "ticlts", owner);
    clnt_destroy(clnt);
    return nullptr;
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

    RpcClient rpc{ccdlib_clnt_create()};
    if (rpc.clnt == nullptr)
        return CCD_R_FAILED;
    // In time_t: a time-out near INT_MAX plus 5 must not overflow an int.
    struct timeval total = {static_cast<time_t>(handle->timeout) + kRpcExtraSeconds, 0};
    clnt_control(rpc.clnt, CLSET_TIMEOUT, reinterpret_cast<char *>(&total));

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
        if (ccdlib_set_reqid(&req->req_id) != 0) {
            *reply = nullptr;  // an earlier answer, if any, was freed already
            return CCD_R_FAILED;
        }
        *reply = call->stub(req, rpc.clnt);
        if (*reply == nullptr) {
            ccdlib_clnt_sperr(CCDLIB_MSG_CLNTCALL, rpc.clnt,
                              "request for '%s' for cluster '%s' failed", callname,
                              handle->clustname);
            return CCD_R_RPCERR;
        }
        int r = reply_code(*reply);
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
