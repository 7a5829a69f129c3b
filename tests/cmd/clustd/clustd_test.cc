// The membership daemon as a separate process: its command line, the checks
// it makes of every datagram (the same as the stand-in's, run against both),
// who may make which request, and its answers from a real corosync.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clustd_standin.h"
#include "cluster_paths.h"
#include "clustm.h"
#include "corosync_node.h"
#include "test_support.h"
#include "tli.h"

#ifndef CLUSTD_DAEMON_PATH
#define CLUSTD_DAEMON_PATH ""
#endif

namespace {

using testsupport::TempRoot;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string request(int32_t version, int32_t cmd, int32_t reqid, int32_t first = 0,
                    int32_t second = 0) {
    int32_t w[5] = {version, cmd, reqid, first, second};
    return std::string(reinterpret_cast<const char *>(w), sizeof w);
}

// Sends bytes to the daemon of cluster from an endpoint of its own and waits
// up to wait_ms for a reply.
std::optional<cm_reply> exchange(const std::string &cluster, const std::string &bytes,
                                 int wait_ms = 1000) {
    std::optional<cm_reply> out;
    int fd = t_open(TLI_TICLTS_DEVICE, O_RDWR | O_NONBLOCK, nullptr);
    struct tli_netconfig *nc = tli_getnetconfigent(TLI_TICLTS);
    std::string name = std::string(CM_ADDR_PREFIX) + "-" + cluster;
    struct tli_netbuf *to = nc != nullptr ? tli_name2addr(nc, name.c_str()) : nullptr;
    if (fd >= 0 && to != nullptr && t_bind(fd, nullptr, nullptr) == 0) {
        struct t_unitdata ud = {};
        ud.addr = *to;
        ud.udata = {static_cast<unsigned int>(bytes.size()),
                    static_cast<unsigned int>(bytes.size()), const_cast<char *>(bytes.data())};
        if (t_sndudata(fd, &ud) == 0) {
            long long end = now_ms() + wait_ms;
            while (!out && now_ms() < end) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0)
                    continue;
                cm_reply rep;
                char from[TLI_ADDR_MAX];
                struct t_unitdata in = {};
                in.addr = {sizeof from, 0, from};
                in.udata = {sizeof rep, 0, reinterpret_cast<char *>(&rep)};
                int flags = 0;
                if (t_rcvudata(fd, &in, &flags) == 0 && in.udata.len == sizeof rep)
                    out = rep;
                else if (t_errno == TLOOK)
                    t_rcvuderr(fd, nullptr);
            }
        }
    }
    if (to != nullptr)
        tli_freeaddr(to);
    tli_freenetconfigent(nc);
    if (fd >= 0)
        t_close(fd);
    return out;
}

// The production daemon outside any namespace of its own: what corosync it
// finds does not matter to the checks made before corosync is asked.
class Daemon {
  public:
    Daemon(const TempRoot &root, const std::string &cluster, std::vector<std::string> extra = {}) {
        log_ = root.path() + "/var/tmp/clustd-" + cluster + ".log";
        std::vector<std::string> argv = {
            CLUSTD_DAEMON_PATH, "--root", root.path(), "--cluster", cluster, "--nnodes", "3"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = testsupport::spawn(argv, log_);
        ready_ = testsupport::wait_ready(log_, pid_, 5000);
    }
    ~Daemon() { testsupport::stop(pid_); }
    bool ready() const { return ready_; }
    int stop() {
        int rc = testsupport::stop(pid_);
        pid_ = -1;
        return rc;
    }
    std::string log() const { return testsupport::read_file(log_); }

  private:
    std::string log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(ClustdCommand, UsageHelpVersion) {
    TempRoot root;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
    } cases[] = {
        {{"--help"}, 0, "usage: clustd --cluster NAME", ""},
        {{"--version"}, 0, "clustd ", ""},
        {{}, 2, "", "--cluster NAME is required"},
        {{"--cluster"}, 2, "", "--cluster: unknown option, or its value is missing"},
        {{"--cluster", "c", "--bogus"}, 2, "", "--bogus: unknown option"},
        {{"--cluster", "c", "extra"}, 2, "", "unexpected argument: extra"},
        {{"--cluster", "c", "--nnodes", "3x"}, 2, "", "--nnodes: not a node count: 3x"},
        {{"--cluster", "c", "--nnodes", "-1"}, 2, "", "--nnodes: not a node count"},
        {{"--cluster", "c", "--settle-ms", ""}, 2, "", "--settle-ms: not a time"},
        {{"--root", root.path(), "--cluster", "nocdb"}, 1, "", "cannot read "},
        {{"--root", root.path(), "--cluster", "a/b", "--nnodes", "2"},
         1,
         "",
         "is not a usable name"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {CLUSTD_DAEMON_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        testsupport::RunResult r = testsupport::run(argv, "", 10);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        }
    }
}

TEST(ClustdCommand, NodeCountFromTheConfigurationFileAndTakenAddress) {
    TempRoot root;
    ASSERT_TRUE(
        testsupport::write_file(root.at("/etc/opt/QUAMcluster/conf/cf.cdb"), "cmm.nodes: 4\n"));
    pid_t p = testsupport::spawn({CLUSTD_DAEMON_PATH, "--root", root.path(), "--cluster", "cf"},
                                 root.path() + "/var/tmp/cf.log");
    ASSERT_TRUE(testsupport::wait_ready(root.path() + "/var/tmp/cf.log", p, 5000));
    std::optional<cm_reply> rep = exchange("cf", request(1, CM_REQ_STOP_NODE, 7, 3));
    ASSERT_TRUE(rep.has_value());
    EXPECT_NE(rep->status, CM_ST_BADNODE);  // node 3 of 4 exists
    rep = exchange("cf", request(1, CM_REQ_STOP_NODE, 8, 4));
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->status, CM_ST_BADNODE);
    rep = exchange("cf", request(1, CM_REQ_GETSTATE, 9));
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->nnodes, 4);

    testsupport::RunResult second =
        testsupport::run({CLUSTD_DAEMON_PATH, "--root", root.path(), "--cluster", "cf"}, "", 10);
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_NE(second.err.find("address clustd.cmd-cf is taken"), std::string::npos) << second.err;
    EXPECT_EQ(testsupport::stop(p), 0);
}

// A daemon killed without a chance to clean up leaves its socket behind: the
// next one takes the address over and answers.
TEST(ClustdCommand, StartsAgainAfterAKill) {
    TempRoot root;
    std::string log = root.path() + "/var/tmp/k.log";
    std::vector<std::string> argv = {CLUSTD_DAEMON_PATH, "--root", root.path(), "--cluster", "k",
                                     "--nnodes",         "2"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        testsupport::write_file(log, "");
        pid_t p = testsupport::spawn(argv, log);
        ASSERT_TRUE(testsupport::wait_ready(log, p, 5000)) << testsupport::read_file(log);
        std::optional<cm_reply> rep = exchange("k", request(1, CM_REQ_GETSTATE, 30 + round));
        ASSERT_TRUE(rep.has_value());
        EXPECT_EQ(rep->status, CM_ST_DONE);
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    EXPECT_TRUE(testsupport::exists(root.at(CL_CLUSTD_ADDR_DIR) + "/clustd.cmd-k"));
}

// The checks a daemon makes of a datagram before it asks anything of the
// cluster: the production daemon and the stand-in agree on every one.
TEST(ClustdBadInput, SameChecksAsTheStandIn) {
    struct Case {
        const char *name;
        std::string bytes;
        bool replied;
        int status;
    };
    const Case cases[] = {
        {"empty", "", false, 0},
        {"19 bytes", request(1, CM_REQ_GETSTATE, 11).substr(0, 19), false, 0},
        {"version 0", request(0, CM_REQ_GETSTATE, 12), true, CM_ST_VERSION},
        {"version 2", request(2, CM_REQ_GETSTATE, 13), true, CM_ST_VERSION},
        {"code 9", request(1, 9, 14), true, CM_ST_VERSION},
        {"code -1", request(1, -1, 15), true, CM_ST_VERSION},
        {"stop node 3 of 3", request(1, CM_REQ_STOP_NODE, 16, 3), true, CM_ST_BADNODE},
        {"abort node -1", request(1, CM_REQ_ABORT_NODE, 17, 0xffff), true, CM_ST_BADNODE},
        {"stop node 32767", request(1, CM_REQ_STOP_NODE, 18, 0x7fff), true, CM_ST_BADNODE},
        {"state", request(1, CM_REQ_GETSTATE, 19), true, CM_ST_DONE},
        {"state, 64 bytes", request(1, CM_REQ_GETSTATE, 20) + std::string(44, 'x'), true,
         CM_ST_DONE},
    };
    TempRoot root;
    testsupport::ClustdStandin standin(root, "bs", {"--nnodes", "3"});
    Daemon daemon(root, "bp");
    ASSERT_TRUE(standin.ready());
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    for (const char *cluster : {"bs", "bp"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(cluster) + ": " + c.name);
            std::optional<cm_reply> rep = exchange(cluster, c.bytes, c.replied ? 2000 : 300);
            ASSERT_EQ(rep.has_value(), c.replied);
            if (!rep)
                continue;
            int32_t reqid;
            memcpy(&reqid, c.bytes.data() + 8, sizeof reqid);
            EXPECT_EQ(rep->reqid, reqid);
            EXPECT_EQ(rep->status, c.status);
        }
    }
    EXPECT_EQ(daemon.stop(), 0);
}

// Runs fn in a child process that has become the unprivileged user uid, and
// returns what it wrote to its pipe (one status per request, -1 for none).
std::vector<int> statuses_as(uid_t uid, const std::string &cluster,
                             const std::vector<int32_t> &cmds) {
    int p[2];
    if (pipe(p) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(1);
        for (int32_t cmd : cmds) {
            std::optional<cm_reply> rep = exchange(cluster, request(1, cmd, 100 + cmd), 3000);
            int st = rep ? rep->status : -1;
            if (write(p[1], &st, sizeof st) != sizeof st)
                _exit(1);
        }
        _exit(0);
    }
    close(p[1]);
    std::vector<int> out;
    int st;
    while (read(p[0], &st, sizeof st) == sizeof st)
        out.push_back(st);
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    return out;
}

TEST(ClustdBadInput, OnlyRootOrItsOwnUserChangesTheCluster) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (to send as another user)";
    TempRoot root;
    // Another user must be able to reach the address.
    for (std::string d = root.at(CL_CLUSTD_ADDR_DIR); d.size() >= root.path().size();
         d = d.substr(0, d.rfind('/')))
        chmod(d.c_str(), 0755);
    Daemon daemon(root, "pv");
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    std::vector<int32_t> cmds = {CM_REQ_GETSTATE,           CM_REQ_STOP_NODE,
                                 CM_REQ_ABORT_ALL,          CM_REQ_RECONFIGURE,
                                 CM_REQ_ABORTPARTITION,     CM_REQ_CONTINUEPARTITION,
                                 CM_REQ_CONNECTIVITY_CHANGE};
    std::vector<int> other = statuses_as(65534, "pv", cmds);
    std::vector<int> expected = {CM_ST_DONE, CM_ST_PERM, CM_ST_PERM, CM_ST_PERM,
                                 CM_ST_PERM, CM_ST_PERM, CM_ST_PERM};
    EXPECT_EQ(other, expected);
    // Root is let through to what corosync offers: stopping and aborting
    // nodes and deciding a partition are refused to everyone.
    for (int32_t cmd : {CM_REQ_STOP_NODE, CM_REQ_ABORT_NODE, CM_REQ_STOP_ALL, CM_REQ_ABORT_ALL,
                        CM_REQ_ABORTPARTITION, CM_REQ_CONTINUEPARTITION}) {
        SCOPED_TRACE(cmd);
        std::optional<cm_reply> rep = exchange("pv", request(1, cmd, 200 + cmd));
        ASSERT_TRUE(rep.has_value());
        EXPECT_EQ(rep->status, CM_ST_PERM);
    }
}

// cm_getstate through the membership client, polled until pred holds or
// timeout_ms passes; every converted state seen is appended to seen.
bool poll_state(const std::string &cluster, int timeout_ms, std::vector<int> *seen,
                const std::function<bool(const cm_state &)> &pred, cm_state *last = nullptr) {
    clustm_handle *h = cm_getclustmbyname(cluster.c_str());
    if (h == nullptr)
        return false;
    cm_control(h, CM_SET_RETRY, reinterpret_cast<void *>(static_cast<intptr_t>(200)));
    cm_control(h, CM_SET_TIMEOUT, reinterpret_cast<void *>(static_cast<intptr_t>(1000)));
    long long end = now_ms() + timeout_ms;
    bool ok = false;
    while (!ok && now_ms() < end) {
        cm_state st = {};
        if (cm_getstate(h, &st) == 0) {
            if (seen->empty() || seen->back() != st.state)
                seen->push_back(st.state);
            ok = pred(st);
            if (ok && last != nullptr)
                *last = st;
            else
                cm_freestate(&st);
        }
        if (!ok)
            usleep(20000);
    }
    cm_freeclustmh(h);
    return ok;
}

// The same, from inside node's network namespace.
bool poll_state(const clustdtest::CorosyncNode &node, const std::string &cluster, int timeout_ms,
                std::vector<int> *seen, const std::function<bool(const cm_state &)> &pred,
                cm_state *last = nullptr) {
    bool ok = false;
    node.in_node([&] { ok = poll_state(cluster, timeout_ms, seen, pred, last); });
    return ok;
}

bool contains(const std::vector<int> &v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(ClustdCorosync, OneNodeThroughCorosyncKilledHungAndRestarted) {
    std::string why = clustdtest::corosync_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    TempRoot root;
    std::string dir = root.path() + "/node0";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    clustdtest::CorosyncNode node(dir);
    ASSERT_TRUE(node.ready());
    std::string conf = clustdtest::corosync_conf("one", {"127.0.0.1"});
    ASSERT_TRUE(node.start_corosync(conf));
    // The node count from the configuration file, whose host name for node 0
    // is not the one corosync knows (n0): the daemon says so.
    ASSERT_TRUE(testsupport::write_file(root.at("/etc/opt/QUAMcluster/conf/one.cdb"),
                                        "cmm.nodes: 1\ncluster.node.0.hostname: elsewhere\n"));
    ASSERT_TRUE(
        node.start_clustd({"--root", root.path(), "--cluster", "one", "--settle-ms", "300"}))
        << node.log("clustd");

    auto up = [](const cm_state &st) {
        return st.state == 9 && __clustm_ns_test(st.set_a, 0) && __clustm_ns_test(st.set_b, 0);
    };
    auto unknown = [](const cm_state &st) {
        return st.state == 0 && !__clustm_ns_test(st.set_a, 0) && !__clustm_ns_test(st.set_b, 0);
    };
    std::vector<int> seen;
    cm_state st = {};
    ASSERT_TRUE(poll_state(node, "one", 15000, &seen, up, &st))
        << node.log("clustd") << node.log("corosync");
    EXPECT_EQ(st.nnodes, 1);
    EXPECT_EQ(st.aux1, 0);  // this node's number
    EXPECT_EQ(st.aux5, 1);  // votes
    EXPECT_EQ(st.aux6, 1);  // quorum
    EXPECT_NE(node.log("clustd").find(
                  "corosync node id 1 is named n0, but node 0 of the cluster is elsewhere"),
              std::string::npos)
        << node.log("clustd");
    cm_freestate(&st);

    // Killed: no member is reported up once the connection is gone.
    node.signal_corosync(SIGKILL);
    long long t0 = now_ms();
    seen.clear();
    ASSERT_TRUE(poll_state(node, "one", 5000, &seen, unknown));
    EXPECT_LT(now_ms() - t0, 2500);

    // Back: through the transition to up.
    ASSERT_TRUE(node.start_corosync(conf));
    seen.clear();
    ASSERT_TRUE(poll_state(node, "one", 15000, &seen, up)) << node.log("clustd");
    EXPECT_TRUE(contains(seen, 3)) << "no transition seen";

    // Hung: unknown within the bound (2000 ms without a word, plus a probe).
    node.signal_corosync(SIGSTOP);
    t0 = now_ms();
    seen.clear();
    ASSERT_TRUE(poll_state(node, "one", 6000, &seen, unknown));
    EXPECT_LT(now_ms() - t0, 4000);
    node.signal_corosync(SIGCONT);
    seen.clear();
    EXPECT_TRUE(poll_state(node, "one", 10000, &seen, up)) << node.log("clustd");

    EXPECT_EQ(node.stop_clustd(), 0);
}

}  // namespace
