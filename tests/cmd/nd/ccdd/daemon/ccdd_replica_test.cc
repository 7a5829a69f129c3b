// Two nodes' replicas in one process against a real local etcd: what becomes
// of a change whose commit answer never came back, and a log kept short
// behind the snapshots.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_record.h"
#include "ccdd_replica.h"
#include "etcd_client.h"
#include "etcd_fixture.h"
#include "test_support.h"

namespace {

const std::string kBody = std::string(testsupport::kRowsOfK) +
                          "L_fmt:x\n"
                          "L_idx:2\n"
                          "L_sync:ccd_nofreeze\n"
                          "\n";

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct TwoReplicas : ::testing::Test {
    testsupport::EtcdCluster etcd;
    testsupport::TempRoot root;
    std::vector<std::unique_ptr<ccdd_daemon::Replica>> nodes;
    std::vector<std::string> files;
    std::vector<ccdd_daemon::Config> configs;

    void SetUp() override {
        if (!testsupport::EtcdCluster::available())
            GTEST_SKIP() << testsupport::EtcdCluster::why_not();
        ASSERT_TRUE(etcd.start(1)) << etcd.log(0);
        for (int n = 0; n < 2; ++n) {
            ccdd_daemon::Config c;
            c.cluster = "clu";
            c.ccd = root.path() + "/node" + std::to_string(n) + ".ccd";
            c.endpoints = etcd.endpoints();
            c.node = n;
            c.nodes = 2;
            ASSERT_TRUE(testsupport::write_file(c.ccd, testsupport::ccd_with_record(kBody, 1)));
            files.push_back(c.ccd);
            configs.push_back(c);
            nodes.push_back(std::make_unique<ccdd_daemon::Replica>(c));
        }
        std::string why;
        ASSERT_EQ(nodes[0]->seed(&why), 0) << why;
        ASSERT_EQ(nodes[1]->start(&why), 0) << why;
        nodes[1]->tick();
        ASSERT_EQ(nodes[1]->state(), ccdd_daemon::State::kServing);
    }

    static ccdd_union_req add(const char *row) {
        ccdd_union_req req{};
        req.libcall = 5;
        req.ccdd_union_req_u.add_unique_req.major_key = const_cast<char *>("K");
        req.ccdd_union_req_u.add_unique_req.row = const_cast<char *>(row);
        req.ccdd_union_req_u.add_unique_req.col_names = const_cast<char *>("name:value");
        return req;
    }
    std::string head() {
        ccdd_etcd::Client c(etcd.endpoints());
        ccdd_etcd::RangeReply r;
        if (c.range(ccdd_record::head_key("clu"), "", 0, false, 2000, &r) !=
                ccdd_etcd::Result::kOk ||
            r.kvs.empty())
            return "";
        return r.kvs[0].value;
    }
    // Every node looks at etcd again; their files then hold the same version.
    void settle() {
        for (auto &n : nodes)
            n->tick();
        EXPECT_EQ(testsupport::read_file(files[0]), testsupport::read_file(files[1]));
    }
};

// The answer to the commit is lost after etcd took it: the fence finds the
// head moved on, the log shows this node's update, and the change is 0.
TEST_F(TwoReplicas, CommitWhoseAnswerIsLostIsFoundInTheLog) {
    ccdd_etcd::Client sender(etcd.endpoints());
    nodes[0]->set_commit_seam([&](const std::vector<ccdd_etcd::Compare> &c,
                                  const std::vector<ccdd_etcd::Put> &p, ccdd_etcd::TxnReply *t) {
        EXPECT_EQ(sender.txn(c, p, {}, 2000, t), ccdd_etcd::Result::kOk);
        EXPECT_TRUE(t->succeeded);
        return ccdd_etcd::Result::kTimeout;
    });
    EXPECT_EQ(nodes[0]->change(3, add("c:3")), CCD_R_SUCCEED);
    EXPECT_EQ(nodes[0]->gennum(), 2);
    settle();
    for (const std::string &f : files)
        EXPECT_EQ(count_of(testsupport::read_file(f), "K:c:3\n"), 1u) << f;
}

// The commit never reached etcd before its deadline: the fence rewrites the
// head it was built on, the change is 64, and the txn arriving late (as a
// request held in a socket would) can no longer commit. The client's repeat
// adds the row once.
TEST_F(TwoReplicas, CommitCutAtItsDeadlineIsFencedOff) {
    std::vector<ccdd_etcd::Compare> held_c;
    std::vector<ccdd_etcd::Put> held_p;
    nodes[0]->set_commit_seam([&](const std::vector<ccdd_etcd::Compare> &c,
                                  const std::vector<ccdd_etcd::Put> &p, ccdd_etcd::TxnReply *) {
        held_c = c;
        held_p = p;
        return ccdd_etcd::Result::kTimeout;
    });
    std::string before = head();
    EXPECT_EQ(nodes[0]->change(3, add("c:3")), CCD_R_NOQUORUM);
    EXPECT_EQ(head(), before);  // the fence wrote the same head again
    ccdd_etcd::Client late(etcd.endpoints());
    ccdd_etcd::TxnReply t;
    ASSERT_EQ(late.txn(held_c, held_p, {}, 2000, &t), ccdd_etcd::Result::kOk);
    EXPECT_FALSE(t.succeeded);
    settle();
    for (const std::string &f : files)
        EXPECT_EQ(count_of(testsupport::read_file(f), "K:c:3\n"), 0u) << f;

    nodes[0]->set_commit_seam(nullptr);
    EXPECT_EQ(nodes[0]->change(3, add("c:3")), CCD_R_SUCCEED);
    EXPECT_NE(nodes[0]->change(3, add("c:3")), CCD_R_SUCCEED);  // the row is there
    settle();
    for (const std::string &f : files) {
        EXPECT_EQ(count_of(testsupport::read_file(f), "K:c:3\n"), 1u) << f;
    }
    EXPECT_EQ(nodes[1]->gennum(), 2);
}

// Snapshots every 100 generations, and the log kept 100 below the latest:
// after 250 changes at most 200 entries, the newest among them; a node down
// for all of them comes back through the snapshot with the same file.
TEST_F(TwoReplicas, LogIsPrunedBelowTheSnapshotAndAFarBehindNodeUsesIt) {
    nodes[1].reset();
    for (int i = 0; i < 250; ++i) {
        std::string row = "r" + std::to_string(i) + ":1";
        ASSERT_EQ(nodes[0]->change(3, add(row.c_str())), CCD_R_SUCCEED) << i;
    }
    ASSERT_EQ(nodes[0]->gennum(), 251);
    ccdd_etcd::Client c(etcd.endpoints());
    ccdd_etcd::RangeReply r;
    std::string prefix = ccdd_record::log_prefix("clu");
    ASSERT_EQ(c.range(prefix, ccdd_etcd::prefix_end(prefix), 0, false, 5000, &r),
              ccdd_etcd::Result::kOk);
    EXPECT_LE(r.kvs.size(), 200u);
    ASSERT_FALSE(r.kvs.empty());
    EXPECT_EQ(r.kvs.front().key, ccdd_record::log_key("clu", 100));
    EXPECT_EQ(r.kvs.back().key, ccdd_record::log_key("clu", 251));
    ccdd_record::Snapshot snap;
    std::string why;
    ASSERT_EQ(c.range(ccdd_record::snap_key("clu"), "", 0, false, 5000, &r),
              ccdd_etcd::Result::kOk);
    ASSERT_EQ(r.kvs.size(), 1u);
    ASSERT_TRUE(ccdd_record::decode(r.kvs[0].value, &snap, &why)) << why;
    EXPECT_EQ(snap.gennum, 200);

    nodes[1] = std::make_unique<ccdd_daemon::Replica>(configs[1]);
    ASSERT_EQ(nodes[1]->start(&why), 0) << why;
    EXPECT_EQ(nodes[1]->gennum(), 251);
    EXPECT_EQ(nodes[1]->state(), ccdd_daemon::State::kServing);
    EXPECT_EQ(testsupport::read_file(files[1]), testsupport::read_file(files[0]));
    // Both go on from there.
    EXPECT_EQ(nodes[1]->change(3, add("last:1")), CCD_R_SUCCEED);
    settle();
}

}  // namespace
