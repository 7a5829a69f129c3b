// A CCD daemon for one node, for tests and demos: serves the CCD daemon's RPC
// program from CCD files through the file engine, records every request, and
// misbehaves on request.
//
// Usage: ccdd [--root DIR] --ccd NAME=FILE [--ccd NAME=FILE]... [--record FILE]
//             [--script FILE]
//
// --root DIR     the root of the fixed paths (update lock, result files)
// --ccd NAME=FILE  serve cluster NAME from the CCD file FILE, which must exist
//                and verify
//
// Start-up: when an update lock was left behind (a stand-in killed in the
// middle of an update), runs the engine's recovery step on every CCD file
// first; opens every CCD file, then registers program 1049159 version 1
// with rpcbind for each connection-oriented transport (tcp, tcp6) on which it
// listens: only on the addresses this host's name resolves to, never on every
// address. A registration of the program that a live server holds (its
// address accepts a connection, or answers the null procedure on a
// datagram transport) makes it refuse to start; a stale one is cleared first.
// Once registered it prints one line "ready" on standard output. SIGTERM or
// SIGINT ends it: it unregisters and exits 0. Exit status 1: bad usage or a
// start-up failure; 2: the program is registered by another live server.
//
// Procedures served (library call in parentheses): 13 attach (10), 2 query
// (6), 1 format (4), 3 add_unique (5), 4 remove (8), 11 rmformat (7),
// 16 restorelib (17). Every change goes through the engine's update entry
// with the next generation number and the current date. Other procedures, and
// a request whose library call is not the procedure's, get 30. A cluster not
// served gets 53.
//
// --script FILE  one rule per line, '#' starts a comment:
//     PROC ACTION [ARG...] [first K]
//   PROC is a procedure number (1 to 16) or '*' for all; "first K" limits the
//   rule to the first K requests of the procedure since start-up (without it
//   the rule applies to every request). Actions:
//     code C         answer result code C (with the procedure's reply arm)
//     delay MS       wait MS milliseconds before answering (the daemon serves
//                    nothing else meanwhile)
//     close          close the connection without answering
//     overlen [N]    query: answer 0 with a length N (default 1) beyond the
//                    length the client offered, and as many data bytes
//                    (at most 10485759)
//     file NAME [LEN]  query: answer 0 with the result file NAME and the
//                    length LEN (default 10485760), whatever NAME holds
//   For each request: delay, then close, then code, then file or overlen;
//   otherwise normal service.
//
// --record FILE  written anew at start-up; one line per request received,
//   when it is received, before any delay:
//     t=USEC proc=P call=L cluster=S pid=N usec=N timeout=N flag=N ARG=VALUE...
//   USEC is microseconds since the epoch; ARG=VALUE are the decoded fields of
//   the request's arm in wire order (query: major_key col_entries col_names
//   len; format: major_key col_names idx sync; add_unique: major_key row
//   col_names; remove: major_key col_entries col_names; rmformat: major_key;
//   attach: clustname; restorelib: gennum major_key data). Texts are written
//   with every byte outside '!'..'~', and '\', as \xHH (the wildcard byte 11
//   as \x0b, restorelib's terminator as \x00).
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "cl_stdfds.h"
#include "cluster_paths.h"
#include "standin.h"
#include "standin_signals.h"

namespace {

constexpr rpcprog_t kProg = CCDD_PROG;
constexpr rpcvers_t kVers = CCDD_VERS;

constexpr int kExitUsage = 1;
constexpr int kExitTaken = 2;

void usage() {
    fprintf(stderr,
            "usage: ccdd [--root DIR] --ccd NAME=FILE [--ccd NAME=FILE]... [--record FILE] "
            "[--script FILE]\n");
}

// ---- rpcbind -------------------------------------------------------------------

// An XDR routine as the RPC calls take it (through void (*)(void), the one
// function type a cast may pass through without a warning).
template <typename F>
xdrproc_t xdrproc(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

// Whether a registered address has a live server behind it: a connection is
// accepted (connection-oriented transports) or the null procedure answers.
bool address_is_live(const rpcb &map) {
    struct netconfig *nconf = getnetconfigent(map.r_netid);
    if (nconf == nullptr)
        return false;
    bool live = false;
    struct netbuf *addr = uaddr2taddr(nconf, map.r_addr);
    if (addr != nullptr && nconf->nc_semantics != NC_TPI_CLTS) {
        const struct sockaddr *sa = static_cast<const struct sockaddr *>(addr->buf);
        int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            int r = connect(fd, sa, addr->len);
            if (r == 0) {
                live = true;
            } else if (errno == EINPROGRESS) {
                struct pollfd p = {fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                // No answer within the wait: something holds the address.
                if (poll(&p, 1, 2000) <= 0 ||
                    (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0))
                    live = true;
            }
            close(fd);
        }
    } else if (addr != nullptr) {
        CLIENT *clnt = clnt_tli_create(RPC_ANYFD, nconf, addr, kProg, kVers, 0, 0);
        if (clnt != nullptr) {
            struct timeval tv = {1, 0};
            live = clnt_call(clnt, NULLPROC, xdrproc(xdr_void), nullptr, xdrproc(xdr_void), nullptr,
                             tv) == RPC_SUCCESS;
            clnt_destroy(clnt);
        }
    }
    if (addr != nullptr) {
        free(addr->buf);
        free(addr);
    }
    freenetconfigent(nconf);
    return live;
}

// Refuses a registration of the program that a live server holds, and clears
// a stale one. kExitTaken, kExitUsage or 0.
int clear_registration(const char *host) {
    struct netconfig *tcp = getnetconfigent("tcp");
    if (tcp == nullptr) {
        fprintf(stderr, "ccdd: no tcp transport in the network configuration\n");
        return kExitUsage;
    }
    rpcblist *maps = rpcb_getmaps(tcp, host);
    freenetconfigent(tcp);
    bool stale = false;
    for (rpcblist *m = maps; m != nullptr; m = m->rpcb_next) {
        const rpcb &r = m->rpcb_map;
        if (r.r_prog != kProg || r.r_vers != kVers)
            continue;
        if (address_is_live(r)) {
            fprintf(stderr,
                    "ccdd: program %lu version %lu is registered by a live server at %s (%s, "
                    "owner %s): not starting\n",
                    static_cast<unsigned long>(kProg), static_cast<unsigned long>(kVers), r.r_addr,
                    r.r_netid, r.r_owner);
            xdr_free(xdrproc(xdr_rpcblist_ptr), reinterpret_cast<char *>(&maps));
            return kExitTaken;
        }
        stale = true;
    }
    xdr_free(xdrproc(xdr_rpcblist_ptr), reinterpret_cast<char *>(&maps));
    if (stale && !rpcb_unset(kProg, kVers, nullptr)) {
        fprintf(stderr, "ccdd: cannot clear the stale registration of program %lu version %lu\n",
                static_cast<unsigned long>(kProg), static_cast<unsigned long>(kVers));
        return kExitUsage;
    }
    return 0;
}

// One listening endpoint and whether it carries the rpcbind registration of
// its transport.
struct Endpoint {
    struct netconfig *nconf = nullptr;
    SVCXPRT *xprt = nullptr;
    bool registered = false;
};

void unregister(std::list<Endpoint> &eps) {
    for (Endpoint &e : eps) {
        if (e.registered)
            rpcb_unset(kProg, kVers, e.nconf);
        e.registered = false;
    }
}

void release(std::list<Endpoint> &eps) {
    for (Endpoint &e : eps) {
        if (e.xprt != nullptr)
            svc_destroy(e.xprt);
        if (e.nconf != nullptr)
            freenetconfigent(e.nconf);
    }
    eps.clear();
}

extern "C" void ccdd_prog_1(struct svc_req *rqstp, SVCXPRT *transp);

// Listens on every address host resolves to (one port per address family)
// and registers the first endpoint of each transport. 0, kExitUsage or
// kExitTaken (the registration was taken meanwhile).
int listen_and_register(const char *host, std::list<Endpoint> &eps) {
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int g = getaddrinfo(host, nullptr, &hints, &res);
    if (g != 0) {
        fprintf(stderr, "ccdd: this host's name '%s' does not resolve: %s\n", host,
                gai_strerror(g));
        return kExitUsage;
    }
    int rc = 0;
    unsigned short port[2] = {0, 0};  // chosen for inet, inet6
    std::vector<std::string> seen;
    for (struct addrinfo *a = res; a != nullptr && rc == 0; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        std::string key(reinterpret_cast<const char *>(a->ai_addr), a->ai_addrlen);
        bool dup = false;
        for (const std::string &s : seen)
            dup = dup || s == key;
        if (dup)
            continue;
        seen.push_back(key);
        bool v6 = a->ai_family == AF_INET6;
        Endpoint e;
        e.nconf = getnetconfigent(v6 ? "tcp6" : "tcp");
        if (e.nconf == nullptr)
            continue;
        struct sockaddr_storage ss = {};
        memcpy(&ss, a->ai_addr, a->ai_addrlen);
        unsigned short *p = v6 ? &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                               : &reinterpret_cast<sockaddr_in *>(&ss)->sin_port;
        *p = port[v6];
        int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (v6)
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), a->ai_addrlen) != 0 ||
            listen(fd, SOMAXCONN) != 0) {
            fprintf(stderr, "ccdd: cannot listen on an address of %s: %s\n", host, strerror(errno));
            if (fd >= 0)
                close(fd);
            freenetconfigent(e.nconf);
            rc = kExitUsage;
            break;
        }
        socklen_t len = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port[v6] = *p;
        e.xprt = svc_tli_create(fd, e.nconf, nullptr, 0, 0);
        if (e.xprt == nullptr) {
            fprintf(stderr, "ccdd: cannot create the RPC service on %s\n", e.nconf->nc_netid);
            close(fd);
            freenetconfigent(e.nconf);
            rc = kExitUsage;
            break;
        }
        bool first = true;
        for (const Endpoint &o : eps)
            first = first && strcmp(o.nconf->nc_netid, e.nconf->nc_netid) != 0;
        eps.push_back(e);
        Endpoint &in = eps.back();
        if (!svc_reg(in.xprt, kProg, kVers, ccdd_prog_1, first ? in.nconf : nullptr)) {
            fprintf(stderr,
                    "ccdd: program %lu version %lu on %s was registered by another server "
                    "meanwhile: not starting\n",
                    static_cast<unsigned long>(kProg), static_cast<unsigned long>(kVers),
                    in.nconf->nc_netid);
            rc = kExitTaken;
            break;
        }
        in.registered = first;
    }
    freeaddrinfo(res);
    if (rc == 0 && eps.empty()) {
        fprintf(stderr, "ccdd: this host's name '%s' has no inet or inet6 address\n", host);
        rc = kExitUsage;
    }
    return rc;
}

// A lock left by an update that died (a stand-in killed in the middle of
// one): before any file is opened, the recovery step runs on every CCD file
// served, under the lock, as after a failed update. The lock goes only when
// every file verifies; over one that does not it stays, for static readers
// to keep off, and that file stops the start.
void recover_after_crash(const std::list<standin::Cluster> &clusters) {
    if (ccdd_lock_state(nullptr) != CCDD_LOCK_STALE)
        return;
    ccdd_updlock lock;
    if (ccdd_lock_acquire(&lock) != CCD_R_SUCCEED)
        return;  // an update of another process, or a lock that cannot be used
    bool whole = true;
    for (const standin::Cluster &c : clusters) {
        int done = 0;
        int r = ccdd_recover_held(c.path.c_str(), &lock, &done);
        if (r != CCD_R_SUCCEED)
            whole = false;
        else if (done & CCDD_RECOVER_MOVED_BACK)
            fprintf(stderr, "ccdd: cluster %s: moved %s back after an interrupted update\n",
                    c.name.c_str(), c.path.c_str());
    }
    ccdd_lock_release(&lock, whole ? 1 : 0);
}

// Serves until SIGTERM or SIGINT, which stay blocked except while waiting.
void serve(const sigset_t &waiting) {
    std::vector<struct pollfd> fds;
    while (!standin_stop) {
        fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
        int n = ppoll(fds.data(), fds.size(), nullptr, &waiting);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "ccdd: poll: %s\n", strerror(errno));
            return;
        }
        if (n > 0)
            svc_getreq_poll(fds.data(), n);
    }
}

}  // namespace

// The procedures, as the generated dispatch routine calls them.
#define STANDIN_PROC(name, number)                                             \
    extern "C" ccdd_trans_res *name(ccdd_trans_req *req, struct svc_req *rq) { \
        return standin::serve_request(number, req, rq);                        \
    }
STANDIN_PROC(ccdd_format_1_svc, 1)
STANDIN_PROC(ccdd_query_1_svc, 2)
STANDIN_PROC(ccdd_add_unique_1_svc, 3)
STANDIN_PROC(ccdd_remove_1_svc, 4)
STANDIN_PROC(ccdd_checkpoint_1_svc, 5)
STANDIN_PROC(ccdd_restore_1_svc, 6)
STANDIN_PROC(ccdd_integrity_1_svc, 7)
STANDIN_PROC(ccdd_step1_1_svc, 8)
STANDIN_PROC(ccdd_return_1_svc, 9)
STANDIN_PROC(ccdd_stop_1_svc, 10)
STANDIN_PROC(ccdd_rmformat_1_svc, 11)
STANDIN_PROC(ccdd_start_1_svc, 12)
STANDIN_PROC(ccdd_attach_1_svc, 13)
STANDIN_PROC(ccdd_quorum_1_svc, 14)
STANDIN_PROC(ccdd_rereadinit_1_svc, 15)
STANDIN_PROC(ccdd_restorelib_1_svc, 16)

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return kExitUsage;
    std::list<standin::Cluster> clusters;
    std::string record, script_path;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            usage();
            return kExitUsage;
        }
        std::string val = argv[++i];
        if (opt == "--root") {
            if (cl_set_root(val.c_str()) != 0) {
                fprintf(stderr, "ccdd: root too long\n");
                return kExitUsage;
            }
        } else if (opt == "--ccd") {
            size_t eq = val.find('=');
            if (eq == 0 || eq == std::string::npos || eq + 1 == val.size()) {
                usage();
                return kExitUsage;
            }
            std::string name = val.substr(0, eq);
            for (const standin::Cluster &c : clusters) {
                if (c.name == name) {
                    fprintf(stderr, "ccdd: cluster %s given twice\n", name.c_str());
                    return kExitUsage;
                }
            }
            clusters.emplace_back();
            clusters.back().name = name;
            clusters.back().path = val.substr(eq + 1);
        } else if (opt == "--record") {
            record = val;
        } else if (opt == "--script") {
            script_path = val;
        } else {
            usage();
            return kExitUsage;
        }
    }
    if (clusters.empty()) {
        usage();
        return kExitUsage;
    }
    std::string error;
    standin::Script script;
    if ((!script_path.empty() && !standin::load_script(script_path, &script, &error)) ||
        (!record.empty() && !standin::open_record(record, &error))) {
        fprintf(stderr, "ccdd: %s\n", error.c_str());
        return kExitUsage;
    }
    recover_after_crash(clusters);
    std::vector<standin::Cluster *> served;
    for (standin::Cluster &c : clusters) {
        int r = standin::open_cluster(&c);
        if (r != CCD_R_SUCCEED) {
            fprintf(stderr, "ccdd: cluster %s: cannot open the CCD file %s (result %d)\n",
                    c.name.c_str(), c.path.c_str(), r);
            return kExitUsage;
        }
        served.push_back(&c);
    }
    standin::serve_init(served, std::move(script));

    const sigset_t waiting = standin_stop_signals();

    char host[1024] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        fprintf(stderr, "ccdd: gethostname: %s\n", strerror(errno));
        return kExitUsage;
    }
    // Connections read without blocking: a client that stops in the middle
    // of a request holds up no other.
    int maxrec = 256 << 20;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec);
    int rc = clear_registration(host);
    std::list<Endpoint> eps;
    if (rc == 0)
        rc = listen_and_register(host, eps);
    if (rc == 0) {
        printf("ready\n");
        fflush(stdout);
        serve(waiting);
    }
    unregister(eps);
    release(eps);
    standin::serve_release();
    for (standin::Cluster &c : clusters) {
        ccdclose(&c.db);
        ccdd_free_synclist(&c.db);
    }
    return rc;
}
