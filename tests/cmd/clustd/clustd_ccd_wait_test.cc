// The CCD client's membership wait against the production membership daemon:
// a CCD daemon (the stand-in) answers 54 once; with waiting on, the client
// asks the membership daemon every 2 s, waits while corosync is away and while
// the membership settles, and repeats the request once the cluster is up.
// Outside quorum the wait ends with 54 instead.
// Root only (corosync); the executable runs itself in a network namespace of
// its own with an rpcbind of its own (cluster_netns).
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "ccdd_standin.h"
#include "ccdlib.h"
#include "ccdlib_control.h"
#include "ccdlibu.h"
#include "clustm.h"
#include "corosync_node.h"
#include "test_support.h"

namespace {

long long wall_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The CCD stand-in answering 54 once, a handle that waits, and a node whose
// mounts are its own and whose network is the test's.
struct ClustdCcdWait : ::testing::Test {
    testsupport::TempRoot root;
    testsupport::CcddStandin ccdd{root};
    ccd_handle *h = nullptr;
    std::unique_ptr<clustdtest::CorosyncNode> node;

    void SetUp() override {
        std::string why = clustdtest::corosync_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (getenv("CLUSTER_NETNS_DONE") == nullptr)
            GTEST_SKIP() << "runs only in a network namespace of its own "
                            "(tests/support/cluster_netns)";
        ASSERT_TRUE(ccdd.start({{"clu", "NETDISK_fmt:dev_name:nodes\nNETDISK:nd1:0\n"}},
                               "2 code 54 first 1\n"))
            << ccdd.log();
        ASSERT_EQ(ccd_attach("clu", &h), 0) << ccdd.log();
        ASSERT_EQ(ccd_control(h, CCD_CTL_WAIT, 1), 0);
        ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, -1), 0);
        std::string dir = root.path() + "/node0";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        node = std::make_unique<clustdtest::CorosyncNode>(dir, false);
        ASSERT_TRUE(node->ready());
    }
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_EQ(ccd_deattach(h), 0);
        }
    }
    bool start_clustd(int nnodes, long long settle_ms) {
        return node->start_clustd({"--root", root.path(), "--cluster", "clu", "--nnodes",
                                   std::to_string(nnodes), "--settle-ms",
                                   std::to_string(settle_ms)});
    }
    int query(std::string *row) {
        char buf[256];
        unsigned int len = sizeof buf - 1;
        int r = ccd_query(h, "NETDISK", buf, &len, "nd1", "dev_name");
        if (r == 0)
            row->assign(buf, len);
        return r;
    }
};

TEST_F(ClustdCcdWait, EndsWhenTheClusterSettles) {
    const long long settle_ms = 1500;
    ASSERT_TRUE(start_clustd(1, settle_ms)) << node->log("clustd");
    // corosync is not running yet: the membership is unknown (0) and the
    // client waits.
    int result = -1;
    std::string row;
    std::thread q([&] { result = query(&row); });
    sleep(3);
    long long corosync_at = wall_us();
    ASSERT_TRUE(node->start_corosync(clustdtest::corosync_conf("clu", {"127.0.0.1"})));
    q.join();
    EXPECT_EQ(result, 0) << ccdd.log();
    EXPECT_EQ(row.substr(0, 13), "NETDISK:nd1:0");

    auto rec = ccdd.records();
    ASSERT_EQ(rec.size(), 3u) << "the attach, the query answered 54, its repeat";
    long long repeat_us = std::stoll(rec[2].at("t"));
    // Repeated only once corosync had formed the ring and it held for the
    // settle time.
    EXPECT_GE(repeat_us - corosync_at, settle_ms * 1000);
    EXPECT_LT(repeat_us - corosync_at, 20000000LL) << node->log("clustd");
}

// A node alone in a cluster of two has no quorum: once that has settled the
// client stops waiting and the call ends with 54, without a repeat.
TEST_F(ClustdCcdWait, OutsideQuorumEndsWith54) {
    ASSERT_TRUE(start_clustd(2, 300)) << node->log("clustd");
    ASSERT_TRUE(node->start_corosync(clustdtest::corosync_conf("clu", {"127.0.0.1", "127.0.0.2"})));
    // Until the daemon has settled without quorum, the client would wait.
    clustm_handle *cm = cm_getclustmbyname("clu");
    ASSERT_NE(cm, nullptr);
    bool settled = false;
    for (int i = 0; i < 300 && !settled; ++i) {
        cm_state st = {};
        if (cm_getstate(cm, &st) == 0) {
            settled =
                st.state == 5 && __clustm_ns_test(st.set_a, 0) && !__clustm_ns_test(st.set_b, 0);
            cm_freestate(&st);
        }
        if (!settled)
            usleep(50000);
    }
    cm_freeclustmh(cm);
    ASSERT_TRUE(settled) << node->log("clustd");
    std::string row;
    EXPECT_EQ(query(&row), CCD_R_BADSTATE);
    EXPECT_EQ(ccdd.records().size(), 2u) << "the attach and the query: no repeat";
}

}  // namespace
