// The shared-disk daemon client against the stand-in daemon over the real
// transports: request bytes, results, time-outs and the nodes reached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ndsd_fixture.h"
#include "ndshared.h"
#include "test_support.h"

using testsupport::NdsdDaemon;
using testsupport::node_address;

namespace {

// The argument bytes, in hex, of a request with these fields and no path.
std::string args_hex(unsigned pid, unsigned usec, unsigned minor) {
    char buf[64];
    snprintf(buf, sizeof buf, "%08x%08x%08x%08x%08x", pid, usec, 0u, minor, 0u);
    return buf;
}

class NdsharedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(d.start({"127.0.0.1"}, answers(), {}, &why)) << why;
    }
    virtual std::vector<std::string> answers() { return {}; }
    NdsdDaemon d;
};

TEST_F(NdsharedTest, RequestBytes) {
    EXPECT_EQ(ndshared_enable_1_client("127.0.0.1", 12), 0);
    EXPECT_EQ(ndshared_disable_1_client("127.0.0.1", -1), 0);
    EXPECT_EQ(ndshared_unlink_1_client("127.0.0.1", "/netdisk/rdsk/nd1"), 0);
    EXPECT_EQ(ndshared_resync_1_client("127.0.0.1"), 0);
    std::vector<testsupport::NdsdRequest> r = d.requests();
    ASSERT_EQ(r.size(), 4u);
    // minor at offset 12, the other integers 0, an empty path (length 0).
    EXPECT_EQ(r[0].proc, 5);
    EXPECT_EQ(r[0].args, args_hex(0, 0, 12));
    EXPECT_EQ(r[1].proc, 4);
    EXPECT_EQ(r[1].args, args_hex(0, 0, 0xffffffffu));
    EXPECT_EQ(r[1].minor, -1);
    // A path: its length, its bytes, zero padding to 4.
    EXPECT_EQ(r[2].proc, 2);
    EXPECT_EQ(r[2].args,
              std::string(32, '0') + "00000011" + "2f6e65746469736b2f7264736b2f6e6431" + "000000");
    EXPECT_EQ(r[2].path, "/netdisk/rdsk/nd1");
    // resync: the caller's process number and the clock's microseconds.
    EXPECT_EQ(r[3].proc, 6);
    EXPECT_EQ(r[3].pid, getpid());
    EXPECT_EQ(r[3].args,
              args_hex(static_cast<unsigned>(getpid()), static_cast<unsigned>(r[3].usec), 0));
    EXPECT_GE(r[3].usec, 0);
    EXPECT_LT(r[3].usec, 1000000);
}

TEST_F(NdsharedTest, SlinkAnswersTheDaemonsText) {
    const char *t = ndshared_slink_1_client("127.0.0.1", "/dev/rdsk/c1t0d0s0");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "/dev/rdsk/c1t0d0s0@127.0.0.1");
    t = ndshared_slink_1_client("127.0.0.1", "p2");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "p2@127.0.0.1");
}

class RefusingDaemon : public NdsharedTest {
    std::vector<std::string> answers() override {
        return {"* * status=1 errno=2 text=refused anyway"};
    }
};

// Every client function's result when the daemon refuses, for any answer text.
TEST_F(RefusingDaemon, RefusalResults) {
    testsupport::StderrCapture err;
    EXPECT_EQ(ndshared_slink_1_client("127.0.0.1", "p"), nullptr);
    EXPECT_EQ(ndshared_unlink_1_client("127.0.0.1", "p"), 2);
    EXPECT_EQ(ndshared_touch_1_client("127.0.0.1", "p"), 1);
    EXPECT_EQ(ndshared_disable_1_client("127.0.0.1", 3), 1);
    EXPECT_EQ(ndshared_enable_1_client("127.0.0.1", 3), 1);
    EXPECT_EQ(ndshared_resync_1_client("127.0.0.1"), 1);
    EXPECT_EQ(err.text(), "");  // a refusal is not an RPC error
}

class OtherErrno : public NdsharedTest {
    std::vector<std::string> answers() override { return {"* unlink status=1 errno=13"}; }
};

TEST_F(OtherErrno, UnlinkPassesTheDaemonsErrno) {
    EXPECT_EQ(ndshared_unlink_1_client("127.0.0.1", "p"), 13);
}

std::vector<std::pair<unsigned long, long>> g_timeouts;
long g_override_s = 0;

void record_timeout(CLIENT *c, unsigned long proc) {
    struct timeval tv = {};
    clnt_control(c, CLGET_TIMEOUT, reinterpret_cast<char *>(&tv));
    g_timeouts.push_back({proc, tv.tv_sec});
    if (g_override_s > 0) {
        struct timeval shorter = {g_override_s, 0};
        clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&shorter));
    }
}

TEST_F(NdsharedTest, TimeoutsAsSetOnTheClient) {
    g_timeouts.clear();
    ndshared_client_hook = record_timeout;
    ndshared_slink_1_client("127.0.0.1", "p");
    ndshared_unlink_1_client("127.0.0.1", "p");
    ndshared_touch_1_client("127.0.0.1", "p");
    ndshared_disable_1_client("127.0.0.1", 1);
    ndshared_enable_1_client("127.0.0.1", 1);
    ndshared_resync_1_client("127.0.0.1");
    ndshared_client_hook = nullptr;
    std::vector<std::pair<unsigned long, long>> want = {{1, 25}, {2, 25}, {3, 25},
                                                        {4, 25}, {5, 25}, {6, 360}};
    EXPECT_EQ(g_timeouts, want);
}

class SilentDaemon : public NdsharedTest {
    std::vector<std::string> answers() override { return {"* * drop"}; }
};

// A daemon that does not answer within the time-out (shortened here to one
// second on the client) fails the call: -1 for unlink, 1 for the others, and
// the call error on the standard error stream.
TEST_F(SilentDaemon, TimedOutCallFails) {
    g_override_s = 1;
    ndshared_client_hook = record_timeout;
    testsupport::StderrCapture err;
    EXPECT_EQ(ndshared_unlink_1_client("127.0.0.1", "p"), -1);
    EXPECT_EQ(ndshared_enable_1_client("127.0.0.1", 1), 1);
    EXPECT_EQ(ndshared_slink_1_client("127.0.0.1", "p"), nullptr);
    ndshared_client_hook = nullptr;
    g_override_s = 0;
    std::string text = err.text();
    EXPECT_NE(text.find("unlink failed"), std::string::npos) << text;
    EXPECT_NE(text.find("enable rpc failed"), std::string::npos) << text;
    EXPECT_NE(text.find("slink rpc failed"), std::string::npos) << text;
    EXPECT_EQ(d.requests().size(), 3u);
}

// No client can be made: 1 for unlink and the others, the creation error for
// the host on the standard error stream.
TEST(NdsharedNoDaemon, UnreachableHost) {
    testsupport::StderrCapture err;
    EXPECT_EQ(ndshared_unlink_1_client("nohost.invalid", "p"), 1);
    EXPECT_EQ(ndshared_enable_1_client("nohost.invalid", 1), 1);
    EXPECT_EQ(ndshared_resync_1_client("nohost.invalid"), 1);
    EXPECT_EQ(ndshared_slink_1_client("nohost.invalid", "p"), nullptr);
    EXPECT_EQ(ndshared_unlink_1_client(nullptr, "p"), 1);
    EXPECT_NE(err.text().find("nohost.invalid"), std::string::npos) << err.text();
}

// One stand-in serves several nodes, each by its own loopback address, and
// answers each as it is told.
TEST(NdsharedCluster, NodesToldApart) {
    if (!testsupport::loopback_nodes_assigned(3))
        GTEST_SKIP() << "needs 127.0.0.2-4 on the loopback interface (run as root: "
                        "tests/support/cluster_netns)";
    NdsdDaemon d;
    std::string why;
    ASSERT_TRUE(d.start({node_address(0), node_address(1), node_address(2)},
                        {node_address(1) + " enable status=1"}, {}, &why))
        << why;
    EXPECT_EQ(ndshared_enable_1_client(node_address(0).c_str(), 7), 0);
    EXPECT_EQ(ndshared_enable_1_client(node_address(1).c_str(), 7), 1);
    EXPECT_EQ(ndshared_enable_1_client(node_address(2).c_str(), 7), 0);
    const char *t = ndshared_slink_1_client(node_address(2).c_str(), "x");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, ("x@" + node_address(2)).c_str());
    std::vector<testsupport::NdsdRequest> r = d.requests();
    ASSERT_EQ(r.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r[i].node, node_address(i));
    EXPECT_EQ(r[3].node, node_address(2));
}

// Registration rules of the stand-in: a live holder makes a second one refuse
// with status 3; its registration is gone after SIGTERM, so a new one starts.
TEST(NdsdStandin, RegistrationRules) {
    NdsdDaemon first;
    std::string why;
    ASSERT_TRUE(first.start({"127.0.0.1"}, {}, {}, &why)) << why;
    testsupport::RunResult second = testsupport::run({NDSD_PATH, "--node", "127.0.0.1"});
    EXPECT_EQ(second.exit_code, 3) << second.err;
    first.stop();
    struct netconfig *nc = getnetconfigent("udp");
    struct netbuf nb;
    char buf[128];
    nb.buf = buf;
    nb.maxlen = sizeof buf;
    EXPECT_FALSE(rpcb_getaddr(100251, 1, nc, &nb, "127.0.0.1"));
    // A stale registration (nobody serves it) is cleared.
    struct netbuf *stale = uaddr2taddr(nc, "127.0.0.1.0.9");
    ASSERT_TRUE(rpcb_set(100251, 1, nc, stale));
    NdsdDaemon again;
    EXPECT_TRUE(again.start({"127.0.0.1"}, {}, {}, &why)) << why;
    EXPECT_EQ(ndshared_touch_1_client("127.0.0.1", "p"), 0);
    free(stale->buf);
    free(stale);
    freenetconfigent(nc);
}

// Without a rule the stand-in acts on files under --root DIR/NODE: unlink
// of a missing node answers errno 2, touch creates it, a ".." component is
// refused; rules come from --script as well.
TEST(NdsdStandin, RootAndScript) {
    NdsdDaemon d;
    std::string dir = d.dir() + "/nodes";
    ASSERT_EQ(system(("mkdir -p " + dir + "/127.0.0.1/netdisk/rdsk").c_str()), 0);
    ASSERT_TRUE(testsupport::write_file(d.dir() + "/script",
                                        "# answers\nanswer * enable status=1 # refused\n"));
    std::string why;
    ASSERT_TRUE(d.start({"127.0.0.1"}, {}, {"--root", dir, "--script", d.dir() + "/script"}, &why))
        << why;
    EXPECT_EQ(ndshared_unlink_1_client("127.0.0.1", "/netdisk/rdsk/nd1"), 2);
    EXPECT_EQ(ndshared_touch_1_client("127.0.0.1", "/netdisk/rdsk/nd1"), 0);
    EXPECT_TRUE(testsupport::exists(dir + "/127.0.0.1/netdisk/rdsk/nd1"));
    EXPECT_EQ(ndshared_unlink_1_client("127.0.0.1", "/netdisk/rdsk/nd1"), 0);
    EXPECT_FALSE(testsupport::exists(dir + "/127.0.0.1/netdisk/rdsk/nd1"));
    EXPECT_EQ(ndshared_unlink_1_client("127.0.0.1", "/netdisk/rdsk/../../../x"), 22);
    EXPECT_EQ(ndshared_enable_1_client("127.0.0.1", 1), 1);
    EXPECT_EQ(ndshared_disable_1_client("127.0.0.1", 1), 0);
}

bool registered(const char *netid) {
    struct netconfig *nc = getnetconfigent(netid);
    struct netbuf nb;
    char buf[128];
    nb.buf = buf;
    nb.maxlen = sizeof buf;
    bool found = nc != nullptr && rpcb_getaddr(100251, 1, nc, &nb, "127.0.0.1");
    freenetconfigent(nc);
    return found;
}

// Stand-ins started at the same moment: one serves, registered on every
// transport; each of the others refuses with 2 and leaves the registrations
// of the one that serves alone. Its stop removes them.
TEST(NdsdStandin, StartedTogetherOneServes) {
    testsupport::TempRoot root;
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i)
        pids.push_back(testsupport::spawn({NDSD_PATH}, root.path() + "/log" + std::to_string(i)));
    std::vector<int> status(pids.size(), -1);
    size_t running = pids.size();
    for (int waited = 0; waited < 5000 && running > 1; waited += 20) {
        usleep(20 * 1000);
        for (size_t i = 0; i < pids.size(); ++i) {
            int st;
            if (status[i] == -1 && waitpid(pids[i], &st, WNOHANG) == pids[i]) {
                status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
                --running;
            }
        }
    }
    usleep(300 * 1000);  // a late loser would remove the registrations now
    pid_t winner = -1;
    std::string winner_log;
    for (size_t i = 0; i < pids.size(); ++i) {
        std::string log = root.path() + "/log" + std::to_string(i);
        if (status[i] == -1) {
            EXPECT_EQ(winner, -1) << "two stand-ins serve";
            EXPECT_TRUE(testsupport::wait_ready(log, pids[i], 1000)) << testsupport::read_file(log);
            winner = pids[i];
            winner_log = log;
        } else {
            EXPECT_EQ(status[i], 3) << testsupport::read_file(log);
        }
    }
    ASSERT_NE(winner, -1) << "none serves";
    EXPECT_TRUE(registered("udp"));
    EXPECT_TRUE(registered("tcp"));
    EXPECT_EQ(ndshared_touch_1_client("127.0.0.1", "p"), 0);
    EXPECT_EQ(testsupport::stop(winner, 5000), 0) << testsupport::read_file(winner_log);
    EXPECT_FALSE(registered("udp"));
    EXPECT_FALSE(registered("tcp"));
}

// An RPC call of the null procedure of program 100251 over a connection.
std::string null_call(uint32_t xid) {
    const uint32_t words[] = {0x80000028, xid, 0, 2, 100251, 1, 0, 0, 0, 0, 0};
    std::string out;
    for (uint32_t w : words) {
        uint32_t be = htonl(w);
        out.append(reinterpret_cast<const char *>(&be), sizeof be);
    }
    return out;
}

// Connections that arrive while others are being served make the RPC library
// grow (and move) its array of polled descriptors. The stand-in must go on
// with the array it polled, not read the one freed under it: here freed
// memory is filled with 'A' in the sanitizer build, so such a read takes
// 0x41414141 for a descriptor.
TEST(NdsdStandin, NewConnectionWhileOthersAreServed) {
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":max_free_fill_size=65536:free_fill_byte=65").c_str(), 1);
    NdsdDaemon d;
    std::string why;
    bool started = d.start({"127.0.0.1"}, {}, {}, &why);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ASSERT_TRUE(started) << why;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    sa.sin_port = htons(pmap_getport(&sa, 100251, 1, IPPROTO_TCP));
    ASSERT_NE(sa.sin_port, 0);
    auto connected = [&sa](bool wait) {
        int fd = socket(AF_INET, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
        int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        EXPECT_TRUE(r == 0 || (!wait && errno == EINPROGRESS)) << strerror(errno);
        return fd;
    };
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i)
        fds.push_back(connected(true));
    usleep(300 * 1000);  // all accepted
    // Requests on every connection and a new connection, all seen at once.
    ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
    for (int fd : fds) {
        std::string call = null_call(static_cast<uint32_t>(fd));
        ASSERT_EQ(write(fd, call.data(), call.size()), static_cast<ssize_t>(call.size()));
    }
    fds.push_back(connected(false));
    usleep(200 * 1000);
    ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
        struct pollfd p = {fds[i], POLLIN, 0};
        char reply[64];
        EXPECT_EQ(poll(&p, 1, 5000), 1) << "connection " << i;
        EXPECT_GT(read(fds[i], reply, sizeof reply), 0) << "connection " << i;
    }
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(ndshared_touch_1_client("127.0.0.1", "p"), 0);
    EXPECT_EQ(kill(d.pid(), 0), 0) << "the stand-in died";
}

// A client that stops in the middle of a request over a connection holds up
// no other (the RPC library would otherwise wait 35 s for the rest).
TEST_F(NdsharedTest, HalfSentRequestHoldsUpNoOther) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    sa.sin_port = htons(pmap_getport(&sa, 100251, 1, IPPROTO_TCP));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    std::string half = null_call(1).substr(0, 8);
    ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    usleep(200 * 1000);
    CLIENT *c = clnt_create("127.0.0.1", 100251, 1, "tcp");
    ASSERT_NE(c, nullptr);
    struct timeval tv = {5, 0};
    xdrproc_t none = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    EXPECT_EQ(clnt_call(c, NULLPROC, none, nullptr, none, nullptr, tv), RPC_SUCCESS);
    clnt_destroy(c);
    close(fd);
}

TEST(NdsdStandin, BadUsage) {
    testsupport::TempRoot root;
    std::string fifo = root.path() + "/fifo";  // nobody reads it: refused, not waited on
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 2: bad usage, with its reason; 1: a file that cannot be used.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *reason;
    } cases[] = {
        {{"--answer", "* nosuchproc status=1"}, 2, "bad value for --answer"},
        {{"--answer", "* enable status=x"}, 2, "bad value for --answer"},
        {{"--answer", "* enable status=4294967296"}, 2, "bad value for --answer"},
        {{"--answer", "* enable delay=3600001"}, 2, "bad value for --answer"},
        {{"--bogus", "1"}, 2, "unknown option --bogus"},
        {{"--node"}, 2, "--node needs a value"},
        {{"--record", fifo}, 1, "cannot write"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {NDSD_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::RunResult r = testsupport::run(argv, "", 10);
        EXPECT_EQ(r.exit_code, c.status) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

}  // namespace
