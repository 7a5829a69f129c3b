// Membership client: handles, the request exchange with its retry schedule,
// the request operations and the decoding of the cluster state.
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clustm.h"
#include "tli.h"

// Requests and replies are sent and received as raw structure bytes, so a changed field or
// different padding would alter the datagram itself. These checks stop the build instead.
static_assert(sizeof(cm_request) == CM_REQUEST_SIZE, "request layout");
static_assert(offsetof(cm_request, nodeid) == 12, "request layout");
static_assert(offsetof(cm_request, second_value) == 16, "request layout");
static_assert(sizeof(cm_reply) == CM_REPLY_SIZE, "reply layout");
static_assert(offsetof(cm_reply, nnodes) == 8 && offsetof(cm_reply, aux1) == 12 &&
                  offsetof(cm_reply, state) == 28 && offsetof(cm_reply, mask_b) == 36 &&
                  offsetof(cm_reply, mask_a) == 40 && offsetof(cm_reply, aux6) == 44,
              "reply layout");

namespace {

constexpr int kDefaultTimeoutMs = 15000;
constexpr int kDefaultRetryMs = 2000;
// A resend doubles the wait while it is below this value, so doubling ends at less than 20000 ms.
// A larger wait set through cm_control is kept as it is.
constexpr int kDoubleBelowMs = 10000;
// Room for the sender's address of a received datagram.
constexpr unsigned int kAddrArea = 64;

// Stores n in the calling thread's error cell and turns it into the 0 or -1 that the public
// functions return. CM_ENOERR is stored too, so a successful exchange clears an earlier error.
int set_error(int n) {
    *__cm_errno() = n;
    return n == CM_ENOERR ? 0 : -1;
}

// Microseconds of a monotonic clock; -1 when the clock fails. Waits end at
// microsecond precision, elapsed time is compared in whole milliseconds.
long long now_us() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The division drops the fraction: with a timeout of 15000 ms, 14999.9 ms elapsed still counts as
// 14999 and has not passed.
bool deadline_passed(const clustm_handle *h, long long start, long long now) {
    return (now - start) / 1000 >= h->timeout_ms;
}

// A status without a case of its own becomes CM_ECOMM, so an unexpected value from the daemon is
// never taken for success.
int status_number(int32_t status) {
    switch (status) {
        case CM_ST_DONE:
            return CM_ENOERR;
        case CM_ST_BADNODE:
            return CM_EBADNODE;
        case CM_ST_PERM:
            return CM_EPERM;
        case CM_ST_VERSION:
            return CM_EVERSION;
        default:
            return CM_ECOMM;
    }
}

// Why a wait for the reply ended.
enum class Wait { kReply, kResend, kDeadline, kFailure };

// Waits until wait_end for the reply to reqid from daemon. Stray datagrams, a
// cleared unit-data error and signals resume the same wait: nothing but its
// end leads to a resend, so no flood of datagrams can stretch the exchange.
Wait await_reply(const clustm_handle *h, const struct tli_netbuf *daemon, int32_t reqid,
                 long long start, long long wait_end, cm_reply *rep) {
    for (;;) {
        long long now = now_us();
        if (now < 0)
            return Wait::kFailure;
        // Rounds up to whole milliseconds: 1500 us left gives 2 ms, and 1 us gives 1 ms. Rounding
        // down would make poll return at once and spin through the last fraction of the wait.
        long long left = wait_end > now ? (wait_end - now + 999) / 1000 : 0;
        struct pollfd p = {h->endpoint, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0) {
            if (errno != EINTR)
                return Wait::kFailure;
            // A signal is the one event that checks the overall deadline before the current wait
            // has ended. Otherwise the loop polls again for what is left of the wait.
            now = now_us();
            if (now < 0)
                return Wait::kFailure;
            if (deadline_passed(h, start, now))
                return Wait::kDeadline;
            continue;
        }
        if (rc == 0) {
            now = now_us();
            if (now < 0)
                return Wait::kFailure;
            if (now < wait_end)
                continue;  // woken early: the wait is not over
            // The wait has run its full length, so the choice is between giving up and sending
            // again. The deadline is tested here and after a signal, so a running wait may go on
            // past the timeout.
            return deadline_passed(h, start, now) ? Wait::kDeadline : Wait::kResend;
        }
        // An invalid descriptor, or a wake-up that reports no event, would recur at once on every
        // poll, so it ends the exchange. Error and hang-up events go on to the receive call, which
        // reports the cause.
        if ((p.revents & POLLNVAL) != 0 || p.revents == 0)
            return Wait::kFailure;

        char from[kAddrArea];
        cm_reply got;
        struct t_unitdata ud = {};
        ud.addr = {sizeof from, 0, from};
        ud.udata = {sizeof got, 0, reinterpret_cast<char *>(&got)};
        int flags = 0;
        int r;
        // A signal during the receive does not lose the datagram, so the call is simply repeated.
        do {
            r = t_rcvudata(h->endpoint, &ud, &flags);
        } while (r < 0 && t_errno == TSYSERR && errno == EINTR);
        // A pending unit-data error makes receiving fail with TLOOK until t_rcvuderr has consumed
        // it. If it cannot be consumed, the exchange fails.
        if (r < 0) {
            if (t_errno == TLOOK && t_look(h->endpoint) == T_UDERR &&
                t_rcvuderr(h->endpoint, nullptr) == 0)
                continue;
            // Nothing there after all, or a sender whose address cannot be
            // the daemon's: the datagram is gone, the wait goes on.
            if (t_errno == TNODATA || t_errno == TBUFOVFLW)
                continue;
            return Wait::kFailure;
        }
        // A reply must be exactly one whole cm_reply, come from the daemon's address and carry
        // this request's id. The address lengths are compared before memcmp, which keeps it within
        // the bytes received; exchange has already checked that daemon->len fits the buffer.
        if (ud.udata.len != CM_REPLY_SIZE || (flags & T_MORE) != 0 || ud.addr.len != daemon->len ||
            memcmp(from, daemon->buf, daemon->len) != 0 || got.reqid != reqid)
            continue;
        *rep = got;
        return Wait::kReply;
    }
}

// Sends the request, waits, and sends it again with longer waits until a reply, a failure or the
// deadline. With the defaults it sends at 0, 2, 6 and 14 seconds; at 14 the timeout of 15 has not
// passed, so one more wait of 16 seconds runs and CM_ETIMEDOUT comes at about 30.
int exchange(cm_request *req, cm_reply *rep, clustm_handle *h, struct tli_netbuf *daemon) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return CM_ECOMM;
    long long start = now_us();
    if (start < 0)
        return CM_ECOMM;
    // The id is chosen once and kept through every resend, so a late reply to an earlier copy
    // still ends the exchange. The unsigned casts cut the seconds to 32 bits before they are
    // combined.
    req->reqid =
        static_cast<int32_t>(static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(tv.tv_usec));
    req->version = CM_PROTO_VERSION;
    if (daemon->len > kAddrArea)
        return CM_ECOMM;  // its replies could never be told from a stranger's

    int wait = h->retry_ms;
    for (;;) {
        struct t_unitdata ud = {};
        ud.addr = *daemon;
        ud.udata = {CM_REQUEST_SIZE, CM_REQUEST_SIZE, reinterpret_cast<char *>(req)};
        if (t_sndudata(h->endpoint, &ud) != 0)
            return CM_ECOMM;
        long long sent = now_us();
        if (sent < 0)
            return CM_ECOMM;
        // The wait is counted from just after the send. The long long factor matters because
        // retry_ms may be as large as INT_MAX, and its microseconds would overflow an int.
        switch (await_reply(h, daemon, req->reqid, start, sent + wait * 1000LL, rep)) {
            case Wait::kReply:
                return status_number(rep->status);
            case Wait::kDeadline:
                return CM_ETIMEDOUT;
            case Wait::kFailure:
                return CM_ECOMM;
            case Wait::kResend:
                if (wait < kDoubleBelowMs)
                    wait *= 2;
                break;
        }
    }
}

// A request of code cmd with every byte zero, padding included: the bytes
// a request does not use go on the wire as zero.
void new_request(cm_request &req, int32_t cmd) {
    memset(&req, 0, sizeof req);
    req.cmd = cmd;
}

// For operations that need just the outcome: the reply's status has already become cm_errno and
// the return value, so the reply itself is dropped.
int request(clustm_handle *h, cm_request &req) {
    cm_reply rep;
    return call_rpc(&req, &rep, h);
}

}  // namespace

extern "C" {

// Returns a handle with a bound endpoint and the default times, or nullptr with cm_errno set. The
// caller releases it with cm_freeclustmh.
clustm_handle *cm_getclustmbyname(const char *cluster) {
    if (cluster == nullptr) {
        set_error(CM_ECOMM);
        return nullptr;
    }
    size_t len = strlen(cluster);
    // The handle and its copy of the name share one block, the name right behind the structure. A
    // single free therefore releases both, and h->cluster must never be freed or replaced by
    // itself.
    char *block = static_cast<char *>(malloc(sizeof(clustm_handle) + len + 1));
    if (block == nullptr) {
        set_error(CM_ENOMEM);
        return nullptr;
    }
    auto *h = reinterpret_cast<clustm_handle *>(block);
    h->cluster = block + sizeof *h;
    memcpy(h->cluster, cluster, len + 1);
    // Marks the endpoint as not open, so that the cleanup below can tell whether there is anything
    // to close.
    h->endpoint = -1;
    h->netconf = tli_getnetconfigent(TLI_TICLTS);
    if (h->netconf != nullptr) {
        // Non-blocking, so that a wake-up without a datagram never blocks
        // an exchange past its deadline.
        h->endpoint = t_open(h->netconf->nc_device, O_RDWR | O_NONBLOCK, nullptr);
        if (h->endpoint >= 0 && t_bind(h->endpoint, nullptr, nullptr) == 0) {
            h->timeout_ms = kDefaultTimeoutMs;
            h->retry_ms = kDefaultRetryMs;
            return h;
        }
    }
    // Reached when the transport lookup, the open or the bind failed; after a failed bind the
    // endpoint is still open and has to be closed.
    if (h->endpoint >= 0)
        t_close(h->endpoint);
    tli_freenetconfigent(h->netconf);
    free(block);
    set_error(CM_ECOMM);
    return nullptr;
}

void cm_freeclustmh(clustm_handle *h) {
    if (h == nullptr)
        return;
    if (h->endpoint >= 0)
        t_close(h->endpoint);
    tli_freenetconfigent(h->netconf);
    free(h);
}

// Looks up the daemon's address from the cluster name for each call, runs the exchange and records
// the result in cm_errno. It fills in reqid and version itself, so callers set just the command
// and its values.
int call_rpc(cm_request *req, cm_reply *rep, clustm_handle *h) {
    if (req == nullptr || rep == nullptr || h == nullptr)
        return set_error(CM_EINVAL);
    char name[TLI_NAME_MAX + 2];
    int n = snprintf(name, sizeof name, "%s-%s", CM_ADDR_PREFIX, h->cluster);
    // snprintf returns the length it would have needed, so a result of sizeof name or more means
    // the name was cut. A cut name could belong to another cluster and is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof name)
        return set_error(CM_ECOMM);
    struct tli_netbuf *daemon = tli_name2addr(h->netconf, name);
    if (daemon == nullptr)
        return set_error(CM_ECOMM);
    int status = exchange(req, rep, h, daemon);
    tli_freeaddr(daemon);
    return set_error(status);
}

// The node number is not checked here; a daemon that rejects it answers CM_ST_BADNODE, which the
// caller sees as CM_EBADNODE.
int cm_stop_node(clustm_handle *h, int16_t nodeid) {
    cm_request req;
    new_request(req, CM_REQ_STOP_NODE);
    req.nodeid = nodeid;
    return request(h, req);
}

int cm_abort_node(clustm_handle *h, int16_t nodeid) {
    cm_request req;
    new_request(req, CM_REQ_ABORT_NODE);
    req.nodeid = nodeid;
    return request(h, req);
}

// Defines an operation that sends nothing but its command code; the remaining request fields stay
// zero.
#define CM_PLAIN_REQUEST(fn, code) \
    int fn(clustm_handle *h) {     \
        cm_request req;            \
        new_request(req, code);    \
        return request(h, req);    \
    }

CM_PLAIN_REQUEST(cm_stop_all, CM_REQ_STOP_ALL)
CM_PLAIN_REQUEST(cm_abort_all, CM_REQ_ABORT_ALL)
CM_PLAIN_REQUEST(cm_reconfigure, CM_REQ_RECONFIGURE)
CM_PLAIN_REQUEST(cm_abortpartition, CM_REQ_ABORTPARTITION)
CM_PLAIN_REQUEST(cm_continuepartition, CM_REQ_CONTINUEPARTITION)

int cm_connectivity_change(clustm_handle *h, int32_t first_value, int32_t second_value) {
    cm_request req;
    new_request(req, CM_REQ_CONNECTIVITY_CHANGE);
    req.first_value = first_value;
    req.second_value = second_value;
    return request(h, req);
}

// Reduces the daemon's state to a number from 0 to 9, using its low byte alone. The values 8 and
// 9, and one way to 7, depend on aux3 and aux4 as well.
int cm_convstate(int32_t daemon_state, int32_t aux3, int32_t aux4) {
    int raw = daemon_state & 0xff;
    int s;
    if (raw == 0)
        s = 0;
    else if (raw == 1 || (raw >= 9 && raw <= 19))
        s = 1;
    else if (raw == 4 || raw == 6 || raw == 8)
        s = 2;
    else if (raw == 2)
        s = 3;
    else if (raw == 3)
        s = 4;
    else if (raw == 5)
        s = 5;
    else if (raw == 7)
        s = 6;
    else if (raw == 20)
        s = 7;
    else
        s = 8;
    // These two tests refine unlisted bytes only. Byte 21 starts as 8: with aux3 3 and aux4 5 it
    // becomes 9, with aux4 0 it becomes 7, and with aux4 2 it stays 8. The first test wins,
    // because it changes s before the second looks at it.
    if (s == 8 && aux4 > aux3)
        s = 9;
    if (s == 8 && aux4 == 0)
        s = 7;
    return s;
}

// On success st owns two node sets that the caller releases with cm_freestate. Sets left from an
// earlier call are not freed here, so release them before using st again.
int cm_getstate(clustm_handle *h, cm_state *st) {
    if (st == nullptr)
        return set_error(CM_EINVAL);
    // Cleared before anything can fail, so cm_freestate may be called on st after a failed request
    // too.
    st->set_a = nullptr;
    st->set_b = nullptr;
    cm_request req;
    new_request(req, CM_REQ_GETSTATE);
    cm_reply rep;
    if (call_rpc(&req, &rep, h) != 0)
        return -1;
    st->nnodes = rep.nnodes;
    st->aux16 = rep.aux16;
    st->aux1 = rep.aux1;
    st->aux2 = rep.aux2;
    st->aux3 = rep.aux3;
    st->aux4 = rep.aux4;
    st->set_a = static_cast<uint32_t *>(calloc(CM_NODESET_WORDS, sizeof(uint32_t)));
    st->set_b = static_cast<uint32_t *>(calloc(CM_NODESET_WORDS, sizeof(uint32_t)));
    if (st->set_a == nullptr || st->set_b == nullptr) {
        // One of the two allocations may have succeeded; cm_freestate releases it and clears both
        // pointers.
        cm_freestate(st);
        return set_error(CM_ENOMEM);
    }
    // The masks carry node numbers 0 to 31 only.
    int covered = rep.nnodes < 32 ? rep.nnodes : 32;
    for (int i = 0; i < covered; ++i) {
        if ((rep.mask_a >> i) & 1u)
            st->set_a[i / 32] |= 1u << (i % 32);
        if ((rep.mask_b >> i) & 1u)
            st->set_b[i / 32] |= 1u << (i % 32);
    }
    st->aux5 = rep.aux5;
    st->state = cm_convstate(rep.state, rep.aux3, rep.aux4);
    st->aux6 = rep.aux6;
    return 0;
}

void cm_freestate(cm_state *st) {
    if (st == nullptr)
        return;
    free(st->set_b);
    st->set_b = nullptr;
    free(st->set_a);
    st->set_a = nullptr;
}

// A missing set or a node out of range counts as not a member. Node 37, for example, is bit 5 of
// word 1.
int __clustm_ns_test(const uint32_t *set, int node) {
    if (set == nullptr || node < 0 || node >= CM_NODESET_MAX)
        return 0;
    return (set[node / 32] >> (node % 32)) & 1u;
}

// The set operations take the number itself in the pointer argument, while the get operations take
// the address of an int to fill. Success leaves cm_errno as it was.
int cm_control(clustm_handle *h, int op, void *value) {
    if (h == nullptr)
        return set_error(CM_EINVAL);
    intptr_t v = reinterpret_cast<intptr_t>(value);
    switch (op) {
        case CM_SET_TIMEOUT:
            if (v < 0 || v > INT_MAX)
                return set_error(CM_EINVAL);
            h->timeout_ms = static_cast<int>(v);
            return 0;
        case CM_SET_RETRY:
            // Zero is refused because doubling it gives zero again, and the exchange would resend
            // without a pause until its deadline.
            if (v < 1 || v > INT_MAX)
                return set_error(CM_EINVAL);
            h->retry_ms = static_cast<int>(v);
            return 0;
        case CM_GET_TIMEOUT:
        case CM_GET_RETRY:
            if (value == nullptr)
                return set_error(CM_EINVAL);
            *static_cast<int *>(value) = op == CM_GET_TIMEOUT ? h->timeout_ms : h->retry_ms;
            return 0;
        default:
            return set_error(CM_EINVAL);
    }
}

}  // extern "C"
