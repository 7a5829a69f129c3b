// A shared-disk daemon for tests and demos: serves program 100251 version 1
// for the nodes of a cluster on one machine, tells the nodes apart by the
// local address each request reached, records every request and answers as
// it is told.
//
// Usage: ndsd [--node NAME]... [--root DIR] [--record FILE] [--script FILE]
//             [--answer RULE]... | --help | --version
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
//                rest of the rule. drop sends no answer at all. Numbers are
//                in C notation (11, 0xb, 013); status, errno and aux take
//                any 32-bit value, signed or not (4294967295 travels as -1).
// --root DIR     without a rule: unlink removes DIR/NODE/PATH (answering
//                status 1 with errno 2 when it is missing) and touch creates it;
//                a path holding a ".." component is refused with errno 22.
// --record FILE  one line per request received, written at once:
//                "node=NAME proc=N name=PROC pid=P usec=U spare=S minor=M
//                path=PATH args=HEX"; PATH with bytes outside '!'..'~' and '%'
//                written as %XX; HEX the argument's bytes as they came on the
//                wire, after the call header.
// --script FILE  more options, one per line without the leading "--"
//                ("answer * enable status=1"); '#' starts a comment.
// --request-ms MS  the time a request has to arrive once its first byte
//                came (default 10000)
//
// Defaults: status 0, errno 0, aux 0; slink answers the text "PATH@NODE".
// Prints "ready" on standard output once registered with rpcbind. Exit
// status: 0 after SIGTERM or SIGINT (the registration is removed), 1 a
// start-up failure (a file, a transport), 2 bad usage, 3 when a live daemon
// (a socket of root or of this user) holds the registration. A stale one is
// cleared, and one whose port a socket of another user holds is taken back,
// with a message on standard error.
//
// Service: one loop reads every connection without blocking; a request is at
// most 64 KiB and must arrive whole within 10 s of its first byte; at most 256
// connections are kept (past it the oldest idle one is closed). Requests are
// served one at a time, in the loop (a delay holds up every other).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cl_signals.h"
#include "cl_stdfds.h"
#include "ndsd.h"
#include "rpcsvc.h"
#include "standin_files.h"
#include "standin_number.h"
#include "standin_options.h"
#include "standin_script.h"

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
    long long request_ms = 10000;
};

Config g_cfg;
std::vector<Node> g_nodes;
int g_record = -1;

// A number of a rule, in C notation; a 32-bit field takes any value that
// fits in 32 bits, signed or not, as the wire would carry it.
bool number(const std::string &text, long &out) {
    long long v = 0;
    if (!standin_number(text, INT32_MIN, UINT32_MAX, &v, true))
        return false;
    out = static_cast<long>(v);
    return true;
}

int32_t wire32(long v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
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
            r.has_status = true, r.status = wire32(v);
        else if (k == "errno")
            r.has_errno = true, r.err = wire32(v);
        else if (k == "aux")
            r.has_aux = true, r.aux = wire32(v);
        else if (k == "delay" && v >= 0 && v <= 3600 * 1000)  // an hour at most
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
    } else if (key == "request-ms") {
        return standin_number(value, 1, 3600 * 1000, &g_cfg.request_ms);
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
const std::string &node_of(const struct sockaddr_storage &ss) {
    static const std::string unknown = "?";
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

// One request: recorded, acted on, answered as the rules say. The reply
// lives in this function's static records until the next request.
rpcsvc::Outcome serve(const rpcsvc::Call &call, void *args, void *result, void *) {
    static ndsd_trans_res res;
    static std::string text;
    auto *req = static_cast<ndsd_trans_req *>(args);
    int proc = static_cast<int>(call.proc);
    const std::string &node = node_of(call.local);
    record(node, proc, req, std::string(call.args, call.args_len));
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
    if (delay > 0) {
        struct timespec ts = {delay / 1000, (delay % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    if (drop)
        return rpcsvc::Outcome::kNoReply;
    res.res_text = text.data();
    *static_cast<ndsd_trans_res *>(result) = res;
    return rpcsvc::Outcome::kReply;
}

void keep(void *, void *) {}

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

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return kStandinFailed;
    const StandinCommand command = {
        "ndsd",
        "ndsd [--node NAME]... [--root DIR] [--record FILE] [--script FILE] [--answer RULE]...",
        "  --node NAME    a node served (default 127.0.0.1), by an address of its own\n"
        "  --answer RULE  \"NODE PROC [status=N] [errno=N] [aux=N] [delay=MS] [drop]\n"
        "                 [text=TEXT]\": how to answer PROC at NODE ('*' for any)\n"
        "  --root DIR     unlink and touch act on DIR/NODE/PATH\n"
        "  --record FILE  one line per request received\n"
        "  --script FILE  more options, one per line without the leading \"--\"\n"
        "  --request-ms MS  the time a request has to arrive once started (10000)\n"
        "  --help, --version\n",
        {"node", "root", "record", "script", "answer", "request-ms"},
    };
    int parsed = standin_parse(argc, argv, command, apply_option);
    if (parsed >= 0)
        return parsed;
    if (!resolve_nodes())
        return kStandinFailed;

    const sigset_t waiting = cl_stop_signals();

    static const rpcsvc::Proc kServe = {rpcsvc::xdrproc(xdr_ndsd_trans_req),
                                        sizeof(ndsd_trans_req),
                                        rpcsvc::xdrproc(xdr_ndsd_trans_res),
                                        sizeof(ndsd_trans_res),
                                        serve,
                                        keep};
    const rpcsvc::Proc procs[kProcs] = {{}, kServe, kServe, kServe, kServe, kServe, kServe};
    rpcsvc::Options opt;
    opt.name = "ndsd";
    opt.max_record = 64 * 1024;
    opt.request_ms = static_cast<int>(g_cfg.request_ms);
    rpcsvc::Server server({NDSD_PROG, NDSD_VERS, procs, kProcs, nullptr}, opt);
    std::string error;
    rpcsvc::Claim claim = server.claim(g_cfg.nodes.front().c_str(), &error);
    if (claim != rpcsvc::Claim::kFree) {
        fprintf(stderr, "ndsd: %s\n", error.c_str());
        return claim == rpcsvc::Claim::kLive ? kStandinTaken : kStandinFailed;
    }
    if (!g_cfg.record.empty()) {
        g_record = standin_open(g_cfg.record.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW, 0644);
        if (g_record < 0) {
            fprintf(stderr, "ndsd: cannot write %s: %s\n", g_cfg.record.c_str(), strerror(errno));
            return kStandinFailed;
        }
    }
    std::vector<struct sockaddr_storage> addrs;
    for (const Node &n : g_nodes)
        addrs.push_back(n.addr);
    int rc = 0;
    if (server.listen(addrs, rpcsvc::kTcp | rpcsvc::kUdp, &error) != 0)
        rc = kStandinFailed;
    else if (bool unreachable = false; !server.register_all(&error, &unreachable))
        rc = unreachable ? kStandinFailed : kStandinTaken;  // another daemon registered meanwhile
    if (rc == 0) {
        printf("ready\n");
        fflush(stdout);
        server.run(&waiting, &cl_stop);
    } else {
        fprintf(stderr, "ndsd: %s\n", error.c_str());
    }
    server.unregister_all();
    if (g_record >= 0)
        close(g_record);
    return rc;
}
