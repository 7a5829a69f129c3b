// RPC service loop: listening sockets, and the program's registrations with
// rpcbind (who holds one, clearing a stale one, registering, unregistering).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpcsvc_impl.h"

namespace rpcsvc {

namespace {

bool same_address(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

void set_port(sockaddr_storage *a, uint16_t port) {
    if (a->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
}

uint16_t port_of(const sockaddr_storage &a) {
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(a).sin_port
                                        : reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
}

socklen_t length_of(const sockaddr_storage &a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string errtext(const char *what) {
    return std::string(what) + ": " + strerror(errno);
}

// Every address of one family on one common port, for one transport. false
// with errno set; the sockets made stay in *out for the caller to close.
bool bind_group(const std::vector<sockaddr_storage> &group, bool dgram,
                std::vector<Listener> *out) {
    uint16_t port = 0;
    for (const sockaddr_storage &g : group) {
        Listener l;
        l.dgram = dgram;
        l.addr = g;
        l.len = length_of(g);
        set_port(&l.addr, port);
        l.fd = socket(g.ss_family,
                      (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (l.fd < 0)
            return false;
        out->push_back(l);
        int one = 1;
        if (!dgram)
            setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (g.ss_family == AF_INET6)
            setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(l.fd, reinterpret_cast<const sockaddr *>(&l.addr), l.len) != 0 ||
            (!dgram && ::listen(l.fd, SOMAXCONN) != 0))
            return false;
        socklen_t len = sizeof out->back().addr;
        getsockname(l.fd, reinterpret_cast<sockaddr *>(&out->back().addr), &len);
        port = port_of(out->back().addr);
    }
    out->front().first = true;
    return true;
}

// ---- whose socket is at an address ------------------------------------------------

bool matches(const inet_diag_msg &m, const sockaddr_storage &want) {
    if (ntohs(m.id.idiag_sport) != port_of(want))
        return false;
    static const unsigned char any[16] = {};
    const unsigned char *src = reinterpret_cast<const unsigned char *>(m.id.idiag_src);
    if (m.idiag_family == AF_INET) {
        if (want.ss_family != AF_INET)
            return false;
        return memcmp(src, any, 4) == 0 ||
               memcmp(src, &reinterpret_cast<const sockaddr_in &>(want).sin_addr, 4) == 0;
    }
    if (memcmp(src, any, 16) == 0)
        return true;  // "::": an inet6 socket of every address (and inet ones unless v6only)
    if (want.ss_family == AF_INET6)
        return memcmp(src, &reinterpret_cast<const sockaddr_in6 &>(want).sin6_addr, 16) == 0;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(src, mapped, 12) == 0 &&
           memcmp(src + 12, &reinterpret_cast<const sockaddr_in &>(want).sin_addr, 4) == 0;
}

// Asks the kernel for the sockets of one family and protocol and reports the
// owners of those bound at want: *ours when one belongs to root or to this
// user, else *other the uid of another's. 0 or an errno.
int dump_owners(int family, int protocol, const sockaddr_storage &want, bool *ours, bool *found,
                unsigned *other) {
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg = {};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
    msg.req.idiag_states = protocol == IPPROTO_TCP ? (1u << TCP_LISTEN) : ~0u;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return errno;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        int e = errno;
        close(nl);
        return e;
    }
    const unsigned me = static_cast<unsigned>(geteuid());
    alignas(nlmsghdr) char buf[16384];
    int err = 0;
    for (bool more = true; more;) {
        pollfd p = {nl, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            err = ETIMEDOUT;
            break;
        }
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        unsigned left = static_cast<unsigned>(n);
        for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                more = false;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                err = e->error < 0 ? -e->error : EPROTO;
                more = false;
                break;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // Connections of a killed server linger in TIME_WAIT on its
            // port: only a listening socket serves there.
            if ((protocol == IPPROTO_TCP && m->idiag_state != TCP_LISTEN) || !matches(*m, want))
                continue;
            *found = true;
            if (m->idiag_uid == 0 || m->idiag_uid == me)
                *ours = true;
            else
                *other = m->idiag_uid;
        }
        if (n == 0)
            break;
    }
    close(nl);
    return err;
}

// What stands at a registered address: a socket of root or of this user
// (live), another user's socket (*squatter set), or none.
enum class Holder { kNone, kOurs, kOther, kUnknown };

Holder holder_of(int protocol, const sockaddr_storage &addr, unsigned *squatter) {
    bool ours = false, found = false;
    int e = dump_owners(addr.ss_family, protocol, addr, &ours, &found, squatter);
    if (e == 0 && addr.ss_family == AF_INET)
        e = dump_owners(AF_INET6, protocol, addr, &ours, &found, squatter);
    if (e != 0)
        return Holder::kUnknown;
    return ours ? Holder::kOurs : found ? Holder::kOther : Holder::kNone;
}

// Without the kernel's word: a connection accepted at the address is taken
// for a live server, as is one that neither accepts nor refuses in time.
bool answers_connection(const sockaddr_storage &addr) {
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool live = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), length_of(addr)) == 0) {
        live = true;
    } else if (errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        live = poll(&p, 1, 2000) <= 0 ||
               (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
    }
    close(fd);
    return live;
}

}  // namespace

bool Server::resolve(const char *name, std::vector<sockaddr_storage> *out, std::string *error) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int g = getaddrinfo(name, nullptr, &hints, &res);
    if (g != 0) {
        *error = std::string("the name '") + name + "' does not resolve: " + gai_strerror(g);
        return false;
    }
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage ss = {};
        memcpy(&ss, a->ai_addr, a->ai_addrlen);
        bool dup = false;
        for (const sockaddr_storage &o : *out)
            dup = dup || same_address(o, ss);
        if (!dup)
            out->push_back(ss);
    }
    freeaddrinfo(res);
    if (out->empty()) {
        *error = std::string("the name '") + name + "' has no inet or inet6 address";
        return false;
    }
    return true;
}

int Server::listen(const std::vector<sockaddr_storage> &addresses, int transports,
                   std::string *error) {
    Impl &s = *impl_;
    for (int t : {kTcp, kUdp}) {
        if (!(transports & t))
            continue;
        for (int family : {AF_INET, AF_INET6}) {
            std::vector<sockaddr_storage> group;
            for (const sockaddr_storage &a : addresses) {
                bool dup = false;
                for (const sockaddr_storage &o : group)
                    dup = dup || same_address(o, a);
                if (a.ss_family == family && !dup)
                    group.push_back(a);
            }
            if (group.empty())
                continue;
            const char *netid = t == kTcp ? (family == AF_INET ? "tcp" : "tcp6")
                                          : (family == AF_INET ? "udp" : "udp6");
            netconfig *nc = getnetconfigent(netid);
            if (nc == nullptr)
                continue;  // a transport this host's network configuration lacks
            // A later address may find the first one's port taken: try anew.
            std::vector<Listener> made;
            bool ok = false;
            for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
                for (Listener &l : made)
                    close(l.fd);
                made.clear();
                ok = bind_group(group, t == kUdp, &made);
                if (!ok && errno != EADDRINUSE)
                    break;
            }
            if (!ok) {
                *error = errtext((std::string("cannot listen on ") + netid).c_str());
                for (Listener &l : made)
                    close(l.fd);
                freenetconfigent(nc);
                for (Listener &l : s.listeners) {
                    close(l.fd);
                    if (l.nconf != nullptr)
                        freenetconfigent(l.nconf);
                }
                s.listeners.clear();
                return -1;
            }
            made.front().nconf = nc;
            for (Listener &l : made)
                s.listeners.push_back(l);
        }
    }
    return 0;
}

Claim Server::claim(const char *host, std::string *error) {
    Impl &s = *impl_;
    const rpcprog_t prog = s.program.prog;
    const rpcvers_t vers = s.program.vers;
    netconfig *tcp = getnetconfigent("tcp");
    if (tcp == nullptr) {
        *error = "no tcp transport in the network configuration";
        return Claim::kError;
    }
    rpc_createerr.cf_stat = RPC_SUCCESS;
    rpcblist *maps = rpcb_getmaps(tcp, host);
    freenetconfigent(tcp);
    if (maps == nullptr && rpc_createerr.cf_stat != RPC_SUCCESS) {
        *error = std::string("rpcbind on ") + host + " cannot be asked" + clnt_spcreateerror("");
        while (!error->empty() && error->back() == '\n')
            error->pop_back();
        return Claim::kError;
    }
    bool stale = false;
    std::vector<std::string> taken_back;
    Claim verdict = Claim::kFree;
    for (rpcblist *m = maps; m != nullptr && verdict == Claim::kFree; m = m->rpcb_next) {
        const rpcb &r = m->rpcb_map;
        if (r.r_prog != prog || r.r_vers != vers)
            continue;
        stale = true;
        netconfig *nc = getnetconfigent(r.r_netid);
        netbuf *nb = nc != nullptr ? uaddr2taddr(nc, r.r_addr) : nullptr;
        if (nb != nullptr && nb->len <= sizeof(sockaddr_storage)) {
            sockaddr_storage addr = {};
            memcpy(&addr, nb->buf, nb->len);
            bool dgram = nc->nc_semantics == NC_TPI_CLTS;
            unsigned other = 0;
            Holder h = holder_of(dgram ? IPPROTO_UDP : IPPROTO_TCP, addr, &other);
            if (h == Holder::kUnknown)
                h = !dgram && answers_connection(addr) ? Holder::kOurs : Holder::kNone;
            if (h == Holder::kOurs) {
                char text[512];
                snprintf(text, sizeof text,
                         "program %lu version %lu is registered by a live server at %s (%s, "
                         "owner %s): not starting",
                         static_cast<unsigned long>(prog), static_cast<unsigned long>(vers),
                         r.r_addr, r.r_netid, r.r_owner);
                *error = text;
                verdict = Claim::kLive;
            } else if (h == Holder::kOther) {
                char text[512];
                snprintf(text, sizeof text,
                         "took back the registration of program %lu version %lu at %s (%s): "
                         "its port is held by a socket of user %u, not by this daemon",
                         static_cast<unsigned long>(prog), static_cast<unsigned long>(vers),
                         r.r_addr, r.r_netid, other);
                taken_back.push_back(text);
            }
        }
        if (nb != nullptr) {
            free(nb->buf);
            free(nb);
        }
        if (nc != nullptr)
            freenetconfigent(nc);
    }
    xdr_free(xdrproc(xdr_rpcblist_ptr), reinterpret_cast<char *>(&maps));
    if (verdict != Claim::kFree)
        return verdict;
    if (stale && !rpcb_unset(prog, vers, nullptr)) {
        char text[256];
        snprintf(text, sizeof text,
                 "cannot clear the stale registration of program %lu version %lu",
                 static_cast<unsigned long>(prog), static_cast<unsigned long>(vers));
        *error = text;
        return Claim::kError;
    }
    for (const std::string &t : taken_back)
        s.log(t);
    return Claim::kFree;
}

bool Server::register_all(std::string *error, bool *unreachable) {
    Impl &s = *impl_;
    for (Listener &l : s.listeners) {
        if (!l.first || l.registered)
            continue;
        netbuf nb = {l.len, l.len, &l.addr};
        rpc_createerr.cf_stat = RPC_SUCCESS;
        if (!rpcb_set(s.program.prog, s.program.vers, l.nconf, &nb)) {
            if (rpc_createerr.cf_stat != RPC_SUCCESS) {
                *error = std::string("rpcbind cannot be reached") + clnt_spcreateerror("");
                while (!error->empty() && error->back() == '\n')
                    error->pop_back();
                if (unreachable != nullptr)
                    *unreachable = true;
                return false;
            }
            char text[256];
            snprintf(text, sizeof text,
                     "program %lu version %lu on %s was registered by another server meanwhile: "
                     "not starting",
                     static_cast<unsigned long>(s.program.prog),
                     static_cast<unsigned long>(s.program.vers), l.nconf->nc_netid);
            *error = text;
            return false;
        }
        l.registered = true;
    }
    return true;
}

void Server::unregister_all() {
    Impl &s = *impl_;
    for (Listener &l : s.listeners) {
        if (l.registered)
            rpcb_unset(s.program.prog, s.program.vers, l.nconf);
        l.registered = false;
    }
}

}  // namespace rpcsvc
