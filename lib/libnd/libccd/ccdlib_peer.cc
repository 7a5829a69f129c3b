// CCD client library: whose socket is at the other end of a connection to
// this host's CCD daemon.
//
// Any local user may register the daemon's program number with rpcbind
// before the daemon does, so the address rpcbind gives is no proof of who
// answers there. The kernel's word is: the daemon's end of the connection is
// a socket on this host, and the kernel's socket diagnostics tell its owner
// for a connection given by its two addresses.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ccdlibu.h"

namespace {

// The daemon's socket in the request: its own address is this connection's
// peer, and its peer is this connection's own address.
template <typename In, typename Addr>
void name_ends(inet_diag_sockid *id, const sockaddr_storage &self, const sockaddr_storage &peer,
               in_port_t In::*port, Addr In::*addr) {
    const auto &me = reinterpret_cast<const In &>(self);
    const auto &it = reinterpret_cast<const In &>(peer);
    id->idiag_sport = it.*port;
    id->idiag_dport = me.*port;
    memcpy(id->idiag_src, &(it.*addr), sizeof(Addr));
    memcpy(id->idiag_dst, &(me.*addr), sizeof(Addr));
}

bool name_socket(const sockaddr_storage &self, const sockaddr_storage &peer, inet_diag_req_v2 *r) {
    r->sdiag_family = static_cast<unsigned char>(self.ss_family);
    r->sdiag_protocol = IPPROTO_TCP;
    r->idiag_states = ~0u;
    r->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (self.ss_family == AF_INET)
        name_ends(&r->id, self, peer, &sockaddr_in::sin_port, &sockaddr_in::sin_addr);
    else if (self.ss_family == AF_INET6)
        name_ends(&r->id, self, peer, &sockaddr_in6::sin6_port, &sockaddr_in6::sin6_addr);
    else
        return false;
    return true;
}

}  // namespace

extern "C" int ccdlib_peer_uid(int fd, unsigned int *uid) {
    sockaddr_storage self = {}, peer = {};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
        return errno;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg = {};
    if (self.ss_family != peer.ss_family || !name_socket(self, peer, &msg.req))
        return EAFNOSUPPORT;
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;  // this one socket, not a dump

    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return errno;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char answer[4096];
    ssize_t n = -1;
    if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof msg)) {
        do
            n = recv(nl, answer, sizeof answer, 0);
        while (n < 0 && errno == EINTR);
    }
    int err = n < 0 ? errno : 0;
    close(nl);
    if (n < 0)
        return err;
    const auto *head = reinterpret_cast<const nlmsghdr *>(answer);
    if (!NLMSG_OK(head, static_cast<unsigned int>(n)))
        return EPROTO;
    if (head->nlmsg_type == NLMSG_ERROR) {
        const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(head));
        return head->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? -e->error : EPROTO;
    }
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return EPROTO;
    *uid = static_cast<const inet_diag_msg *>(NLMSG_DATA(head))->idiag_uid;
    return 0;
}
