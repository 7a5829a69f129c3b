// A membership daemon for tests and demos: answers the requests of one cluster
// at its datagram address from a state it is given, records every request,
// and misbehaves on request.
//
// Usage: clustd --cluster NAME [--root DIR] [--record FILE] [--script FILE]
//               [state options] [--status CMD=ST]... [--ignore K] [--action LIST]
//        clustd --help | --version
//
// State options: --nnodes N --aux16 V --aux1 V ... --aux6 V --state V
//                --mask-a V --mask-b V (numbers in C notation: 11, 0xb)
// --state-from K=V from the K-th state request on (counting from 1), answer
//                  with node state V (for a state that changes during a wait)
// --status CMD=ST  answer request code CMD with status ST (otherwise: 3 for a
//                  version other than 1 or an unknown code, 2 for a node number
//                  outside 0..nnodes-1 in requests 0 and 1, else 0)
// --ignore K       ignore the first K requests (they are still recorded)
// --action LIST    what to do for every other request, in order, comma
//                  separated: reply (the 48-byte reply), stale (the reply with
//                  reqid - 1), size:N (the reply cut or zero-padded to N bytes),
//                  foreign (the reply from another address), forged (the reply
//                  from a socket bound elsewhere by a relative path that spells
//                  this daemon's name), delay:MS. Default: reply.
// --action-for CMD=LIST  the same for request code CMD only (instead of
//                  --action)
// --script FILE    more options, one per line without the leading "--"
//                  ("nnodes 3", "action stale,reply"); '#' starts a comment.
// --record FILE    written once the address is bound; one line per request
//                  received: "<microseconds since the epoch> <length> <hex bytes>",
//                  the time being when the request was sent (the kernel's
//                  stamp), however late this daemon reads it
//
// Exit status: 0 after SIGTERM or SIGINT, 1 a start-up failure (a file, the
// transport), 2 bad usage, 3 when the address is taken.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cl_signals.h"
#include "cl_stdfds.h"
#include "cluster_paths.h"
#include "clustm.h"
#include "clustm_daemon.h"
#include "standin_number.h"
#include "standin_options.h"
#include "standin_script.h"
#include "tli.h"

namespace {

struct Action {
    enum Kind { kReply, kStale, kSize, kForeign, kForged, kDelay } kind;
    long arg;
};

struct Config {
    std::string cluster;
    std::string record;
    cm_reply state = {};
    bool status_set[9] = {};
    int status[9] = {};
    long ignore = 0;
    std::vector<Action> actions = {{Action::kReply, 0}};
    bool actions_for_set[9] = {};
    std::vector<Action> actions_for[9];
    std::vector<std::pair<long, int32_t>> state_from;  // (K, V) in the order given
    long getstates = 0;                                // state requests answered
};

// The socket of the forged action: bound by a relative path in a directory of
// its own, under the text of this daemon's name.
struct Forger {
    int fd = -1;
    std::string dir;
    std::string path;
};

// A number in C notation; the fields it fills take what fits their bytes.
bool number(const std::string &text, long long &out) {
    return standin_number(text, INT64_MIN, INT64_MAX, &out, true);
}

bool parse_actions(const std::string &list, std::vector<Action> &out) {
    out.clear();
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? comma : comma - pos);
        long long v = 0;
        if (item == "reply")
            out.push_back({Action::kReply, 0});
        else if (item == "stale")
            out.push_back({Action::kStale, 0});
        else if (item == "foreign")
            out.push_back({Action::kForeign, 0});
        else if (item == "forged")
            out.push_back({Action::kForged, 0});
        else if (item.rfind("size:", 0) == 0 && number(item.substr(5), v) && v >= 0 && v <= 65536)
            out.push_back({Action::kSize, static_cast<long>(v)});
        else if (item.rfind("delay:", 0) == 0 && number(item.substr(6), v) && v >= 0)
            out.push_back({Action::kDelay, static_cast<long>(v)});
        else
            return false;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

bool apply(Config &c, const std::string &key, const std::string &value) {
    long long v = 0;
    struct Field {
        const char *name;
        void *where;
        int size;
    } fields[] = {
        {"nnodes", &c.state.nnodes, 2}, {"aux16", &c.state.aux16, 2},
        {"aux1", &c.state.aux1, 4},     {"aux2", &c.state.aux2, 4},
        {"aux3", &c.state.aux3, 4},     {"aux4", &c.state.aux4, 4},
        {"aux5", &c.state.aux5, 4},     {"aux6", &c.state.aux6, 4},
        {"state", &c.state.state, 4},   {"mask-a", &c.state.mask_a, 4},
        {"mask-b", &c.state.mask_b, 4},
    };
    for (const Field &f : fields) {
        if (key != f.name)
            continue;
        if (!number(value, v))
            return false;
        if (f.size == 2) {
            int16_t x = static_cast<int16_t>(v);
            memcpy(f.where, &x, sizeof x);
        } else {
            uint32_t x = static_cast<uint32_t>(v);
            memcpy(f.where, &x, sizeof x);
        }
        return true;
    }
    if (key == "cluster") {
        c.cluster = value;
    } else if (key == "root") {
        return cl_set_root(value.c_str()) == 0;
    } else if (key == "record") {
        c.record = value;
    } else if (key == "script") {
        return standin_load_script(
            "clustd", value,
            [&c](const std::string &k, const std::string &v) { return apply(c, k, v); });
    } else if (key == "ignore") {
        if (!number(value, v) || v < 0)
            return false;
        c.ignore = static_cast<long>(v);
    } else if (key == "action") {
        return parse_actions(value, c.actions);
    } else if (key == "action-for") {
        size_t eq = value.find('=');
        long long cmd = 0;
        if (eq == std::string::npos || !number(value.substr(0, eq), cmd) || cmd < 0 || cmd > 8)
            return false;
        c.actions_for_set[cmd] = true;
        return parse_actions(value.substr(eq + 1), c.actions_for[cmd]);
    } else if (key == "state-from") {
        size_t eq = value.find('=');
        long long k = 0, st = 0;
        if (eq == std::string::npos || !number(value.substr(0, eq), k) || k < 1 ||
            !number(value.substr(eq + 1), st))
            return false;
        c.state_from.emplace_back(static_cast<long>(k), static_cast<int32_t>(st));
    } else if (key == "status") {
        size_t eq = value.find('=');
        long long cmd = 0, st = 0;
        if (eq == std::string::npos || !number(value.substr(0, eq), cmd) ||
            !number(value.substr(eq + 1), st) || cmd < 0 || cmd > 8)
            return false;
        c.status[cmd] = static_cast<int>(st);
        c.status_set[cmd] = true;
    } else {
        return false;
    }
    return true;
}

long long now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// When the datagram at the head of the endpoint's queue was sent, by the
// kernel's stamp (SO_TIMESTAMP), so that a daemon read late under load still
// records the client's schedule; the time of reading when there is no stamp.
long long sent_us(int fd) {
    char byte;
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timeval))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT) >= 0) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                struct timeval tv;
                memcpy(&tv, CMSG_DATA(c), sizeof tv);
                return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
            }
        }
    }
    return now_us();
}

void record(int fd, long long us, const char *data, unsigned int len) {
    if (fd < 0)
        return;
    std::string line = std::to_string(us) + " " + std::to_string(len) + " ";
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        line += hex[b >> 4];
        line += hex[b & 15];
    }
    line += '\n';
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
}

// The checks every membership daemon makes, with the scripted status in
// place of the node number check.
int status_for(const Config &c, const cm_request &req) {
    int st = clustmd_check(req, c.state.nnodes);
    if (st == CM_ST_VERSION || !c.status_set[req.cmd])
        return st;
    return c.status[req.cmd];
}

void send_bytes(int fd, const struct tli_netbuf &to, const char *data, unsigned int len) {
    struct t_unitdata ud = {};
    ud.addr = to;
    ud.udata = {len, len, const_cast<char *>(data)};
    if (t_sndudata(fd, &ud) != 0)
        fprintf(stderr, "clustd: send failed: %s\n", t_strerror(t_errno));
}

bool uses_forged(const Config &c) {
    auto has = [](const std::vector<Action> &list) {
        for (const Action &a : list)
            if (a.kind == Action::kForged)
                return true;
        return false;
    };
    bool any = has(c.actions);
    for (const std::vector<Action> &list : c.actions_for)
        any = any || has(list);
    return any;
}

bool make_forger(Forger &f, const std::string &name) {
    char tmpl[] = "/tmp/clustd-forged.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    f.dir = tmpl;
    f.path = f.dir + "/" + name;
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    f.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    bool ok =
        cwd >= 0 && f.fd >= 0 && name.size() < sizeof sa.sun_path && chdir(f.dir.c_str()) == 0;
    if (ok) {
        memcpy(sa.sun_path, name.c_str(), name.size() + 1);
        ok = bind(f.fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
        ok = fchdir(cwd) == 0 && ok;
    }
    if (cwd >= 0)
        close(cwd);
    return ok;
}

void drop_forger(Forger &f) {
    if (f.fd >= 0)
        close(f.fd);
    if (!f.path.empty())
        unlink(f.path.c_str());
    if (!f.dir.empty())
        rmdir(f.dir.c_str());
}

// Sends from the forger to a client's address, which the transport chose
// (autobound, beginning with a zero byte) or which is a socket path.
void send_forged(const Forger &f, const struct tli_netbuf &to, const char *data, unsigned int len) {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (f.fd < 0 || to.len == 0 || to.len > sizeof sa.sun_path ||
        (to.buf[0] != '\0' && to.buf[0] != '/')) {
        fprintf(stderr, "clustd: cannot forge a reply to this address\n");
        return;
    }
    memcpy(sa.sun_path, to.buf, to.len);
    socklen_t salen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + to.len);
    if (to.buf[0] == '/')
        salen = sizeof sa;
    if (sendto(f.fd, data, len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&sa), salen) < 0)
        fprintf(stderr, "clustd: forged send failed: %s\n", strerror(errno));
}

void answer(Config &c, int fd, int foreign, const Forger &forger, const struct tli_netbuf &to,
            const cm_request &req) {
    cm_reply rep = {};
    if (req.cmd == CM_REQ_GETSTATE) {
        rep = c.state;
        ++c.getstates;
        for (const auto &[k, v] : c.state_from) {
            if (c.getstates >= k)
                rep.state = v;
        }
    }
    rep.reqid = req.reqid;
    rep.status = status_for(c, req);
    const std::vector<Action> &actions = req.cmd >= 0 && req.cmd <= 8 && c.actions_for_set[req.cmd]
                                             ? c.actions_for[req.cmd]
                                             : c.actions;
    for (const Action &a : actions) {
        switch (a.kind) {
            case Action::kReply:
                send_bytes(fd, to, reinterpret_cast<const char *>(&rep), sizeof rep);
                break;
            case Action::kStale: {
                cm_reply stale = rep;
                stale.reqid = static_cast<int32_t>(static_cast<uint32_t>(rep.reqid) - 1);
                send_bytes(fd, to, reinterpret_cast<const char *>(&stale), sizeof stale);
                break;
            }
            case Action::kSize: {
                std::string bytes(static_cast<size_t>(a.arg), '\0');
                memcpy(bytes.data(), &rep, sizeof rep < bytes.size() ? sizeof rep : bytes.size());
                send_bytes(fd, to, bytes.data(), static_cast<unsigned int>(bytes.size()));
                break;
            }
            case Action::kForeign:
                send_bytes(foreign, to, reinterpret_cast<const char *>(&rep), sizeof rep);
                break;
            case Action::kForged:
                send_forged(forger, to, reinterpret_cast<const char *>(&rep), sizeof rep);
                break;
            case Action::kDelay:
                usleep(static_cast<useconds_t>(a.arg) * 1000);
                break;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return kStandinFailed;
    Config c;
    const StandinCommand command = {
        "clustd",
        "clustd --cluster NAME [--root DIR] [--record FILE] [--script FILE] [state options]\n"
        "              [--status CMD=ST]... [--ignore K] [--action LIST] [--action-for CMD=LIST]",
        "  --cluster NAME     answer at the membership address of cluster NAME\n"
        "  --root DIR         the root of the fixed paths\n"
        "  --record FILE      one line per request received\n"
        "  --script FILE      more options, one per line without the leading \"--\"\n"
        "  --nnodes N --aux16 V --aux1 V ... --aux6 V --state V --mask-a V --mask-b V\n"
        "                     the state answered (numbers in C notation)\n"
        "  --state-from K=V   node state V from the K-th state request on\n"
        "  --status CMD=ST    answer request code CMD with status ST\n"
        "  --ignore K         ignore the first K requests\n"
        "  --action LIST      reply, stale, size:N, foreign, forged, delay:MS (comma separated)\n"
        "  --action-for CMD=LIST  the same for request code CMD only\n"
        "  --help, --version\n",
        {"cluster", "root",       "record", "script", "nnodes", "aux16",     "aux1",
         "aux2",    "aux3",       "aux4",   "aux5",   "aux6",   "state",     "mask-a",
         "mask-b",  "state-from", "status", "ignore", "action", "action-for"},
    };
    int parsed =
        standin_parse(argc, argv, command,
                      [&c](const std::string &k, const std::string &v) { return apply(c, k, v); });
    if (parsed >= 0)
        return parsed;
    if (c.cluster.empty()) {
        fprintf(stderr, "clustd: --cluster NAME is required\nusage: %s\n", command.synopsis);
        return kStandinUsage;
    }

    const sigset_t waiting = cl_stop_signals();

    std::string name = std::string(CM_ADDR_PREFIX) + "-" + c.cluster;
    int fd = t_open(TLI_TICLTS_DEVICE, O_RDWR | O_NONBLOCK, nullptr);
    int foreign = t_open(TLI_TICLTS_DEVICE, O_RDWR | O_NONBLOCK, nullptr);
    if (fd < 0 || foreign < 0 || t_bind(foreign, nullptr, nullptr) != 0) {
        t_error("clustd: endpoint");
        return kStandinFailed;
    }
    struct tli_bind req = {};
    req.addr = {static_cast<unsigned int>(name.size()), static_cast<unsigned int>(name.size()),
                name.data()};
    if (t_bind(fd, &req, nullptr) != 0) {
        if (t_errno == TADDRBUSY) {
            fprintf(stderr, "clustd: address %s is taken\n", name.c_str());
            return kStandinTaken;
        }
        t_error("clustd: bind");
        return kStandinFailed;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    Forger forger;
    if (uses_forged(c) && !make_forger(forger, name)) {
        fprintf(stderr, "clustd: cannot make the forged sender: %s\n", strerror(errno));
        drop_forger(forger);
        t_close(fd);
        return kStandinFailed;
    }
    int rec = -1;
    if (!c.record.empty()) {
        rec = standin_open(c.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW,
                           0644);
        if (rec < 0) {
            fprintf(stderr, "clustd: cannot write %s: %s\n", c.record.c_str(), strerror(errno));
            drop_forger(forger);
            t_close(fd);
            return kStandinFailed;
        }
    }
    printf("clustd: listening at %s\n", name.c_str());
    fflush(stdout);

    long seen = 0;
    while (!cl_stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &waiting) < 0)
            continue;
        char from[TLI_ADDR_MAX];
        char data[65536];
        struct t_unitdata ud = {};
        ud.addr = {sizeof from, 0, from};
        ud.udata = {sizeof data, 0, data};
        int flags = 0;
        long long us = sent_us(fd);
        if (t_rcvudata(fd, &ud, &flags) != 0) {
            if (t_errno == TLOOK)
                t_rcvuderr(fd, nullptr);  // a reply to a client that is gone
            continue;
        }
        record(rec, us, data, ud.udata.len);
        if (++seen <= c.ignore || ud.udata.len < CM_REQUEST_SIZE)
            continue;
        cm_request request;
        memcpy(&request, data, sizeof request);
        answer(c, fd, foreign, forger, ud.addr, request);
    }
    if (rec >= 0)
        close(rec);
    drop_forger(forger);
    t_close(foreign);
    t_close(fd);
    return 0;
}
