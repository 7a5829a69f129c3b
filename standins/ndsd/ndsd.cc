// A shared-disk daemon for tests and demos: serves program 100251 version 1
// for the nodes of a cluster on one machine, tells the nodes apart by the
// local address each request reached, records every request and answers as
// it is told.
//
// Usage: ndsd [--node NAME]... [--root DIR] [--record FILE] [--script FILE]
//             [--answer RULE]...
//
// --node NAME    a node served (default 127.0.0.1): NAME is resolved, and the
//                daemon listens on each of its addresses, for every transport
//                of the "netpath" selection that has an address of its family.
//                Name each node by an address of its own (127.0.0.2, ...).
//                rpcbind answers an address lookup with the loopback address
//                the lookup came from, so a node's address must be assigned to
//                the loopback interface (it is then the source of every
//                connection to it); an address of 127/8 that is reachable but
//                not assigned is answered as 127.0.0.1.
// --answer RULE  "NODE PROC [status=N] [errno=N] [aux=N] [delay=MS] [drop]
//                [text=TEXT]": how to answer PROC (slink, unlink, touch,
//                disable, enable, resync, or 1..6) at NODE (a name as given
//                to --node); '*' matches any. Every rule that matches applies
//                in order, each setting only what it names; text takes the
//                rest of the rule. drop sends no answer at all.
// --root DIR     without a rule: unlink removes DIR/NODE/PATH (answering
//                status 1 with errno 2 when it is missing) and touch creates it;
//                a path holding a ".." component is refused with errno 22.
// --record FILE  one line per request received, written at once:
//                "node=NAME proc=N name=PROC pid=P usec=U spare=S minor=M
//                path=PATH args=HEX"; PATH with bytes outside '!'..'~' and '%'
//                written as %XX; HEX the argument's bytes as they came on the
//                wire (over a connection: as decoded and encoded again).
// --script FILE  more options, one per line without the leading "--"
//                ("answer * enable status=1"); '#' starts a comment.
//
// Defaults: status 0, errno 0, aux 0; slink answers the text "PATH@NODE".
// Prints "ready" on standard output once registered with rpcbind. Exit
// status: 0 after SIGTERM or SIGINT (the registration is removed), 1 bad usage
// or transport failure, 2 when a live daemon holds the registration (a stale
// one is cleared).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cl_stdfds.h"
#include "ndsd.h"
#include "standin_script.h"
#include "standin_signals.h"

namespace {

const char *const kProcNames[] = {"null",    "slink",  "unlink", "touch",
                                  "disable", "enable", "resync"};
constexpr int kProcs = 7;

struct Rule {
    std::string node;  // "*" for any
    int proc = -1;     // -1 for any
    bool has_status = false, has_errno = false, has_aux = false, has_delay = false;
    bool has_text = false, drop = false;
    int status = 0, err = 0, aux = 0;
    long delay_ms = 0;
    std::string text;
};

struct Node {
    std::string name;
    struct sockaddr_storage addr;
    socklen_t len;
};

struct Config {
    std::vector<std::string> nodes;
    std::string root;
    std::string record;
    std::vector<Rule> rules;
};

Config g_cfg;
std::vector<Node> g_nodes;
int g_record = -1;
std::map<int, std::string> g_raw;  // datagram sockets: the datagram being served
std::vector<int> g_dgram_fds;
bool number(const std::string &text, long &out) {
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    out = strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

int proc_number(const std::string &s) {
    if (s == "*")
        return -1;
    for (int i = 1; i < kProcs; ++i)
        if (s == kProcNames[i])
            return i;
    long v;
    if (number(s, v) && v >= 1 && v < kProcs)
        return static_cast<int>(v);
    return -2;
}

bool parse_rule(const std::string &text, Rule &r) {
    size_t pos = 0;
    auto word = [&]() {
        size_t b = text.find_first_not_of(" \t", pos);
        if (b == std::string::npos) {
            pos = text.size();
            return std::string();
        }
        size_t e = text.find_first_of(" \t", b);
        if (e == std::string::npos)
            e = text.size();
        pos = e;
        return text.substr(b, e - b);
    };
    r.node = word();
    std::string proc = word();
    r.proc = proc_number(proc);
    if (r.node.empty() || r.proc == -2)
        return false;
    while (true) {
        size_t b = text.find_first_not_of(" \t", pos);
        if (b == std::string::npos)
            return true;
        if (text.compare(b, 5, "text=") == 0) {
            r.has_text = true;
            r.text = text.substr(b + 5);
            return true;
        }
        pos = b;
        std::string w = word();
        if (w == "drop") {
            r.drop = true;
            continue;
        }
        size_t eq = w.find('=');
        long v;
        if (eq == std::string::npos || !number(w.substr(eq + 1), v))
            return false;
        std::string k = w.substr(0, eq);
        if (k == "status")
            r.has_status = true, r.status = static_cast<int>(v);
        else if (k == "errno")
            r.has_errno = true, r.err = static_cast<int>(v);
        else if (k == "aux")
            r.has_aux = true, r.aux = static_cast<int>(v);
        else if (k == "delay" && v >= 0)
            r.has_delay = true, r.delay_ms = v;
        else
            return false;
    }
}

bool apply_option(const std::string &key, const std::string &value) {
    if (key == "node") {
        g_cfg.nodes.push_back(value);
    } else if (key == "root") {
        g_cfg.root = value;
    } else if (key == "record") {
        g_cfg.record = value;
    } else if (key == "script") {
        return standin_load_script("ndsd", value, apply_option);
    } else if (key == "answer") {
        Rule r;
        if (!parse_rule(value, r))
            return false;
        g_cfg.rules.push_back(r);
    } else {
        return false;
    }
    return true;
}

bool same_addr(const struct sockaddr *a, const struct sockaddr *b) {
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr,
                      sizeof(struct in6_addr)) == 0;
    return false;
}

// The node whose address the request reached: the local address of the
// connection, or of the datagram socket (each is bound to one address).
const std::string &node_of(int fd) {
    static const std::string unknown = "?";
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return unknown;
    for (const Node &n : g_nodes)
        if (same_addr(reinterpret_cast<const struct sockaddr *>(&n.addr),
                      reinterpret_cast<const struct sockaddr *>(&ss)))
            return n.name;
    return unknown;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string escaped(const char *s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); p && *p; ++p) {
        if (*p < '!' || *p > '~' || *p == '%') {
            out += '%';
            out += digits[*p >> 4];
            out += digits[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

uint32_t be32(const std::string &b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return ntohl(v);
}

// The argument bytes of an RPC call datagram: after the transaction id, the
// message type, the RPC, program, version and procedure numbers, and the
// credential and verifier (each a flavour, a length and its padded body).
std::string call_args(const std::string &dg) {
    size_t off = 24;
    for (int auth = 0; auth < 2; ++auth) {
        if (dg.size() < off + 8)
            return std::string();
        uint32_t len = be32(dg, off + 4);
        if (len > 400)
            return std::string();
        off += 8 + ((len + 3) & ~3u);
    }
    return off <= dg.size() ? dg.substr(off) : std::string();
}

// The argument as the client sent it: from the datagram when the request came
// as one, else the decoded request encoded again.
std::string wire_args(int fd, ndsd_trans_req *req) {
    auto it = g_raw.find(fd);
    if (it != g_raw.end())
        return call_args(it->second);
    std::string buf(65536, '\0');
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    if (xdr_ndsd_trans_req(&x, req))
        out = buf.substr(0, xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

void record(const std::string &node, int proc, ndsd_trans_req *req, const std::string &args) {
    if (g_record < 0)
        return;
    char head[256];
    snprintf(head, sizeof head,
             "node=%s proc=%d name=%s pid=%d usec=%d spare=%d minor=%d path=", node.c_str(), proc,
             kProcNames[proc], req->req_pid, req->req_usec, req->spare, req->minor);
    std::string line = head + escaped(req->path) + " args=" + hex(args) + "\n";
    ssize_t w = write(g_record, line.data(), line.size());
    (void)w;
}

bool dotdot(const std::string &path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? slash : slash - pos);
        if (part == "..")
            return true;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return false;
}

// What the daemon does without a rule: act on DIR/NODE/PATH under --root.
void act(const std::string &node, int proc, const char *path, ndsd_trans_res &res) {
    if (g_cfg.root.empty() || (proc != NDSD_UNLINK && proc != NDSD_TOUCH))
        return;
    std::string p = path != nullptr ? path : "";
    if (dotdot(p)) {
        res.res_status = 1;
        res.res_errno = EINVAL;
        return;
    }
    std::string full = g_cfg.root + "/" + node + "/" + p;
    int r;
    if (proc == NDSD_UNLINK) {
        r = unlink(full.c_str());
    } else {
        int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        r = fd < 0 ? -1 : close(fd);
    }
    if (r != 0) {
        res.res_status = 1;
        res.res_errno = errno;
    }
}

ndsd_trans_res *serve(ndsd_trans_req *req, struct svc_req *rq) {
    static ndsd_trans_res res;
    static std::string text;
    int proc = static_cast<int>(rq->rq_proc);
    int fd = rq->rq_xprt->xp_fd;
    const std::string &node = node_of(fd);
    record(node, proc, req, wire_args(fd, req));
    res = {};
    text = proc == NDSD_SLINK ? std::string(req->path ? req->path : "") + "@" + node : "";
    act(node, proc, req->path, res);
    bool drop = false;
    long delay = 0;
    for (const Rule &r : g_cfg.rules) {
        if ((r.node != "*" && r.node != node) || (r.proc != -1 && r.proc != proc))
            continue;
        if (r.has_status)
            res.res_status = r.status;
        if (r.has_errno)
            res.res_errno = r.err;
        if (r.has_aux)
            res.res_aux = r.aux;
        if (r.has_text)
            text = r.text;
        if (r.has_delay)
            delay = r.delay_ms;
        drop = drop || r.drop;
    }
    if (delay > 0)
        usleep(static_cast<useconds_t>(delay) * 1000);
    if (drop)
        return nullptr;
    res.res_text = text.data();
    return &res;
}

// Sockets of one transport: one per node address of its family, all on one
// port, so that rpcbind's answer (the port) reaches every node.
struct Transport {
    struct netconfig *nc = nullptr;
    std::vector<int> fds;
    struct sockaddr_storage first = {};
    socklen_t first_len = 0;
    bool registered = false;  // this process holds the registration on nc
};

bool open_transport(Transport &t) {
    int family = strcmp(t.nc->nc_protofmly, NC_INET6) == 0 ? AF_INET6 : AF_INET;
    bool dgram = t.nc->nc_semantics == NC_TPI_CLTS;
    for (int attempt = 0; attempt < 50; ++attempt) {
        for (int fd : t.fds)
            close(fd);
        t.fds.clear();
        t.first_len = 0;
        int port = 0;
        bool ok = true;
        for (const Node &n : g_nodes) {
            if (n.addr.ss_family != family)
                continue;
            int fd = socket(family, (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            struct sockaddr_storage a = n.addr;
            if (family == AF_INET)
                reinterpret_cast<sockaddr_in *>(&a)->sin_port = htons(static_cast<uint16_t>(port));
            else
                reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port =
                    htons(static_cast<uint16_t>(port));
            if (family == AF_INET6) {
                int on = 1;
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            }
            t.fds.push_back(fd);
            if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), n.len) != 0 ||
                (!dgram && listen(fd, 64) != 0)) {
                ok = false;
                break;
            }
            if (port == 0) {
                t.first_len = sizeof t.first;
                getsockname(fd, reinterpret_cast<struct sockaddr *>(&t.first), &t.first_len);
                port = family == AF_INET
                           ? ntohs(reinterpret_cast<sockaddr_in *>(&t.first)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6 *>(&t.first)->sin6_port);
            }
        }
        if (ok)
            return true;
        if (errno != EADDRINUSE)
            return false;
    }
    return false;
}

bool resolve_nodes() {
    if (g_cfg.nodes.empty())
        g_cfg.nodes.push_back("127.0.0.1");
    for (const std::string &name : g_cfg.nodes) {
        struct addrinfo hints = {};
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            fprintf(stderr, "ndsd: cannot resolve node %s\n", name.c_str());
            return false;
        }
        for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
                continue;
            Node n;
            n.name = name;
            memset(&n.addr, 0, sizeof n.addr);
            memcpy(&n.addr, ai->ai_addr, ai->ai_addrlen);
            n.len = ai->ai_addrlen;
            bool dup = false;
            for (const Node &o : g_nodes)
                dup = dup || same_addr(reinterpret_cast<const struct sockaddr *>(&o.addr),
                                       reinterpret_cast<const struct sockaddr *>(&n.addr));
            if (!dup)
                g_nodes.push_back(n);
        }
        freeaddrinfo(res);
    }
    return true;
}

// What rpcbind holds for the program on nc: no registration, one that no
// daemon answers at (stale), or a live daemon's.
enum class Holder { kNone, kStale, kLive };

Holder holder(struct netconfig *nc, const char *host) {
    struct timeval tv = {2, 0};
    CLIENT *c = clnt_tp_create_timed(host, NDSD_PROG, NDSD_VERS, nc, &tv);
    if (c == nullptr)
        return rpc_createerr.cf_stat == RPC_PROGNOTREGISTERED ? Holder::kNone : Holder::kStale;
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    xdrproc_t none = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    bool live = clnt_call(c, NULLPROC, none, nullptr, none, nullptr, tv) == RPC_SUCCESS;
    clnt_destroy(c);
    return live ? Holder::kLive : Holder::kStale;
}

std::vector<Transport> g_transports;

// Removes the registrations this process made (never another daemon's) and
// releases the transports' descriptions.
void unregister() {
    for (Transport &t : g_transports) {
        if (t.registered)
            rpcb_unset(NDSD_PROG, NDSD_VERS, t.nc);
        freenetconfigent(t.nc);
    }
    g_transports.clear();
}

}  // namespace

extern "C" {
ndsd_trans_res *ndsd_slink_1_svc(ndsd_trans_req *a, struct svc_req *r) {
    return serve(a, r);
}
ndsd_trans_res *ndsd_unlink_1_svc(ndsd_trans_req *a, struct svc_req *r) {
    return serve(a, r);
}
ndsd_trans_res *ndsd_touch_1_svc(ndsd_trans_req *a, struct svc_req *r) {
    return serve(a, r);
}
ndsd_trans_res *ndsd_disable_1_svc(ndsd_trans_req *a, struct svc_req *r) {
    return serve(a, r);
}
ndsd_trans_res *ndsd_enable_1_svc(ndsd_trans_req *a, struct svc_req *r) {
    return serve(a, r);
}
ndsd_trans_res *ndsd_resync_1_svc(ndsd_trans_req *a, struct svc_req *r) {
    return serve(a, r);
}
void ndsd_prog_1(struct svc_req *rqstp, SVCXPRT *transp);
}

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return 1;
    for (int i = 1; i < argc; i += 2) {
        std::string opt = argv[i];
        if (opt.rfind("--", 0) != 0 || i + 1 >= argc || !apply_option(opt.substr(2), argv[i + 1])) {
            fprintf(stderr, "ndsd: bad option %s\n", opt.c_str());
            return 1;
        }
    }
    if (!resolve_nodes())
        return 1;

    const sigset_t waiting = standin_stop_signals();

    // The transports of the "netpath" selection: the visible ones.
    void *h = setnetconfig();
    struct netconfig *nc;
    while (h != nullptr && (nc = getnetconfig(h)) != nullptr) {
        if (!(nc->nc_flag & NC_VISIBLE) ||
            (strcmp(nc->nc_protofmly, NC_INET) != 0 && strcmp(nc->nc_protofmly, NC_INET6) != 0))
            continue;
        Transport t;
        t.nc = getnetconfigent(nc->nc_netid);
        g_transports.push_back(t);
    }
    if (h != nullptr)
        endnetconfig(h);

    const char *probe = g_cfg.nodes.front().c_str();
    for (Transport &t : g_transports) {
        Holder held = holder(t.nc, probe);
        if (held == Holder::kNone)
            continue;
        if (held == Holder::kLive) {
            fprintf(stderr, "ndsd: program %d is served by a live daemon (%s)\n", NDSD_PROG,
                    t.nc->nc_netid);
            unregister();
            return 2;
        }
        rpcb_unset(NDSD_PROG, NDSD_VERS, t.nc);  // stale: nobody answers there
    }

    if (!g_cfg.record.empty()) {
        g_record = standin_open(g_cfg.record.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW, 0644);
        if (g_record < 0) {
            fprintf(stderr, "ndsd: cannot write %s: %s\n", g_cfg.record.c_str(), strerror(errno));
            return 1;
        }
    }

    // Connections read without blocking: a client that stops in the middle
    // of a request holds up no other.
    int maxrec = 16 << 20;
    rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec);
    for (Transport &t : g_transports) {
        if (!open_transport(t)) {
            fprintf(stderr, "ndsd: cannot listen on %s: %s\n", t.nc->nc_netid, strerror(errno));
            unregister();
            return 1;
        }
        if (t.fds.empty())
            continue;
        bool dgram = t.nc->nc_semantics == NC_TPI_CLTS;
        for (int fd : t.fds) {
            SVCXPRT *x = dgram ? svc_dg_create(fd, 0, 0) : svc_vc_create(fd, 0, 0);
            if (x == nullptr || !svc_reg(x, NDSD_PROG, NDSD_VERS, ndsd_prog_1, nullptr)) {
                fprintf(stderr, "ndsd: cannot serve on %s\n", t.nc->nc_netid);
                unregister();
                return 1;
            }
            if (dgram)
                g_dgram_fds.push_back(fd);
        }
        struct netbuf nb = {t.first_len, t.first_len, &t.first};
        if (!rpcb_set(NDSD_PROG, NDSD_VERS, t.nc, &nb)) {
            // Another daemon registered the program meanwhile.
            fprintf(stderr, "ndsd: rpcbind refused the registration on %s: not starting\n",
                    t.nc->nc_netid);
            unregister();
            return 2;
        }
        t.registered = true;
    }
    printf("ready\n");
    fflush(stdout);

    // The RPC library moves its array of polled descriptors when a new
    // connection needs room, while the requests polled are still being
    // served: poll a copy of it.
    std::vector<struct pollfd> fds;
    while (!standin_stop) {
        fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
        int n = ppoll(fds.data(), fds.size(), nullptr, &waiting);
        if (n <= 0)
            continue;
        g_raw.clear();
        for (const struct pollfd &p : fds) {
            int fd = p.fd;
            if (fd < 0 || !(p.revents & POLLIN))
                continue;
            for (int d : g_dgram_fds) {
                if (d != fd)
                    continue;
                std::string buf(65536, '\0');
                ssize_t got = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
                if (got >= 0)
                    g_raw[fd] = buf.substr(0, static_cast<size_t>(got));
            }
        }
        svc_getreq_poll(fds.data(), n);
    }
    unregister();
    if (g_record >= 0)
        close(g_record);
    return 0;
}
