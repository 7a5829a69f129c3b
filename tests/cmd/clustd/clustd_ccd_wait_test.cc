// The CCD client's membership wait against the production membership daemon:
// a CCD daemon (the stand-in) answers 54 once; with waiting on, the client
// asks the membership daemon every 2 s, waits while corosync is away and while
// the membership settles, and repeats the request once the cluster is up.
// Root only (corosync); the executable runs itself in a network namespace of
// its own with an rpcbind of its own (cluster_netns).
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ccdd_standin.h"
#include "ccdlib.h"
#include "ccdlib_control.h"
#include "ccdlibu.h"
#include "corosync_node.h"
#include "test_support.h"

namespace {

long long wall_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(ClustdCcdWait, EndsWhenTheClusterSettles) {
    std::string why = clustdtest::corosync_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (getenv("CLUSTER_NETNS_DONE") == nullptr)
        GTEST_SKIP() << "runs only in a network namespace of its own (tests/support/cluster_netns)";
    testsupport::TempRoot root;
    testsupport::CcddStandin ccdd(root);
    ASSERT_TRUE(
        ccdd.start({{"clu", "NETDISK_fmt:dev_name:nodes\nNETDISK:nd1:0\n"}}, "2 code 54 first 1\n"))
        << ccdd.log();
    ccd_handle *h = nullptr;
    ASSERT_EQ(ccd_attach("clu", &h), 0) << ccdd.log();
    ASSERT_EQ(ccd_control(h, CCD_CTL_WAIT, 1), 0);
    ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, -1), 0);

    std::string dir = root.path() + "/node0";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    clustdtest::CorosyncNode node(dir, false);
    ASSERT_TRUE(node.ready());
    const long long settle_ms = 1500;
    ASSERT_TRUE(node.start_clustd({"--root", root.path(), "--cluster", "clu", "--nnodes", "1",
                                   "--settle-ms", std::to_string(settle_ms)}))
        << node.log("clustd");

    // corosync is not running yet: the membership is unknown (0) and the
    // client waits.
    int result = -1;
    std::string row;
    std::thread query([&] {
        char buf[256];
        unsigned int len = sizeof buf - 1;
        result = ccd_query(h, "NETDISK", buf, &len, "nd1", "dev_name");
        if (result == 0)
            row.assign(buf, len);
    });
    sleep(3);
    long long corosync_at = wall_us();
    ASSERT_TRUE(node.start_corosync(clustdtest::corosync_conf("clu", {"127.0.0.1"})));
    query.join();
    EXPECT_EQ(result, 0) << ccdd.log();
    EXPECT_EQ(row.substr(0, 13), "NETDISK:nd1:0");

    auto rec = ccdd.records();
    ASSERT_EQ(rec.size(), 3u) << "the attach, the query answered 54, its repeat";
    long long repeat_us = std::stoll(rec[2].at("t"));
    // Repeated only once corosync had formed the ring and it held for the
    // settle time.
    EXPECT_GE(repeat_us - corosync_at, settle_ms * 1000);
    EXPECT_LT(repeat_us - corosync_at, 20000000LL) << node.log("clustd");
    EXPECT_EQ(ccd_deattach(h), 0);
}

}  // namespace
