// The RPC service loop in this process, over real sockets on the loopback
// address: what it answers to calls it does not serve, its worker pool, and
// the descriptors, timers and posts a daemon adds to it.
#include "rpcsvc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kProg = 0x20000077;  // in the range for local use

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Handlers running now, in every server of the process.
std::atomic<int> g_in_handler{0};

// Procedure 1: sleeps for its argument's milliseconds, answers it plus one.
rpcsvc::Outcome sleep_then_answer(const rpcsvc::Call &, void *args, void *result, void *) {
    ++g_in_handler;
    unsigned ms = *static_cast<unsigned *>(args);
    usleep(ms * 1000);
    *static_cast<unsigned *>(result) = ms + 1;
    --g_in_handler;
    return rpcsvc::Outcome::kReply;
}

// Procedure 2: answers as many bytes as its argument asks for.
struct Blob {
    u_int len;
    char *val;
};

extern "C" bool_t xdr_blob(XDR *x, Blob *b) {
    return xdr_bytes(x, &b->val, &b->len, ~0u);
}

rpcsvc::Outcome blob(const rpcsvc::Call &, void *args, void *result, void *) {
    unsigned n = *static_cast<unsigned *>(args);
    auto *b = static_cast<Blob *>(result);
    b->val = static_cast<char *>(calloc(1, n));
    b->len = b->val != nullptr ? n : 0;
    return rpcsvc::Outcome::kReply;
}

const rpcsvc::Proc kProcs[] = {
    {},
    {rpcsvc::xdrproc(xdr_u_int), sizeof(unsigned), rpcsvc::xdrproc(xdr_u_int), sizeof(unsigned),
     sleep_then_answer, nullptr},
    {rpcsvc::xdrproc(xdr_u_int), sizeof(unsigned), rpcsvc::xdrproc(xdr_blob), sizeof(Blob), blob,
     nullptr},
};

std::string be32(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

uint32_t word(const std::string &s, size_t i) {
    uint32_t v = 0;
    if (s.size() >= 4 * (i + 1))
        memcpy(&v, s.data() + 4 * i, 4);
    return ntohl(v);
}

// A server on 127.0.0.1 (tcp and udp) run by a thread of its own.
struct Running {
    rpcsvc::Server server;
    std::thread loop;
    std::thread::id loop_id;
    uint16_t tcp_port = 0, udp_port = 0;

    explicit Running(int workers) : Running(options(workers)) {}
    explicit Running(const rpcsvc::Options &o) : server({kProg, 1, kProcs, 3, nullptr}, o) {
        sockaddr_storage ss = {};
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string why;
        EXPECT_EQ(server.listen({ss}, rpcsvc::kTcp | rpcsvc::kUdp, &why), 0) << why;
        for (const auto &[kind, a] : server.addresses()) {
            uint16_t port = ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
            (kind == rpcsvc::kTcp ? tcp_port : udp_port) = port;
        }
        loop = std::thread([this] {
            loop_id = std::this_thread::get_id();
            server.run();
        });
    }
    ~Running() {
        server.stop();
        loop.join();
    }
    static rpcsvc::Options options(int workers) {
        rpcsvc::Options o;
        o.name = "test";
        o.workers = workers;
        return o;
    }

    int connected() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = to(tcp_port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    sockaddr_in to(uint16_t port) const {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    // One call message over a new connection; the reply's words after its
    // mark, or "" when none came within wait_ms.
    std::string call_tcp(const std::string &msg, int wait_ms = 2000) const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = to(tcp_port);
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string rec = be32(0x80000000u | static_cast<uint32_t>(msg.size())) + msg;
            if (write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size())) {
                pollfd p = {fd, POLLIN, 0};
                char buf[512];
                if (poll(&p, 1, wait_ms) == 1) {
                    ssize_t n = read(fd, buf, sizeof buf);
                    if (n > 4)
                        out.assign(buf + 4, static_cast<size_t>(n) - 4);
                }
            }
        }
        close(fd);
        return out;
    }

    std::string call_udp(const std::string &msg, int wait_ms = 2000) const {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = to(udp_port);
        std::string out;
        if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
            static_cast<ssize_t>(msg.size())) {
            pollfd p = {fd, POLLIN, 0};
            char buf[512];
            if (poll(&p, 1, wait_ms) == 1) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0)
                    out.assign(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        return out;
    }
};

// A call message: xid, CALL, RPC version, program, version, procedure, the
// credential and verifier (flavour, empty body), then the arguments.
std::string call(uint32_t xid, uint32_t rpcvers, uint32_t prog, uint32_t vers, uint32_t proc,
                 uint32_t flavor, const std::string &args) {
    std::string m;
    for (uint32_t w : {xid, 0u, rpcvers, prog, vers, proc, flavor, 0u, 0u, 0u})
        m += be32(w);
    return m + args;
}

// A record of msg; send_rec writes it whole on fd.
std::string record(const std::string &msg) {
    return be32(0x80000000u | static_cast<uint32_t>(msg.size())) + msg;
}

bool send_rec(int fd, const std::string &msg) {
    std::string rec = record(msg);
    return write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
}

// The next reply record on fd, its words after the mark, or "" when none
// came whole within wait_ms.
std::string reply_on(int fd, int wait_ms = 2000) {
    std::string got;
    size_t want = 4;
    for (Clock::time_point t0 = Clock::now(); got.size() < want;) {
        pollfd p = {fd, POLLIN, 0};
        long left = wait_ms - ms_since(t0);
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return "";
        char buf[4096];
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0)
            return "";
        got.append(buf, static_cast<size_t>(n));
        if (got.size() == 4)
            want = 4 + (word(got, 0) & 0x7fffffffu);
    }
    return got.substr(4);
}

TEST(RpcsvcDispatch, AnswersWhatItDoesNotServe) {
    Running r(0);
    // Reply words: xid, REPLY, then MSG_ACCEPTED (0), verifier, accept
    // status, or MSG_DENIED (1) and the reason.
    struct Case {
        const char *what;
        std::string msg;
        std::vector<uint32_t> reply;  // from the third word on; empty: no reply
    } cases[] = {
        {"served", call(1, 2, kProg, 1, 1, AUTH_NONE, be32(5)), {0, 0, 0, SUCCESS, 6}},
        {"credential of the system",
         call(2, 2, kProg, 1, 1, AUTH_SYS, be32(5)),
         {0, 0, 0, SUCCESS, 6}},
        {"null procedure", call(3, 2, kProg, 1, 0, AUTH_NONE, ""), {0, 0, 0, SUCCESS}},
        {"other program", call(4, 2, kProg + 1, 1, 1, AUTH_NONE, be32(5)), {0, 0, 0, PROG_UNAVAIL}},
        {"other version",
         call(5, 2, kProg, 2, 1, AUTH_NONE, be32(5)),
         {0, 0, 0, PROG_MISMATCH, 1, 1}},
        {"unknown procedure", call(6, 2, kProg, 1, 9, AUTH_NONE, be32(5)), {0, 0, 0, PROC_UNAVAIL}},
        {"arguments cut short", call(7, 2, kProg, 1, 1, AUTH_NONE, "ab"), {0, 0, 0, GARBAGE_ARGS}},
        {"RPC version 3", call(8, 3, kProg, 1, 1, AUTH_NONE, be32(5)), {1, RPC_MISMATCH, 2, 2}},
        {"unknown credential",
         call(9, 2, kProg, 1, 1, 6, be32(5)),
         {1, AUTH_ERROR, AUTH_REJECTEDCRED}},
        {"a reply, not a call", be32(10) + be32(1) + std::string(16, '\0'), {}},
        {"empty", "", {}},
    };
    for (const Case &c : cases) {
        for (bool dgram : {false, true}) {
            int wait = c.reply.empty() ? 300 : 2000;
            std::string got = dgram ? r.call_udp(c.msg, wait) : r.call_tcp(c.msg, wait);
            std::vector<uint32_t> words;
            for (size_t i = 2; i < got.size() / 4; ++i)
                words.push_back(word(got, i));
            EXPECT_EQ(words, c.reply) << c.what << (dgram ? " (datagram)" : "");
            if (!c.reply.empty()) {
                EXPECT_EQ(word(got, 0), word(c.msg, 0)) << c.what;
                EXPECT_EQ(word(got, 1), 1u) << c.what;
            }
        }
    }
}

// Whether the server closed fd within ms (what it sends meanwhile is read
// and dropped).
bool closed_within(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    static char b[65536];
    for (Clock::time_point t0 = Clock::now(); ms_since(t0) < ms;) {
        if (poll(&p, 1, 10) == 1 && read(fd, b, sizeof b) <= 0)
            return true;
    }
    return false;
}

// Each bound holds on the loop's thread alone and with a pool, whose
// workers read records and send replies for the connections they hold.
TEST(RpcsvcBounds, SlowReaderHoldsUpNoOtherAndIsClosedAtItsDeadline) {
    for (int workers : {0, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        rpcsvc::Options o = Running::options(workers);
        o.reply_ms = 300;
        Running r(o);
        int slow = r.connected();
        ASSERT_GE(slow, 0);
        // A 32 MB answer, queued and not taken.
        ASSERT_TRUE(send_rec(slow, call(1, 2, kProg, 1, 2, AUTH_NONE, be32(32u << 20))));
        usleep(100 * 1000);
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(word(r.call_tcp(call(2, 2, kProg, 1, 1, AUTH_NONE, be32(0))), 6), 1u);
        EXPECT_LT(ms_since(t0), 200);
        usleep(400 * 1000);
        EXPECT_TRUE(closed_within(slow, 2000));
        close(slow);
    }
}

TEST(RpcsvcBounds, RecordsOfAllConnectionsAreBounded) {
    for (int workers : {0, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        rpcsvc::Options o = Running::options(workers);
        o.max_record = 4u << 20;
        o.max_buffered = 1u << 20;
        Running r(o);
        // Two connections, each 700 kB into a 3 MB record: the second passes
        // the bound of 1 MB and is closed; the first is kept.
        std::string part = be32(0x80000000u | (3u << 20)) + std::string(700 * 1024, 'x');
        int first = r.connected(), second = r.connected();
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        ASSERT_EQ(write(first, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        usleep(100 * 1000);
        ssize_t w = write(second, part.data(), part.size());
        (void)w;  // the server may close it before it takes it all
        EXPECT_TRUE(closed_within(second, 1000));
        EXPECT_FALSE(closed_within(first, 100));
        EXPECT_EQ(word(r.call_tcp(call(3, 2, kProg, 1, 1, AUTH_NONE, be32(0))), 6), 1u);
        close(first);
        close(second);
        // What a served record or a sent reply held counts no more: 700 kB
        // records and replies one after another all fit the bound.
        usleep(100 * 1000);
        int fd = r.connected();
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 3; ++i) {
            std::string pad(700 * 1024, 'y');
            ASSERT_TRUE(send_rec(fd, call(10 + i, 2, kProg, 1, 1, AUTH_NONE, be32(0) + pad)));
            EXPECT_EQ(word(reply_on(fd), 6), 1u) << "record " << i;
            ASSERT_TRUE(send_rec(fd, call(20 + i, 2, kProg, 1, 2, AUTH_NONE, be32(700 * 1024))));
            EXPECT_EQ(reply_on(fd).size(), 7 * 4 + 700 * 1024u) << "reply " << i;
        }
        close(fd);
    }
}

TEST(RpcsvcWorkers, SeveralRequestsAreServedAtOnce) {
    Running r(8);
    Clock::time_point t0 = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            std::string got = r.call_tcp(call(1, 2, kProg, 1, 1, AUTH_NONE, be32(300)));
            if (word(got, 6) == 301)
                ++answered;
        });
    }
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(answered, 8);
    EXPECT_LT(ms_since(t0), 1500) << "eight 300 ms requests were served one after another";
    // Meanwhile the loop itself answers at once.
    t0 = Clock::now();
    std::thread slow([&] { r.call_tcp(call(2, 2, kProg, 1, 1, AUTH_NONE, be32(500))); });
    usleep(50 * 1000);
    EXPECT_EQ(word(r.call_udp(call(3, 2, kProg, 1, 0, AUTH_NONE, "")), 5), SUCCESS);
    EXPECT_LT(ms_since(t0), 400);
    slow.join();
}

// Workers read and send for the connections they hold: peers that stop in
// the middle of a record, or do not read their replies, hold up none of the
// clients that keep a connection and call one after another, and are still
// closed at their deadlines.
TEST(RpcsvcWorkers, ClientsAreServedBesideStalledAndNonReadingPeers) {
    rpcsvc::Options o = Running::options(4);
    o.request_ms = 1500;
    o.reply_ms = 1500;
    Running r(o);
    std::vector<int> stalled, deaf;
    for (int i = 0; i < 6; ++i) {
        int s = r.connected(), d = r.connected();
        ASSERT_GE(s, 0);
        ASSERT_GE(d, 0);
        std::string part = be32(0x80000000u | 1000u) + std::string(10, 'x');
        ASSERT_EQ(write(s, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        ASSERT_TRUE(send_rec(d, call(100 + i, 2, kProg, 1, 2, AUTH_NONE, be32(8u << 20))));
        stalled.push_back(s);
        deaf.push_back(d);
    }
    Clock::time_point t0 = Clock::now();
    usleep(100 * 1000);
    constexpr int kClients = 8, kCalls = 50;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            int fd = r.connected();
            for (int k = 0; k < kCalls && fd >= 0; ++k) {
                uint32_t xid = static_cast<uint32_t>(i * 1000 + k + 1);
                if (!send_rec(fd, call(xid, 2, kProg, 1, 1, AUTH_NONE, be32(k % 2))))
                    break;
                std::string got = reply_on(fd, 1000);
                if (word(got, 0) != xid || word(got, 6) != static_cast<uint32_t>(k % 2 + 1))
                    break;
                ++answered;
            }
            if (fd >= 0)
                close(fd);
        });
    }
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(answered, kClients * kCalls);
    for (int fd : stalled)
        EXPECT_TRUE(closed_within(fd, 3000)) << "a stalled record outlived its deadline";
    usleep(static_cast<useconds_t>(std::max(0L, 2000 - ms_since(t0))) * 1000);
    for (int fd : deaf) {
        // Past its deadline: what the kernel holds of the reply, then the end.
        size_t got = 0;
        bool end = false;
        pollfd p = {fd, POLLIN, 0};
        while (!end && poll(&p, 1, 1000) == 1) {
            static char b[1 << 16];
            ssize_t n = read(fd, b, sizeof b);
            end = n <= 0;
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
        EXPECT_TRUE(end) << "an untaken reply outlived its deadline";
        EXPECT_LT(got, size_t{8} << 20);
    }
    for (int fd : stalled)
        close(fd);
    for (int fd : deaf)
        close(fd);
}

// A connection a worker holds, its request in service or waiting for a
// worker, is never the idle one closed to make room; when every one is held
// the newcomer is refused and the held ones are still answered.
TEST(RpcsvcWorkers, ConnectionLimitSparesConnectionsWorkersHold) {
    rpcsvc::Options o = Running::options(2);
    o.max_connections = 3;
    Running r(o);
    int a = r.connected(), b = r.connected(), c = r.connected();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    usleep(50 * 1000);
    // a, the oldest, is in service; b is the oldest idle one.
    ASSERT_TRUE(send_rec(a, call(1, 2, kProg, 1, 1, AUTH_NONE, be32(400))));
    usleep(100 * 1000);
    int d = r.connected();
    ASSERT_GE(d, 0);
    EXPECT_TRUE(closed_within(b, 1000));
    EXPECT_EQ(word(reply_on(a), 6), 401u);
    ASSERT_TRUE(send_rec(c, call(2, 2, kProg, 1, 1, AUTH_NONE, be32(0))));
    EXPECT_EQ(word(reply_on(c), 6), 1u);

    // All three held: two in service, one waiting for a worker.
    for (int fd : {a, c, d})
        ASSERT_TRUE(send_rec(fd, call(3, 2, kProg, 1, 1, AUTH_NONE, be32(300))));
    usleep(100 * 1000);
    int e = r.connected();
    ASSERT_GE(e, 0);
    EXPECT_TRUE(closed_within(e, 1000));
    for (int fd : {a, c, d})
        EXPECT_EQ(word(reply_on(fd), 6), 301u);
    for (int fd : {a, b, c, d, e})
        close(fd);
}

// stop() while workers hold connections (requests in service, waiting for
// a worker, a record half read): run() returns once the handlers in hand
// have returned, none runs after it, and every connection is closed.
TEST(RpcsvcWorkers, StopWhileWorkersHoldConnections) {
    auto r = std::make_unique<Running>(2);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        int fd = r->connected();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_rec(fd, call(1, 2, kProg, 1, 1, AUTH_NONE, be32(300))));
        fds.push_back(fd);
    }
    int half = r->connected();
    ASSERT_GE(half, 0);
    std::string part = be32(0x80000000u | 100u) + "abc";
    ASSERT_EQ(write(half, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    fds.push_back(half);
    usleep(100 * 1000);
    EXPECT_EQ(g_in_handler, 2);
    r.reset();
    EXPECT_EQ(g_in_handler, 0);
    for (int fd : fds) {
        EXPECT_TRUE(closed_within(fd, 1000));
        close(fd);
    }
}

TEST(RpcsvcLoop, RunsTheDaemonsDescriptorsTimersAndPosts) {
    // What the callbacks touch outlives the loop.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<int> readable{0}, fired{0}, cancelled{0}, posted{0};
    std::atomic<bool> on_loop{true};
    auto r = std::make_unique<Running>(0);
    // Registration happens on the loop's thread, through a post.
    r->server.post([&] {
        r->server.add_fd(p[0], POLLIN, [&](short revents) {
            char b[16];
            if ((revents & POLLIN) && read(p[0], b, sizeof b) > 0)
                ++readable;
            on_loop = on_loop && std::this_thread::get_id() == r->loop_id;
        });
        r->server.add_timer(50, [&] {
            ++fired;
            on_loop = on_loop && std::this_thread::get_id() == r->loop_id;
        });
        uint64_t gone = r->server.add_timer(60, [&] { ++cancelled; });
        r->server.cancel_timer(gone);
    });
    std::thread other([&] {
        r->server.post([&] { ++posted; });
        ASSERT_EQ(write(p[1], "x", 1), 1);
    });
    other.join();
    for (int i = 0; i < 100 && (readable == 0 || fired == 0 || posted == 0); ++i)
        usleep(10 * 1000);
    usleep(50 * 1000);
    EXPECT_EQ(readable, 1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(on_loop);
    r.reset();
    close(p[0]);
    close(p[1]);
}

}  // namespace
