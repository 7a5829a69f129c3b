// The RPC stand-ins' service loop against hostile local clients, as separate
// processes over real connections: records held half sent, records too
// large, stalled requests, requests that fail to decode, thousands of idle
// connections, and a port squatted by another user.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ccd_reference.h"
#include "ccdd_standin.h"
#include "ndsd_fixture.h"
#include "rpc_client.h"
#include "spawn.h"
#include "test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::string be32(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// A call header of procedure proc (40 bytes, no credential).
std::string call_header(uint32_t xid, uint32_t prog, uint32_t proc) {
    std::string h;
    for (uint32_t w : {xid, 0u, 2u, prog, 1u, proc, 0u, 0u, 0u, 0u})
        h += be32(w);
    return h;
}

std::string record(const std::string &body) {
    return be32(0x80000000u | static_cast<uint32_t>(body.size())) + body;
}

// An XDR string that announces `announced` bytes and carries `given`.
std::string xdr_text(uint32_t announced, size_t given) {
    return be32(announced) + std::string((given + 3) & ~size_t{3}, 'n');
}

// One of the two RPC stand-ins, as the tests need it.
struct Target {
    const char *name;
    uint32_t prog;
    size_t max_record;
    // The arguments of a request that fails to decode after a 4000-byte
    // text was decoded (the shared-disk request ends in its text: there the
    // text itself is cut short).
    uint32_t bad_proc;
    std::string bad_args;
};

const Target kCcdd = {"ccdd", 1049159, 16u << 20, 13, xdr_text(4000, 4000)};
const Target kNdsd = {"ndsd", 100251, 64u << 10, 1, std::string(16, '\0') + xdr_text(8000, 4000)};

class Service : public ::testing::TestWithParam<const Target *> {
  protected:
    testsupport::TempRoot root;
    pid_t pid = -1;
    std::string log = root.path() + "/daemon.log";

    void TearDown() override {
        if (pid > 0) {
            EXPECT_EQ(testsupport::stop(pid, 5000), 0) << testsupport::read_file(log);
        }
    }

    const Target &t() const { return *GetParam(); }

    std::vector<std::string> argv(const std::vector<std::string> &extra) {
        std::vector<std::string> a;
        if (&t() == &kCcdd) {
            std::string ccd = root.path() + "/clu.ccd";
            testsupport::write_file(ccd, testsupport::ccd_with_record(testsupport::kRowsOfK));
            a = {testsupport::CcddStandin::program(), "--root", root.path(), "--ccd", "clu=" + ccd};
        } else {
            a = {NDSD_PATH, "--node", "127.0.0.1"};
        }
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    pid_t start(const std::vector<std::string> &extra = {}) {
        pid = testsupport::spawn_ready(argv(extra), log, 10000);
        return pid;
    }

    // The daemon's connection-oriented address, from rpcbind.
    sockaddr_storage address() {
        sockaddr_storage ss = {};
        char host[256] = {};
        if (&t() == &kCcdd)
            gethostname(host, sizeof host - 1);
        else
            strcpy(host, "127.0.0.1");
        netconfig *nc = getnetconfigent("tcp");
        netbuf nb = {sizeof ss, 0, &ss};
        EXPECT_TRUE(rpcb_getaddr(t().prog, 1, nc, &nb, host));
        freenetconfigent(nc);
        return ss;
    }

    int connect_to(const sockaddr_storage &ss) {
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<const sockaddr *>(&ss),
                    ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    // Another client's ordinary request through the RPC library (an attach
    // for the CCD daemon, the null procedure for the shared-disk daemon):
    // whether it was answered, and in how many milliseconds.
    bool served(long *ms) {
        Clock::time_point t0 = Clock::now();
        bool ok;
        if (&t() == &kCcdd) {
            ok = ccddrpc::attach("clu").ret == 0;
        } else {
            CLIENT *c = clnt_create("127.0.0.1", t().prog, 1, "tcp");
            ok = c != nullptr;
            if (c != nullptr) {
                struct timeval tv = {10, 0};
                xdrproc_t none =
                    reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
                ok = clnt_call(c, NULLPROC, none, nullptr, none, nullptr, tv) == RPC_SUCCESS;
                clnt_destroy(c);
            }
        }
        *ms = ms_since(t0);
        return ok;
    }

    long rss_kb() {
        std::string s = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
        size_t at = s.find("VmRSS:");
        return at == std::string::npos ? -1 : atol(s.c_str() + at + 6);
    }

    int descriptors() {
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        int n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (readdir(d) != nullptr)
                ++n;
            closedir(d);
        }
        return n - 2;
    }
};

// Whether the daemon closed fd within ms (end of file or a reset).
bool closed_within(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char b[64];
    return read(fd, b, sizeof b) <= 0;
}

TEST_P(Service, HeldRecordsHoldUpNoOther) {
    ASSERT_GT(start(), 0) << testsupport::read_file(log);
    sockaddr_storage ss = address();
    long ms = 0;
    ASSERT_TRUE(served(&ms));
    // Eight connections announce a record larger than any buffer, send the
    // call header and hold.
    std::vector<int> held;
    std::string half = be32(0x80000000u | static_cast<uint32_t>(t().max_record - 8)) +
                       call_header(1, t().prog, t().bad_proc);
    for (int i = 0; i < 8; ++i) {
        int fd = connect_to(ss);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        held.push_back(fd);
    }
    usleep(100 * 1000);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(served(&ms));
        EXPECT_LT(ms, 1000) << "another client waited behind the held records";
    }
    for (int fd : held)
        close(fd);
}

TEST_P(Service, RecordBeyondTheLargestRequestIsRefusedBeforeItsBody) {
    ASSERT_GT(start(), 0) << testsupport::read_file(log);
    sockaddr_storage ss = address();
    struct Case {
        uint32_t mark;
        bool refused;
    } cases[] = {
        {0x80000000u | static_cast<uint32_t>(t().max_record + 1), true},
        {0x7fffffffu, true},  // a first fragment that alone is too long
        {0x80000000u | static_cast<uint32_t>(t().max_record), false},
    };
    for (const Case &c : cases) {
        int fd = connect_to(ss);
        ASSERT_GE(fd, 0);
        std::string head = be32(c.mark) + call_header(2, t().prog, 0);
        ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(closed_within(fd, c.refused ? 2000 : 300), c.refused) << std::hex << c.mark;
        close(fd);
    }
    long ms = 0;
    EXPECT_TRUE(served(&ms));
}

TEST_P(Service, StalledRequestIsClosedAtItsDeadlineAnIdleOneKept) {
    ASSERT_GT(start({"--request-ms", "500"}), 0) << testsupport::read_file(log);
    sockaddr_storage ss = address();
    int idle = connect_to(ss), stalled = connect_to(ss), trickled = connect_to(ss);
    ASSERT_GE(idle, 0);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(trickled, 0);
    std::string rec = record(call_header(3, t().prog, 0));
    Clock::time_point t0 = Clock::now();
    ASSERT_EQ(write(stalled, rec.data(), 8), 8);
    // One byte every 100 ms: the deadline does not move with each byte.
    bool trickle_closed = false;
    for (size_t i = 0; i < rec.size() - 1 && !trickle_closed; ++i) {
        if (write(trickled, rec.data() + i, 1) != 1)
            trickle_closed = true;
        trickle_closed = trickle_closed || closed_within(trickled, 100);
    }
    EXPECT_TRUE(trickle_closed);
    EXPECT_TRUE(closed_within(stalled, 3000));
    long ms = ms_since(t0);
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 3000);
    // The idle connection stays, and is served.
    EXPECT_FALSE(closed_within(idle, 0));
    ASSERT_EQ(write(idle, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    char reply[64];
    pollfd p = {idle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(read(idle, reply, sizeof reply), 28);  // mark and an empty accepted reply
    close(idle);
    close(stalled);
    close(trickled);
}

TEST_P(Service, RequestsThatFailToDecodeLeaveNothingBehind) {
    ASSERT_GT(start(), 0) << testsupport::read_file(log);
    sockaddr_storage ss = address();
    int fd = connect_to(ss);
    ASSERT_GE(fd, 0);
    std::string bad = record(call_header(7, t().prog, t().bad_proc) + t().bad_args);
    // The first is answered "garbage arguments".
    ASSERT_EQ(write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    char reply[64];
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(fd, reply, sizeof reply), 28);
    uint32_t stat;
    memcpy(&stat, reply + 24, 4);
    EXPECT_EQ(ntohl(stat), static_cast<uint32_t>(GARBAGE_ARGS));

    // A flood of them, while a reader takes the answers.
    std::thread reader([fd] {
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    auto flood = [&](int n) {
        std::string many;
        for (int i = 0; i < 100; ++i)
            many += bad;
        for (int i = 0; i < n / 100; ++i)
            ASSERT_EQ(write(fd, many.data(), many.size()), static_cast<ssize_t>(many.size()));
    };
    flood(1000);  // the allocator settles first
    long before = rss_kb();
    flood(5000);  // 20 MB of decoded texts if each stayed
    shutdown(fd, SHUT_WR);
    reader.join();  // the daemon closed the connection: it read everything
    close(fd);
    long after = rss_kb();
    long ms = 0;
    EXPECT_TRUE(served(&ms));
#ifndef UNDER_ASAN  // its quarantine keeps freed memory; its leak check runs at the stop
    EXPECT_LT(after - before, 6 * 1024) << before << " kB, then " << after << " kB";
#endif
    (void)before;
    (void)after;
}

TEST_P(Service, ThousandsOfIdleConnectionsAreBoundedAndLeaveNothing) {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    const int want = 3000;
    if (rl.rlim_cur < want + 100) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, want + 100);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < want + 100)
        GTEST_SKIP() << "needs " << want + 100 << " descriptors, the limit is " << rl.rlim_cur;
    ASSERT_GT(start(), 0) << testsupport::read_file(log);
    sockaddr_storage ss = address();
    long ms = 0;
    ASSERT_TRUE(served(&ms));
    long before = rss_kb();
    int base = descriptors();
    std::vector<int> fds;
    for (int i = 0; i < want; ++i) {
        int fd = connect_to(ss);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    ASSERT_TRUE(served(&ms));
    EXPECT_LT(ms, 2000);
    // The limit holds (256 connections).
    EXPECT_LE(descriptors() - base, 256);
    long held = rss_kb();
    for (int fd : fds)
        close(fd);
    usleep(200 * 1000);
    ASSERT_TRUE(served(&ms));
    EXPECT_LE(descriptors() - base, 1);
#ifndef UNDER_ASAN
    EXPECT_LT(held - before, 8 * 1024) << before << " kB, then " << held << " kB";
    EXPECT_LT(rss_kb() - before, 2 * 1024) << before << " kB, then " << rss_kb() << " kB";
#endif
    (void)before;
    (void)held;
}

// A killed daemon leaves its registration; another user binds its port.
// Clients refuse such a socket, and the daemon, started again as root, takes
// the registration back and says so.
TEST_P(Service, PortOfAStaleRegistrationSquattedByAnotherUserIsTakenBack) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to hold the port as another user (65534)";
    ASSERT_GT(start(), 0) << testsupport::read_file(log);
    sockaddr_storage ss = address();
    kill(pid, SIGKILL);
    testsupport::stop(pid);
    pid = -1;

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = fork();
    if (squatter == 0) {
        close(ready[0]);
        int fd = -1;
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
            setresuid(65534, 65534, 65534) == 0)
            fd = socket(ss.ss_family, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        char ok = fd >= 0 &&
                          bind(fd, reinterpret_cast<sockaddr *>(&ss),
                               ss.ss_family == AF_INET ? sizeof(sockaddr_in)
                                                       : sizeof(sockaddr_in6)) == 0 &&
                          listen(fd, 8) == 0
                      ? 'y'
                      : 'n';
        ssize_t w = write(ready[1], &ok, 1);
        (void)w;
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y') << "the squatter could not bind the port";

    EXPECT_GT(start(), 0) << testsupport::read_file(log);
    EXPECT_NE(testsupport::read_file(log).find("took back the registration"), std::string::npos)
        << testsupport::read_file(log);
    long ms = 0;
    EXPECT_TRUE(served(&ms));
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
}

// Started with its standard descriptors closed, the daemon serves, and none
// of its sockets takes their place (where its messages would go).
TEST_P(Service, StartsWithItsStandardDescriptorsClosed) {
    std::vector<std::string> a = argv({});
    std::string cmd = "exec 0<&- 1>&- 2>&-; exec";
    for (const std::string &w : a)
        cmd += " '" + w + "'";
    pid = testsupport::spawn({"/bin/sh", "-c", cmd});
    ASSERT_GT(pid, 0);
    long ms = 0;
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        usleep(25 * 1000);
        up = served(&ms);
    }
    ASSERT_TRUE(up);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
}

INSTANTIATE_TEST_SUITE_P(Standins, Service, ::testing::Values(&kCcdd, &kNdsd),
                         [](const ::testing::TestParamInfo<const Target *> &i) {
                             return std::string(i.param->name);
                         });

}  // namespace
