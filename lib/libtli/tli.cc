// Endpoints of the local datagram transport over AF_UNIX datagram sockets,
// its transport description and its name-to-address conversion.
//
// Design note. An endpoint is a socket plus a record kept here (found by
// descriptor): its own address, the lock and path of a bound name, and the one
// unit-data error that may be pending.
//
// Unit-data errors. A send that cannot be delivered is lost, but the sender
// must hear of it in order with its other traffic, and poll() on the
// descriptor must wake for it. So the error travels as a marker datagram the
// endpoint sends to itself. Invariants:
//   1. A marker is recognised only when its sender is the endpoint's own
//      address; the kernel stamps sender addresses, so no other socket can
//      forge one.
//   2. A marker that reaches the head of the queue moves into the record
//      (pending) and is reported once: TLOOK from t_rcvudata, T_UDERR from
//      t_look, cleared by t_rcvuderr.
//   3. While an error is pending, t_rcvudata receives nothing.
//
// Named addresses. A name is a socket file in the address directory, which
// only its owner may write. The binder of a name holds an exclusive lock on
// the companion file "." + name for the endpoint's life, so a socket file
// without a lock holder is stale and may be replaced, and two binders never
// both succeed.
//
// Senders. The sender address the kernel gives with a datagram is only the
// path text the sender bound, which any user can choose in a mount namespace
// of its own (a private mount over the address directory). So a sender reads
// as a name only when the kernel's word on who sent it (the credentials that
// SO_PASSCRED makes it attach to every datagram) names the owner of the
// address directory, as this process sees it, or root. Any other sender of a
// path in that directory reads as the full path, which no name equals.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "cluster_paths.h"
#include "tli.h"

namespace {

constexpr long kTsduMax = 65536;
constexpr size_t kSunPathMax = sizeof(((struct sockaddr_un *)nullptr)->sun_path);
constexpr socklen_t kSunOffset = offsetof(struct sockaddr_un, sun_path);

// The marker of a unit-data error (see the design note).
constexpr char kMagic[16] = {'\x7f', 't', 'l', 'i', '-', 'u', 'd', 'e',
                             'r',    'r', '-', 'm', 'a', 'r', 'k', '\x01'};
struct Marker {
    char magic[16];
    int32_t error;
    uint32_t addrlen;
    char addr[TLI_ADDR_MAX];
};
constexpr size_t kMarkerHead = offsetof(Marker, addr);

struct Endpoint {
    int fd = -1;
    bool nonblock = false;
    bool bound = false;
    struct sockaddr_un self {};
    socklen_t selflen = 0;
    int lockfd = -1;
    char path[kSunPathMax] = {};  // socket file of a bound name, removed at close
    bool has_uderr = false;
    int uderr_error = 0;
    unsigned int uderr_len = 0;
    char uderr_addr[TLI_ADDR_MAX] = {};
    Endpoint *next = nullptr;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Endpoint *g_endpoints = nullptr;

int fail(int terr) {
    t_errno = terr;
    return -1;
}

int fail_sys(int err) {
    errno = err;
    return fail(TSYSERR);
}

Endpoint *find(int fd) {
    pthread_mutex_lock(&g_lock);
    Endpoint *e = g_endpoints;
    while (e != nullptr && e->fd != fd)
        e = e->next;
    pthread_mutex_unlock(&g_lock);
    return e;
}

// Names never begin with '.', which keeps "." and ".." and the lock files
// out of the name space.
bool name_ok(const char *name, size_t len) {
    if (len == 0 || len > TLI_NAME_MAX || name[0] == '.')
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c >= 0x7f || c == '/')
            return false;
    }
    return true;
}

// Checks the address directory (creating it for a binder) and writes its path
// into dir. 0, or -1 with errno set.
int addr_dir(char *dir, size_t size, bool for_bind) {
    if (cl_path(dir, size, CL_CLUSTD_ADDR_DIR) != 0)
        return -1;
    if (for_bind && mkdir(dir, 0755) != 0 && errno != EEXIST)
        return -1;
    struct stat st;
    if (lstat(dir, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    uid_t me = geteuid();
    bool owner_ok = st.st_uid == me || (!for_bind && st.st_uid == 0);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !owner_ok) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// Socket path of a (valid) name. 0, or -1 with errno set.
int name_path(const char *name, size_t len, bool for_bind, char *path, size_t size) {
    char dir[CL_PATH_MAX];
    if (addr_dir(dir, sizeof dir, for_bind) != 0)
        return -1;
    int n = snprintf(path, size, "%s/%.*s", dir, static_cast<int>(len), name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Transport address -> socket address. 0, or -1 with t_errno set.
int to_sockaddr(const struct tli_netbuf &a, struct sockaddr_un &sa, socklen_t &salen) {
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (a.buf == nullptr || a.len == 0 || a.len > TLI_ADDR_MAX)
        return fail(TBADADDR);
    if (a.buf[0] == '\0') {
        if (a.len > kSunPathMax)
            return fail(TBADADDR);
        memcpy(sa.sun_path, a.buf, a.len);
        salen = kSunOffset + a.len;
        return 0;
    }
    if (memchr(a.buf, '\0', a.len) != nullptr)
        return fail(TBADADDR);
    if (a.buf[0] == '/') {
        if (a.len >= kSunPathMax)
            return fail(TBADADDR);
        memcpy(sa.sun_path, a.buf, a.len);
    } else {
        if (!name_ok(a.buf, a.len))
            return fail(TBADADDR);
        if (name_path(a.buf, a.len, false, sa.sun_path, sizeof sa.sun_path) != 0)
            return errno == ENAMETOOLONG ? fail(TBADADDR) : fail(TSYSERR);
    }
    salen = static_cast<socklen_t>(kSunOffset + strlen(sa.sun_path) + 1);
    return 0;
}

// Whether a sender with these credentials may speak for a name: it is root or
// the owner of the address directory (see the design note).
bool may_use_names(uid_t sender) {
    if (sender == 0)
        return true;
    char dir[CL_PATH_MAX];
    struct stat st;
    return cl_path(dir, sizeof dir, CL_CLUSTD_ADDR_DIR) == 0 && lstat(dir, &st) == 0 &&
           S_ISDIR(st.st_mode) && st.st_uid == sender;
}

// Socket address -> transport address (see the header for the forms).
// out has room for TLI_ADDR_MAX bytes. Only a socket in the address
// directory, bound by a sender that may use names, reads as a name.
unsigned int from_sockaddr(const struct sockaddr_un &sa, socklen_t salen, bool names_ok,
                           char *out) {
    if (salen <= kSunOffset || sa.sun_family != AF_UNIX)
        return 0;
    size_t n = salen - kSunOffset;
    if (n > kSunPathMax)
        n = kSunPathMax;
    if (sa.sun_path[0] == '\0') {
        memcpy(out, sa.sun_path, n);
        return static_cast<unsigned int>(n);
    }
    n = strnlen(sa.sun_path, n);
    if (sa.sun_path[0] != '/') {
        // Bound by a path relative to the binder's directory: anyone can
        // bind one whose text is a name, so it shows with a "./" in front,
        // which no name has. Too long for that: an address that cannot be
        // answered.
        if (n + 2 > TLI_ADDR_MAX)
            return 0;
        memcpy(out, "./", 2);
        memcpy(out + 2, sa.sun_path, n);
        return static_cast<unsigned int>(n + 2);
    }
    char dir[CL_PATH_MAX];
    if (names_ok && cl_path(dir, sizeof dir, CL_CLUSTD_ADDR_DIR) == 0) {
        size_t d = strlen(dir);
        if (n > d + 1 && memcmp(sa.sun_path, dir, d) == 0 && sa.sun_path[d] == '/' &&
            name_ok(sa.sun_path + d + 1, n - d - 1)) {
            memcpy(out, sa.sun_path + d + 1, n - d - 1);
            return static_cast<unsigned int>(n - d - 1);
        }
    }
    memcpy(out, sa.sun_path, n);
    return static_cast<unsigned int>(n);
}

bool is_self(const Endpoint &e, const struct sockaddr_un &sa, socklen_t salen) {
    return e.selflen > kSunOffset && salen == e.selflen && memcmp(&sa, &e.self, salen) == 0;
}

bool is_marker(const Endpoint &e, const struct sockaddr_un &sa, socklen_t salen, const Marker &m,
               size_t got) {
    return is_self(e, sa, salen) && got >= kMarkerHead && got <= sizeof m &&
           memcmp(m.magic, kMagic, sizeof kMagic) == 0 && m.addrlen <= TLI_ADDR_MAX &&
           got == kMarkerHead + m.addrlen;
}

void take_marker(Endpoint &e, const Marker &m) {
    e.has_uderr = true;
    e.uderr_error = m.error;
    e.uderr_len = m.addrlen;
    memcpy(e.uderr_addr, m.addr, m.addrlen);
}

// Queues the error of a lost datagram to this endpoint itself. Best effort: a
// full queue loses the error as it lost the datagram.
void post_uderr(const Endpoint &e, const struct tli_netbuf &to, int err) {
    Marker m;
    memcpy(m.magic, kMagic, sizeof kMagic);
    m.error = err;
    m.addrlen = to.len <= TLI_ADDR_MAX ? to.len : 0;
    if (m.addrlen > 0)
        memcpy(m.addr, to.buf, m.addrlen);
    ssize_t r;
    do {
        r = sendto(e.fd, &m, kMarkerHead + m.addrlen, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const struct sockaddr *>(&e.self), e.selflen);
    } while (r < 0 && errno == EINTR);
}

// Moves a marker at the head of the queue into the record. Returns 1 when an
// error is pending, 0 when not, -1 (t_errno set) on failure; *data tells
// whether an ordinary datagram waits.
int pull_marker(Endpoint &e, bool *data) {
    *data = false;
    if (e.has_uderr)
        return 1;
    Marker m;
    struct sockaddr_un sa;
    struct iovec iov = {&m, sizeof m};
    struct msghdr msg = {};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got;
    do {
        got = recvmsg(e.fd, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : fail(TSYSERR);
    if (!is_marker(e, sa, msg.msg_namelen, m, static_cast<size_t>(got))) {
        *data = true;
        return 0;
    }
    // The head is the marker just seen: nothing can overtake it in the queue.
    do {
        got = recv(e.fd, &m, sizeof m, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    take_marker(e, m);
    return 1;
}

// The sending user as the kernel tells it with a received datagram, or none
// when it does not.
std::optional<uid_t> sender_uid(struct msghdr &msg) {
    if ((msg.msg_flags & MSG_CTRUNC) != 0)
        return std::nullopt;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return cred.uid;
        }
    }
    return std::nullopt;
}

bool copy_out(struct tli_netbuf &dst, const char *src, unsigned int len) {
    if (len > dst.maxlen || (len > 0 && dst.buf == nullptr))
        return false;
    if (len > 0)
        memcpy(dst.buf, src, len);
    dst.len = len;
    return true;
}

int bind_name(Endpoint &e, const struct tli_netbuf &a) {
    if (a.buf == nullptr || memchr(a.buf, '\0', a.len) != nullptr || !name_ok(a.buf, a.len))
        return fail(TBADADDR);
    char path[kSunPathMax];
    if (name_path(a.buf, a.len, true, path, sizeof path) != 0)
        return errno == ENAMETOOLONG ? fail(TBADADDR) : fail(TSYSERR);
    char dir[CL_PATH_MAX];
    char lock[CL_PATH_MAX];
    if (addr_dir(dir, sizeof dir, true) != 0)
        return fail(TSYSERR);
    int n = snprintf(lock, sizeof lock, "%s/.%.*s", dir, static_cast<int>(a.len), a.buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof lock)
        return fail(TBADADDR);
    int lfd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lfd < 0)
        return fail(TSYSERR);
    if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(lfd);
        return err == EWOULDBLOCK ? fail(TADDRBUSY) : fail_sys(err);
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        // We hold the lock, so whatever socket is there was left by an
        // endpoint that is gone.
        if (!S_ISSOCK(st.st_mode) || unlink(path) != 0) {
            close(lfd);
            return fail(TADDRBUSY);
        }
    }
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path) + 1);
    socklen_t salen = static_cast<socklen_t>(kSunOffset + strlen(path) + 1);
    if (bind(e.fd, reinterpret_cast<struct sockaddr *>(&sa), salen) != 0) {
        int err = errno;
        close(lfd);
        return err == EADDRINUSE ? fail(TADDRBUSY) : fail_sys(err);
    }
    // Every local user may send to a daemon's address; only the directory's
    // owner may create or remove one.
    if (chmod(path, 0666) != 0) {
        int err = errno;
        unlink(path);
        close(lfd);
        return fail_sys(err);
    }
    e.lockfd = lfd;
    memcpy(e.path, path, strlen(path) + 1);
    return 0;
}

}  // namespace

extern "C" {

struct tli_netconfig *tli_getnetconfigent(const char *netid) {
    if (netid == nullptr || strcmp(netid, TLI_TICLTS) != 0) {
        fail(TBADNAME);
        return nullptr;
    }
    static const char kFamily[] = "loopback";
    size_t need = sizeof(struct tli_netconfig) + sizeof TLI_TICLTS + sizeof kFamily +
                  sizeof TLI_TICLTS_DEVICE;
    char *block = static_cast<char *>(malloc(need));
    if (block == nullptr) {
        fail_sys(ENOMEM);
        return nullptr;
    }
    auto *nc = reinterpret_cast<struct tli_netconfig *>(block);
    char *p = block + sizeof *nc;
    nc->nc_netid = p;
    memcpy(p, TLI_TICLTS, sizeof TLI_TICLTS);
    p += sizeof TLI_TICLTS;
    nc->nc_protofmly = p;
    memcpy(p, kFamily, sizeof kFamily);
    p += sizeof kFamily;
    nc->nc_device = p;
    memcpy(p, TLI_TICLTS_DEVICE, sizeof TLI_TICLTS_DEVICE);
    nc->nc_semantics = TLI_TPI_CLTS;
    return nc;
}

void tli_freenetconfigent(struct tli_netconfig *nc) {
    free(nc);
}

struct tli_netbuf *tli_name2addr(const struct tli_netconfig *nc, const char *name) {
    if (nc == nullptr || nc->nc_netid == nullptr || name == nullptr) {
        tli_nderror = ND_BADARG;
        return nullptr;
    }
    if (strcmp(nc->nc_netid, TLI_TICLTS) != 0) {
        tli_nderror = ND_NOTRANS;
        return nullptr;
    }
    size_t len = strnlen(name, TLI_NAME_MAX + 1);
    char path[kSunPathMax];
    if (!name_ok(name, len)) {
        tli_nderror = ND_NOHOST;
        return nullptr;
    }
    if (name_path(name, len, false, path, sizeof path) != 0) {
        tli_nderror = errno == ENAMETOOLONG ? ND_NOHOST : ND_SYSTEM;
        return nullptr;
    }
    char *block = static_cast<char *>(malloc(sizeof(struct tli_netbuf) + len + 1));
    if (block == nullptr) {
        tli_nderror = ND_NOMEM;
        return nullptr;
    }
    auto *a = reinterpret_cast<struct tli_netbuf *>(block);
    a->buf = block + sizeof *a;
    memcpy(a->buf, name, len + 1);
    a->len = static_cast<unsigned int>(len);
    a->maxlen = a->len;
    tli_nderror = ND_OK;
    return a;
}

void tli_freeaddr(struct tli_netbuf *addr) {
    free(addr);
}

int t_open(const char *path, int oflag, struct t_info *info) {
    if (path == nullptr || strcmp(path, TLI_TICLTS_DEVICE) != 0)
        return fail(TBADNAME);
    if ((oflag & ~(O_ACCMODE | O_NONBLOCK)) != 0 || (oflag & O_ACCMODE) != O_RDWR)
        return fail(TBADFLAG);
    Endpoint *e = new (std::nothrow) Endpoint;
    if (e == nullptr)
        return fail_sys(ENOMEM);
    e->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (e->fd < 0 || setsockopt(e->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        int err = errno;
        if (e->fd >= 0)
            close(e->fd);
        delete e;
        return fail_sys(err);
    }
    e->nonblock = (oflag & O_NONBLOCK) != 0;
    if (info != nullptr) {
        info->addr = TLI_ADDR_MAX;
        info->tsdu = kTsduMax;
        info->servtype = T_CLTS;
    }
    pthread_mutex_lock(&g_lock);
    e->next = g_endpoints;
    g_endpoints = e;
    pthread_mutex_unlock(&g_lock);
    return e->fd;
}

int t_bind(int fd, const struct tli_bind *req, struct tli_bind *ret) {
    Endpoint *e = find(fd);
    if (e == nullptr)
        return fail(TBADF);
    if (e->bound)
        return fail(TOUTSTATE);
    if (req == nullptr || req->addr.len == 0) {
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa_family_t)) != 0)
            return fail(errno == EADDRINUSE ? TNOADDR : TSYSERR);
    } else if (bind_name(*e, req->addr) != 0) {
        return -1;
    }
    e->selflen = sizeof e->self;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&e->self), &e->selflen) != 0 ||
        e->selflen > sizeof e->self)
        e->selflen = 0;
    e->bound = true;
    if (ret != nullptr && ret->addr.maxlen > 0) {
        char out[TLI_ADDR_MAX];
        unsigned int n = from_sockaddr(e->self, e->selflen, true, out);
        if (!copy_out(ret->addr, out, n))
            return fail(TBUFOVFLW);
    }
    return 0;
}

int t_close(int fd) {
    pthread_mutex_lock(&g_lock);
    Endpoint **pp = &g_endpoints;
    while (*pp != nullptr && (*pp)->fd != fd)
        pp = &(*pp)->next;
    Endpoint *e = *pp;
    if (e != nullptr)
        *pp = e->next;
    pthread_mutex_unlock(&g_lock);
    if (e == nullptr)
        return fail(TBADF);
    if (e->path[0] != '\0')
        unlink(e->path);
    if (e->lockfd >= 0)
        close(e->lockfd);
    close(e->fd);
    delete e;
    return 0;
}

int t_sndudata(int fd, const struct t_unitdata *ud) {
    Endpoint *e = find(fd);
    if (e == nullptr)
        return fail(TBADF);
    if (!e->bound)
        return fail(TOUTSTATE);
    if (ud == nullptr)
        return fail_sys(EINVAL);
    if (ud->opt.len != 0)
        return fail(TBADOPT);
    if (ud->udata.len > kTsduMax || (ud->udata.len > 0 && ud->udata.buf == nullptr))
        return fail(TBADDATA);
    struct sockaddr_un sa;
    socklen_t salen;
    if (to_sockaddr(ud->addr, sa, salen) != 0)
        return -1;
    ssize_t r;
    do {
        r = sendto(fd, ud->udata.buf, ud->udata.len, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const struct sockaddr *>(&sa), salen);
    } while (r < 0 && errno == EINTR);
    if (r >= 0)
        return 0;
    switch (errno) {
        case ENOENT:
        case ECONNREFUSED:
        case ECONNRESET:
        case EAGAIN:
        case EACCES:
        case EPERM:
        case ENOTDIR:
        case ENOTSOCK:
        case EPROTOTYPE:
            post_uderr(*e, ud->addr, errno);
            return 0;
        case EMSGSIZE:
        case ENOBUFS:
            return fail(TBADDATA);
        default:
            return fail(TSYSERR);
    }
}

int tli_rcvudata_uid(int fd, struct t_unitdata *ud, int *flags, long *uid) {
    if (uid != nullptr)
        *uid = -1;
    Endpoint *e = find(fd);
    if (e == nullptr)
        return fail(TBADF);
    if (!e->bound)
        return fail(TOUTSTATE);
    if (ud == nullptr || (ud->udata.maxlen > 0 && ud->udata.buf == nullptr))
        return fail_sys(EINVAL);
    if (e->has_uderr)
        return fail(TLOOK);
    // The second part catches what lies beyond the caller's area, so that a
    // marker is recognised whatever that area's size.
    Marker spill;
    struct sockaddr_un sa;
    struct iovec iov[2] = {{ud->udata.buf, ud->udata.maxlen}, {&spill, sizeof spill}};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg = {};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &msg, MSG_TRUNC | (e->nonblock ? MSG_DONTWAIT : 0));
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? fail(TNODATA) : fail(TSYSERR);
    std::optional<uid_t> sender = sender_uid(msg);
    size_t total = static_cast<size_t>(got);
    if (is_self(*e, sa, msg.msg_namelen) && total >= kMarkerHead && total <= sizeof(Marker)) {
        Marker m;
        size_t first = total < ud->udata.maxlen ? total : ud->udata.maxlen;
        if (first > 0)
            memcpy(&m, ud->udata.buf, first);
        if (total > first)
            memcpy(reinterpret_cast<char *>(&m) + first, &spill, total - first);
        if (is_marker(*e, sa, msg.msg_namelen, m, total)) {
            take_marker(*e, m);
            return fail(TLOOK);
        }
    }
    char from[TLI_ADDR_MAX];
    unsigned int fromlen =
        from_sockaddr(sa, msg.msg_namelen, sender.has_value() && may_use_names(*sender), from);
    if (ud->addr.maxlen == 0)
        ud->addr.len = 0;
    else if (!copy_out(ud->addr, from, fromlen))
        return fail(TBUFOVFLW);
    ud->opt.len = 0;
    ud->udata.len = static_cast<unsigned int>(total < ud->udata.maxlen ? total : ud->udata.maxlen);
    if (flags != nullptr)
        *flags = total > ud->udata.maxlen ? T_MORE : 0;
    if (uid != nullptr && sender.has_value())
        *uid = static_cast<long>(*sender);
    return 0;
}

int t_rcvudata(int fd, struct t_unitdata *ud, int *flags) {
    return tli_rcvudata_uid(fd, ud, flags, nullptr);
}

int t_rcvuderr(int fd, struct t_uderr *uderr) {
    Endpoint *e = find(fd);
    if (e == nullptr)
        return fail(TBADF);
    bool data;
    int r = pull_marker(*e, &data);
    if (r < 0)
        return -1;
    if (r == 0)
        return fail(TNOUDERR);
    if (uderr != nullptr) {
        if (uderr->addr.maxlen > 0 && !copy_out(uderr->addr, e->uderr_addr, e->uderr_len))
            return fail(TBUFOVFLW);
        if (uderr->addr.maxlen == 0)
            uderr->addr.len = 0;
        uderr->opt.len = 0;
        uderr->error = e->uderr_error;
    }
    e->has_uderr = false;
    return 0;
}

int t_look(int fd) {
    Endpoint *e = find(fd);
    if (e == nullptr)
        return fail(TBADF);
    if (!e->bound)
        return 0;
    bool data;
    int r = pull_marker(*e, &data);
    if (r < 0)
        return -1;
    if (r > 0)
        return T_UDERR;
    return data ? T_DATA : 0;
}

}  // extern "C"
