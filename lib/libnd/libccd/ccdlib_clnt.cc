// RPC clients over sockets of our own: record marking through the XDR
// library's record streams, fed by reads and writes that wait only for what
// is left of the call's time-out.
#include "ccdlib_clnt.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpcb_prot.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr u_int kSendSize = 16384;
constexpr u_int kRecvSize = 65536;
constexpr unsigned short kRpcbindPort = 111;
constexpr u_int kMaxUaddr = 128;  // "h1.h2.h3.h4.p1.p2" or an IPv6 form

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

long long tv_ms(const struct timeval &tv) {
    if (tv.tv_sec < 0 || tv.tv_usec < 0)
        return 0;
    if (tv.tv_sec > LLONG_MAX / 2000)
        return LLONG_MAX / 2;
    return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

// Milliseconds left until deadline, for poll: at most INT_MAX.
int left_ms(long long deadline) {
    long long left = deadline - now_ms();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0 time
// out, -1 with errno.
int wait_fd(int fd, short events, long long deadline) {
    for (;;) {
        int left = left_ms(deadline);
        if (left == 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, left);
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

struct Vc {
    int fd;
    rpcprog_t prog;
    rpcvers_t vers;
    u_int32_t xid;
    struct timeval wait;
    bool wait_set;
    bool broken;   // a send or receive failed: the stream is out of step
    bool sent;     // a request went out: its reply cannot be there yet
    bool heard;    // a byte came back during the call in progress
    bool keep_fd;  // CLSET_FD_NCLOSE: clnt_destroy leaves fd open
    long long deadline;
    struct rpc_err err;
    XDR xdrs;
    char verf[MAX_AUTH_BYTES];
    struct sockaddr_storage server;
    socklen_t server_len;
};

Vc *vc_of(CLIENT *c) {
    return static_cast<Vc *>(c->cl_private);
}

// The record stream's reader: what the socket has, waiting no longer than
// the call's deadline.
int vc_read(void *handle, void *buf, int len) {
    Vc *vc = static_cast<Vc *>(handle);
    for (;;) {
        if (vc->sent) {  // wait first: a read now would only find nothing
            vc->sent = false;
            int w = wait_fd(vc->fd, POLLIN, vc->deadline);
            if (w <= 0) {
                vc->err.re_status = w == 0 ? RPC_TIMEDOUT : RPC_CANTRECV;
                vc->err.re_errno = w == 0 ? 0 : errno;
                return -1;
            }
        }
        ssize_t n = recv(vc->fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n > 0) {
            vc->heard = true;
            return static_cast<int>(n);
        }
        if (n == 0) {
            vc->err.re_status = RPC_CANTRECV;
            vc->err.re_errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            vc->err.re_status = RPC_CANTRECV;
            vc->err.re_errno = errno;
            return -1;
        }
        int w = wait_fd(vc->fd, POLLIN, vc->deadline);
        if (w <= 0) {
            vc->err.re_status = w == 0 ? RPC_TIMEDOUT : RPC_CANTRECV;
            vc->err.re_errno = w == 0 ? 0 : errno;
            return -1;
        }
    }
}

int vc_write(void *handle, void *buf, int len) {
    Vc *vc = static_cast<Vc *>(handle);
    const char *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < len) {
        ssize_t n =
            send(vc->fd, p + done, static_cast<size_t>(len - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            vc->err.re_status = RPC_CANTSEND;
            vc->err.re_errno = errno;
            return -1;
        }
        int w = wait_fd(vc->fd, POLLOUT, vc->deadline);
        if (w <= 0) {
            vc->err.re_status = w == 0 ? RPC_TIMEDOUT : RPC_CANTSEND;
            vc->err.re_errno = w == 0 ? 0 : errno;
            return -1;
        }
    }
    return len;
}

// The results of a reply header, read separately once its identifier is known.
bool_t xdr_nothing(XDR *, void *) {
    return TRUE;
}

// A transport failure of the readers or writers, else the given status.
enum clnt_stat fail(Vc *vc, enum clnt_stat otherwise) {
    if (vc->err.re_status == RPC_SUCCESS) {
        vc->err.re_status = otherwise;
        vc->err.re_errno = 0;
    } else {
        vc->broken = true;
    }
    return vc->err.re_status;
}

enum clnt_stat vc_call(CLIENT *c, rpcproc_t proc, xdrproc_t xargs, void *argsp, xdrproc_t xres,
                       void *resp, struct timeval timeout) {
    Vc *vc = vc_of(c);
    if (vc->broken)
        return vc->err.re_status;
    vc->err = {};
    vc->heard = false;
    vc->deadline = now_ms() + tv_ms(vc->wait_set ? vc->wait : timeout);
    XDR *x = &vc->xdrs;

    struct rpc_msg call = {};
    call.rm_xid = ++vc->xid;
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = vc->prog;
    call.rm_call.cb_vers = vc->vers;
    call.rm_call.cb_proc = proc;
    call.rm_call.cb_cred = _null_auth;
    call.rm_call.cb_verf = _null_auth;
    x->x_op = XDR_ENCODE;
    if (!xdr_callmsg(x, &call) || !ccdlib_xdr_apply(xargs, x, argsp)) {
        // Part of a record may be buffered or sent already: the stream
        // cannot carry another.
        fail(vc, RPC_CANTENCODEARGS);
        vc->broken = true;
        return vc->err.re_status;
    }
    if (!xdrrec_endofrecord(x, TRUE))
        return fail(vc, RPC_CANTSEND);
    vc->sent = true;

    x->x_op = XDR_DECODE;
    for (;;) {
        if (!xdrrec_skiprecord(x))
            return fail(vc, RPC_CANTRECV);
        struct rpc_msg reply = {};
        reply.acpted_rply.ar_verf.oa_base = vc->verf;  // decoded in place, never allocated
        reply.acpted_rply.ar_results.where = nullptr;
        reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_nothing);
        if (!xdr_replymsg(x, &reply)) {
            // A record that is no reply at all: the stream is out of step.
            fail(vc, RPC_CANTDECODERES);
            vc->broken = true;
            return vc->err.re_status;
        }
        if (reply.rm_xid != call.rm_xid)
            continue;  // the answer to an earlier call that timed out
        _seterr_reply(&reply, &vc->err);
        if (vc->err.re_status != RPC_SUCCESS)
            return vc->err.re_status;
        if (!ccdlib_xdr_apply(xres, x, resp)) {
            fail(vc, RPC_CANTDECODERES);
            vc->broken = true;
            return vc->err.re_status;
        }
        return RPC_SUCCESS;
    }
}

void vc_abort(CLIENT *) {}

void vc_geterr(CLIENT *c, struct rpc_err *err) {
    *err = vc_of(c)->err;
}

bool_t vc_freeres(CLIENT *, xdrproc_t xres, void *resp) {
    xdr_free(xres, static_cast<char *>(resp));
    return TRUE;
}

void vc_destroy(CLIENT *c) {
    Vc *vc = vc_of(c);
    xdr_destroy(&vc->xdrs);
    if (!vc->keep_fd)
        close(vc->fd);
    delete vc;
    delete c;
}

bool_t vc_control(CLIENT *c, u_int request, void *info) {
    Vc *vc = vc_of(c);
    switch (request) {
        case CLSET_TIMEOUT: {
            const auto *tv = static_cast<const struct timeval *>(info);
            if (tv->tv_sec < 0 || tv->tv_usec < 0)
                return FALSE;
            vc->wait = *tv;
            vc->wait_set = true;
            return TRUE;
        }
        case CLGET_TIMEOUT:
            *static_cast<struct timeval *>(info) = vc->wait;
            return TRUE;
        case CLGET_FD:
            *static_cast<int *>(info) = vc->fd;
            return TRUE;
        case CLSET_FD_CLOSE:
            vc->keep_fd = false;
            return TRUE;
        case CLSET_FD_NCLOSE:
            vc->keep_fd = true;
            return TRUE;
        case CLGET_XID:
            *static_cast<u_int32_t *>(info) = vc->xid;
            return TRUE;
        case CLSET_XID:
            // The next call's identifier is the one given.
            vc->xid = *static_cast<const u_int32_t *>(info) - 1;
            return TRUE;
        case CLGET_SERVER_ADDR: {
            auto *nb = static_cast<struct netbuf *>(info);
            vc->server_len = sizeof vc->server;
            if (getpeername(vc->fd, reinterpret_cast<sockaddr *>(&vc->server), &vc->server_len) !=
                0)
                return FALSE;
            nb->buf = &vc->server;
            nb->len = nb->maxlen = vc->server_len;
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// A string of at most max bytes, for the result of a look-up.
struct BoundedText {
    char *text;
    u_int max;
};

bool_t xdr_bounded_text(XDR *x, BoundedText *t) {
    return xdr_string(x, &t->text, t->max);
}

// The port in a universal address: its last two dot-separated numbers.
bool uaddr_port(const char *uaddr, unsigned short *port) {
    const char *lo = strrchr(uaddr, '.');
    if (lo == nullptr || lo == uaddr)
        return false;
    const char *hi = lo - 1;
    while (hi > uaddr && *hi != '.')
        --hi;
    if (*hi != '.')
        return false;
    unsigned int p[2];
    const char *parts[2] = {hi + 1, lo + 1};
    for (int i = 0; i < 2; ++i) {
        char *end = nullptr;
        if (parts[i][0] < '0' || parts[i][0] > '9')
            return false;
        unsigned long v = strtoul(parts[i], &end, 10);
        if (v > 255 || (i == 0 ? *end != '.' : *end != '\0'))
            return false;
        p[i] = static_cast<unsigned int>(v);
    }
    *port = static_cast<unsigned short>(p[0] << 8 | p[1]);
    return true;
}

void set_port(struct sockaddr_storage *ss, unsigned short port) {
    if (ss->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(ss)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(ss)->sin_port = htons(port);
}

// Asks the rpcbind at addr for the port of prog/vers on netid: RPC_SUCCESS
// with *port (0: not registered), or the failure with *err.
enum clnt_stat rpcb_port(const struct sockaddr_storage &addr, socklen_t len, rpcprog_t prog,
                         rpcvers_t vers, const char *netid, int wait_ms, unsigned short *port,
                         struct rpc_err *err) {
    struct sockaddr_storage at = addr;
    set_port(&at, kRpcbindPort);
    *err = {};
    int fd = ccdlib_connect(reinterpret_cast<struct sockaddr *>(&at), len, wait_ms);
    if (fd < 0) {
        err->re_status = RPC_CANTSEND;
        err->re_errno = errno;
        return err->re_status;
    }
    CLIENT *c = ccdlib_vc_create(fd, RPCBPROG, RPCBVERS);
    if (c == nullptr) {
        err->re_status = RPC_SYSTEMERROR;
        err->re_errno = ENOMEM;
        return err->re_status;
    }
    struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    char empty[] = "";
    rpcb parms = {prog, vers, const_cast<char *>(netid), empty, empty};
    BoundedText uaddr = {nullptr, kMaxUaddr};
    enum clnt_stat s =
        clnt_call(c, RPCBPROC_GETADDR, reinterpret_cast<xdrproc_t>(xdr_rpcb),
                  reinterpret_cast<char *>(&parms), reinterpret_cast<xdrproc_t>(xdr_bounded_text),
                  reinterpret_cast<char *>(&uaddr), tv);
    if (s == RPC_SUCCESS) {
        *port = 0;
        if (uaddr.text != nullptr && uaddr.text[0] != '\0' && !uaddr_port(uaddr.text, port)) {
            s = RPC_N2AXLATEFAILURE;
            err->re_status = s;
        }
    } else {
        clnt_geterr(c, err);
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_bounded_text), reinterpret_cast<char *>(&uaddr));
    clnt_destroy(c);
    return s;
}

CLIENT::clnt_ops vc_ops = {vc_call, vc_abort, vc_geterr, vc_freeres, vc_destroy, vc_control};

}  // namespace

extern "C" CLIENT *ccdlib_vc_create(int fd, rpcprog_t prog, rpcvers_t vers) {
    auto *c = new (std::nothrow) CLIENT{};
    auto *vc = new (std::nothrow) Vc{};
    if (c == nullptr || vc == nullptr) {
        delete c;
        delete vc;
        close(fd);
        return nullptr;
    }
    vc->fd = fd;
    vc->prog = prog;
    vc->vers = vers;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // One connection per client: the identifiers need only differ within it.
    vc->xid = static_cast<u_int32_t>(ts.tv_nsec) ^ static_cast<u_int32_t>(ts.tv_sec);
    vc->wait = {25, 0};
    xdrrec_create(&vc->xdrs, kSendSize, kRecvSize, vc, vc_read, vc_write);
    if (vc->xdrs.x_private == nullptr) {  // its buffers could not be had
        delete c;
        delete vc;
        close(fd);
        return nullptr;
    }
    c->cl_ops = &vc_ops;
    c->cl_private = vc;
    c->cl_netid = const_cast<char *>("tcp");
    c->cl_tp = const_cast<char *>("");
    return c;
}

extern "C" int ccdlib_unanswered(CLIENT *c) {
    const Vc *vc = vc_of(c);
    return !vc->heard && (vc->err.re_status == RPC_CANTSEND || vc->err.re_status == RPC_CANTRECV);
}

extern "C" int ccdlib_connect(const struct sockaddr *addr, socklen_t len, int wait_ms) {
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (fd <= STDERR_FILENO) {
        // A program started with its standard descriptors closed would read
        // the daemon's bytes as its input, or write its messages into the
        // stream, for as long as the connection is kept.
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int err = errno;
        close(fd);
        if (high < 0) {
            errno = err;
            return -1;
        }
        fd = high;
    }
    if (connect(fd, addr, len) == 0)
        return fd;
    int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
        long long deadline = now_ms() + wait_ms;
        err = ETIMEDOUT;
        for (int left; (left = left_ms(deadline)) > 0;) {
            struct pollfd p = {fd, POLLOUT, 0};
            int n = poll(&p, 1, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0)
                continue;
            if (!(p.revents & (POLLERR | POLLHUP)))
                return fd;  // connected
            socklen_t el = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err == 0)
                err = ECONNREFUSED;
            break;
        }
    }
    close(fd);
    errno = err;
    return -1;
}

extern "C" void ccdlib_set_createerr(int err) {
    rpc_createerr.cf_stat = RPC_SYSTEMERROR;
    rpc_createerr.cf_error = {};
    rpc_createerr.cf_error.re_errno = err;
}

extern "C" int ccdlib_rpc_find(const char *host, rpcprog_t prog, rpcvers_t vers, int wait_ms,
                               struct sockaddr_storage *out, socklen_t *out_len) {
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) {
        rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
        rpc_createerr.cf_error = {};
        return -1;
    }
    enum clnt_stat why = RPC_UNKNOWNHOST;
    struct rpc_err last = {};
    bool found = false;
    constexpr int kFamilies[] = {AF_INET, AF_INET6};
    for (int family : kFamilies) {
        for (struct addrinfo *a = res; a != nullptr && !found; a = a->ai_next) {
            if (a->ai_family != family || a->ai_addrlen > sizeof *out)
                continue;
            struct sockaddr_storage ss = {};
            memcpy(&ss, a->ai_addr, a->ai_addrlen);
            unsigned short port = 0;
            struct rpc_err err;
            enum clnt_stat s = rpcb_port(ss, a->ai_addrlen, prog, vers,
                                         family == AF_INET6 ? "tcp6" : "tcp", wait_ms, &port, &err);
            if (s == RPC_SUCCESS && port != 0) {
                set_port(&ss, port);
                *out = ss;
                *out_len = a->ai_addrlen;
                found = true;
            } else if (s == RPC_SUCCESS) {
                why = RPC_PROGNOTREGISTERED;
            } else if (why != RPC_PROGNOTREGISTERED) {
                why = RPC_RPCBFAILURE;
                last = err;
            }
        }
    }
    freeaddrinfo(res);
    if (found)
        return 0;
    rpc_createerr.cf_stat = why;
    rpc_createerr.cf_error = last;
    return -1;
}
