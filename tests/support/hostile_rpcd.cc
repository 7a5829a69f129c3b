// A hostile RPC server for the client tests: registers a program with
// rpcbind over TCP on this host's address and answers every request with the
// bytes a script gives, as slowly and as wrongly as the script says.
//
//   hostile_rpcd --prog N [--vers V] --script FILE [--record FILE]
//
// The script holds one line per request, in the order they arrive (the last
// line serves every further request); '#' starts a comment. A line is words:
//     trickle MS   send the reply one byte every MS milliseconds
//     zeros N      follow the body with N zero bytes in the same record
//     close        close the connection after the reply
//     none         send no reply (and close the connection)
//     HEX          bytes of the result body, in hexadecimal (any grouping)
// The reply is an accepted, successful reply to the request's transaction,
// its results the body. The record gets one line per connection ("conn") and
// per request ("call PROC"). "ready" on standard output once registered;
// SIGUSR1 removes the registration and says "unregistered" (the server goes
// on serving, also a connection it holds open); SIGTERM unregisters and ends
// it. Serves one connection at a time: until the client closes it, no other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Step {
    int trickle_ms = 0;
    unsigned long zeros = 0;
    bool close = false;
    bool none = false;
    std::string body;
};

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_unregister = 0;

// The registration, removed on SIGUSR1 also while a connection is held open.
struct Registration {
    unsigned long prog = 0, vers = 0;
    struct netconfig *nc = nullptr;
    bool registered = false;
};
Registration g_reg;

void unregister_if_asked() {
    if (!g_unregister || !g_reg.registered)
        return;
    rpcb_unset(g_reg.prog, g_reg.vers, g_reg.nc);
    g_reg.registered = false;
    printf("unregistered\n");
    fflush(stdout);
}

void on_term(int) {
    g_stop = 1;
}
void on_usr1(int) {
    g_unregister = 1;
}

bool parse_script(const std::string &path, std::vector<Step> &steps) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string w;
        Step s;
        bool any = false;
        while (words >> w) {
            any = true;
            if (w == "trickle") {
                words >> s.trickle_ms;
            } else if (w == "zeros") {
                words >> s.zeros;
            } else if (w == "close") {
                s.close = true;
            } else if (w == "none") {
                s.none = true;
            } else {
                if (w.size() % 2 != 0)
                    return false;
                for (size_t i = 0; i < w.size(); i += 2)
                    s.body.push_back(static_cast<char>(std::stoul(w.substr(i, 2), nullptr, 16)));
            }
        }
        if (any)
            steps.push_back(s);
    }
    return !steps.empty();
}

void put32(std::string &out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char *>(&v), 4);
}

bool read_full(int fd, char *buf, size_t n) {
    while (n > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0) {  // idle, or a signal came
            if (g_stop)
                return false;
            unregister_if_asked();
            continue;
        }
        ssize_t got = read(fd, buf, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One whole request record (its fragments joined), at most 1 MB.
bool read_record(int fd, std::string &rec) {
    rec.clear();
    for (;;) {
        uint32_t mark;
        if (!read_full(fd, reinterpret_cast<char *>(&mark), 4))
            return false;
        mark = ntohl(mark);
        size_t len = mark & 0x7fffffffu;
        if (rec.size() + len > (1u << 20))
            return false;
        size_t at = rec.size();
        rec.resize(at + len);
        if (!read_full(fd, rec.data() + at, len))
            return false;
        if (mark & 0x80000000u)
            return true;
    }
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool answer(int fd, uint32_t xid, const Step &s) {
    std::string head;
    put32(head, xid);
    put32(head, 1);  // REPLY
    put32(head, 0);  // MSG_ACCEPTED
    put32(head, 0);  // verifier AUTH_NONE
    put32(head, 0);
    put32(head, 0);  // SUCCESS
    head += s.body;
    unsigned long total = head.size() + s.zeros;
    std::string mark;
    put32(mark, 0x80000000u | static_cast<uint32_t>(total & 0x7fffffffu));
    std::string msg = mark + head;
    if (s.trickle_ms > 0) {
        for (char c : msg) {
            if (g_stop || !send_all(fd, &c, 1))
                return false;
            struct timespec ts = {s.trickle_ms / 1000, (s.trickle_ms % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    } else if (!send_all(fd, msg.data(), msg.size())) {
        return false;
    }
    std::string chunk(65536, '\0');
    for (unsigned long left = s.zeros; left > 0 && !g_stop;) {
        size_t n = left < chunk.size() ? left : chunk.size();
        if (!send_all(fd, chunk.data(), n))
            return false;
        left -= n;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long prog = 0, vers = 1;
    std::string script, record_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--prog")
            prog = strtoul(argv[i + 1], nullptr, 0);
        else if (opt == "--vers")
            vers = strtoul(argv[i + 1], nullptr, 0);
        else if (opt == "--script")
            script = argv[i + 1];
        else if (opt == "--record")
            record_path = argv[i + 1];
        else {
            fprintf(stderr, "hostile_rpcd: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<Step> steps;
    if (prog == 0 || !parse_script(script, steps)) {
        fprintf(stderr, "hostile_rpcd: needs --prog and a readable, valid --script\n");
        return 2;
    }
    FILE *record = record_path.empty() ? nullptr : fopen(record_path.c_str(), "a");
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);

    char host[256];
    gethostname(host, sizeof host);
    host[sizeof host - 1] = '\0';
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) {
        fprintf(stderr, "hostile_rpcd: %s has no IPv4 address\n", host);
        return 2;
    }
    struct sockaddr_in addr;
    memcpy(&addr, res->ai_addr, sizeof addr);
    freeaddrinfo(res);
    addr.sin_port = 0;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t alen = sizeof addr;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(lfd, 16) != 0 || getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
        fprintf(stderr, "hostile_rpcd: cannot listen: %s\n", strerror(errno));
        return 2;
    }
    struct netconfig *nc = getnetconfigent("tcp");
    struct netbuf nb = {sizeof addr, sizeof addr, &addr};
    rpcb_unset(prog, vers, nullptr);
    if (nc == nullptr || !rpcb_set(prog, vers, nc, &nb)) {
        if (nc != nullptr)
            freenetconfigent(nc);
        fprintf(stderr, "hostile_rpcd: rpcbind refused the registration\n");
        return 2;
    }
    g_reg = {prog, vers, nc, true};
    printf("ready\n");
    fflush(stdout);

    size_t next = 0;
    while (!g_stop) {
        unregister_if_asked();
        struct pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (record != nullptr) {
            fprintf(record, "conn\n");
            fflush(record);
        }
        std::string rec;
        while (!g_stop && read_record(fd, rec)) {
            if (rec.size() < 24)
                break;
            uint32_t xid, proc;
            memcpy(&xid, rec.data(), 4);
            memcpy(&proc, rec.data() + 20, 4);
            if (record != nullptr) {
                fprintf(record, "call %u\n", ntohl(proc));
                fflush(record);
            }
            const Step &s = steps[next < steps.size() ? next : steps.size() - 1];
            ++next;
            if (s.none || !answer(fd, ntohl(xid), s) || s.close)
                break;
        }
        close(fd);
    }
    if (g_reg.registered)
        rpcb_unset(prog, vers, nc);
    freenetconfigent(nc);
    if (record != nullptr)
        fclose(record);
    return 0;
}
