// A local etcd for tests: members as processes on free loopback ports.
#include "etcd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "test_support.h"

namespace testsupport {

namespace {

constexpr const char *kEtcd = "/usr/bin/etcd";

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// One small POST to 127.0.0.1:port, the reply's text ("" on any failure).
std::string post(int port, const std::string &path, const std::string &body) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    struct timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < 65536)
                out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

bool has_leader(int port) {
    std::string r = post(port, "/v3/maintenance/status", "{}");
    size_t at = r.find("\"leader\":\"");
    return r.compare(0, 12, "HTTP/1.0 200") == 0 && at != std::string::npos &&
           r.compare(at + 10, 1, "0") != 0 && r.compare(at + 10, 1, "\"") != 0;
}

// As etcd binds it: connections of the old member left in TIME_WAIT do not
// keep the port, a listener still there does.
bool port_free(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

}  // namespace

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool EtcdCluster::available() {
    return access(kEtcd, X_OK) == 0;
}

std::string EtcdCluster::why_not() {
    return std::string(kEtcd) + " is not installed (Debian package etcd-server)";
}

EtcdCluster::EtcdCluster() {
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/etcd.XXXXXX";
    if (mkdtemp(t.data()) != nullptr)
        dir_ = t;
}

EtcdCluster::~EtcdCluster() {
    for (size_t i = 0; i < members_.size(); ++i) {
        resume(static_cast<int>(i));
        kill(static_cast<int>(i));
    }
    if (!dir_.empty())
        remove_tree(dir_);
}

std::string EtcdCluster::initial_cluster() const {
    std::string s;
    for (const Member &m : members_)
        s += (s.empty() ? "" : ",") + m.name + "=http://127.0.0.1:" + std::to_string(m.peer_port);
    return s;
}

bool EtcdCluster::launch(int i, bool fresh) {
    Member &m = members_[i];
    std::string data = dir_ + "/" + m.name;
    std::string client = "http://127.0.0.1:" + std::to_string(m.client_port);
    std::string peer = "http://127.0.0.1:" + std::to_string(m.peer_port);
    m.pid = spawn({kEtcd,
                   "--name",
                   m.name,
                   "--data-dir",
                   data,
                   "--listen-client-urls",
                   client,
                   "--advertise-client-urls",
                   client,
                   "--listen-peer-urls",
                   peer,
                   "--initial-advertise-peer-urls",
                   peer,
                   "--initial-cluster",
                   initial_cluster(),
                   "--initial-cluster-state",
                   fresh ? "new" : "existing",
                   "--initial-cluster-token",
                   "ccdd-test",
                   "--pre-vote=true",
                   "--max-request-bytes",
                   "67108864",
                   "--quota-backend-bytes",
                   "8589934592",
                   "--auto-compaction-mode",
                   "revision",
                   "--auto-compaction-retention",
                   "1000",
                   "--heartbeat-interval",
                   "50",
                   "--election-timeout",
                   "500",
                   "--logger",
                   "zap",
                   "--log-outputs",
                   "stderr"},
                  dir_ + "/" + m.name + ".log");
    return m.pid > 0;
}

bool EtcdCluster::start(int n) {
    if (dir_.empty() || n < 1 || !members_.empty())
        return false;
    for (int i = 0; i < n; ++i) {
        Member m;
        m.name = "m" + std::to_string(i);
        m.client_port = free_port();
        do {
            m.peer_port = free_port();
        } while (m.peer_port == m.client_port);
        members_.push_back(m);
    }
    for (int i = 0; i < n; ++i) {
        if (!launch(i, true))
            return false;
    }
    for (int t = 0; t < 400; ++t) {
        bool all = true;
        for (const Member &m : members_)
            all = all && has_leader(m.client_port);
        if (all)
            return true;
        sleep_ms(50);
    }
    return false;
}

std::vector<std::string> EtcdCluster::endpoints() const {
    std::vector<std::string> v;
    for (size_t i = 0; i < members_.size(); ++i)
        v.push_back(endpoint(static_cast<int>(i)));
    return v;
}

std::string EtcdCluster::endpoint(int i) const {
    return "http://127.0.0.1:" + std::to_string(members_[i].client_port);
}

void EtcdCluster::kill(int i) {
    Member &m = members_[i];
    if (m.pid > 0) {
        ::kill(m.pid, SIGKILL);
        waitpid(m.pid, nullptr, 0);
        m.pid = -1;
    }
}

bool EtcdCluster::restart(int i) {
    kill(i);
    Member &m = members_[i];
    // A member started again before its old ports are free fails with
    // "address already in use".
    for (int t = 0; t < 200 && !(port_free(m.client_port) && port_free(m.peer_port)); ++t)
        sleep_ms(50);
    return launch(i, false);
}

bool EtcdCluster::compact(int64_t revision) {
    if (members_.empty())
        return false;
    std::string r = post(members_[0].client_port, "/v3/kv/compaction",
                         "{\"revision\":\"" + std::to_string(revision) + "\"}");
    return r.compare(0, 12, "HTTP/1.0 200") == 0;
}

void EtcdCluster::pause(int i) {
    if (members_[i].pid <= 0)
        return;
    ::kill(members_[i].pid, SIGSTOP);
    // kill returns before the member has stopped, and a request sent in
    // between would still be answered: wait until it is stopped.
    int status = 0;
    pid_t r;
    while ((r = waitpid(members_[i].pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (r == members_[i].pid && !WIFSTOPPED(status))
        members_[i].pid = -1;  // it had ended, and is reaped now
}

void EtcdCluster::resume(int i) {
    if (members_[i].pid > 0)
        ::kill(members_[i].pid, SIGCONT);
}

std::string EtcdCluster::log(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= members_.size())
        return "";
    return read_file(dir_ + "/" + members_[i].name + ".log");
}

FakeWatchServer::FakeWatchServer(std::string status, std::vector<std::string> chunks, bool hold)
    : status_(std::move(status)), chunks_(std::move(chunks)), hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
        abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeWatchServer::~FakeWatchServer() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
}

std::string FakeWatchServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeWatchServer::serve() {
    std::vector<int> held;
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
            break;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        struct timeval tv = {1, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        if (got.compare(0, 15, "POST /v3/watch ") != 0) {
            close(c);
            continue;
        }
        ++watches_;
        std::string out = "HTTP/1.1 " + status_ +
                          "\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
        for (const std::string &ch : chunks_) {
            char len[32];
            snprintf(len, sizeof len, "%zx\r\n", ch.size());
            out += len + ch + "\r\n";
        }
        (void)!write(c, out.data(), out.size());
        if (hold_) {
            held.push_back(c);
        } else {
            (void)!write(c, "0\r\n\r\n", 5);
            close(c);
        }
    }
    for (int c : held)
        close(c);
}

}  // namespace testsupport
