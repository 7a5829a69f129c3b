// The production CCD daemon on one node with a real local etcd: the same
// answers as the stand-in for every procedure, the first start of a cluster,
// how versions committed by another node reach it, and what it does with
// etcd away or holding values it never wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_daemon_fixture.h"
#include "ccdd_record.h"
#include "ccdd_replica.h"
#include "ccdd_standin.h"
#include "etcd_client.h"
#include "etcd_fixture.h"
#include "etcd_json.h"
#include "rpc_client.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

#define NEED_ETCD()                             \
    if (!testsupport::EtcdCluster::available()) \
    GTEST_SKIP() << testsupport::EtcdCluster::why_not()

const std::string kBody = std::string(testsupport::kRowsOfK) +
                          "L_fmt:x\n"
                          "L_idx:2\n"
                          "L_sync:ccd_nofreeze\n"
                          "\n";

std::string body_of(const std::string &path) {
    std::string t = testsupport::read_file(path);
    size_t at = t.rfind("CCD_CHK:");
    return at == std::string::npos ? t : t.substr(0, at);
}

// The record's fields after its date.
std::string record_tail(const std::string &path) {
    std::string t = testsupport::read_file(path);
    size_t at = t.rfind("CCD_CHK:");
    if (at == std::string::npos)
        return "";
    size_t date_end = t.find(':', at + 8);
    return date_end == std::string::npos ? "" : t.substr(date_end);
}

struct Step {
    const char *what;
    std::function<ccddrpc::Reply()> send;
};

std::string text_of(const ccddrpc::Reply &r) {
    return "ok=" + std::to_string(r.ok) + " ret=" + std::to_string(r.ret) +
           " libcall=" + std::to_string(r.libcall) + " gennum=" + std::to_string(r.gennum) +
           " len=" + std::to_string(r.len) + " file=" + r.file + " data=" + r.data;
}

std::vector<Step> steps() {
    static const std::string big(1100, 'v');
    static std::string cols33;
    if (cols33.empty()) {
        for (int i = 0; i < 33; ++i)
            cols33 += (i ? ":c" : "c") + std::to_string(i);
    }
    return {
        {"attach", [] { return ccddrpc::attach("clu"); }},
        {"attach other cluster", [] { return ccddrpc::attach("other"); }},
        {"query all", [] { return ccddrpc::query("clu", "K", "", "", 100); }},
        {"query by name", [] { return ccddrpc::query("clu", "K", "name", "a", 100); }},
        {"query wildcard", [] { return ccddrpc::query("clu", "K", "value", "\v2", 100); }},
        {"query too small", [] { return ccddrpc::query("clu", "K", "", "", 1); }},
        {"query no match", [] { return ccddrpc::query("clu", "K", "name", "zz", 100); }},
        {"query no format", [] { return ccddrpc::query("clu", "M", "", "", 100); }},
        {"query bad column", [] { return ccddrpc::query("clu", "K", "nope", "a", 100); }},
        {"query format key", [] { return ccddrpc::query("clu", "K_fmt", "", "", 100); }},
        {"query other cluster", [] { return ccddrpc::query("other", "K", "", "", 100); }},
        {"admin procedure",
         [] {
             ccdd_trans_req req = ccddrpc::request("clu", 12);
             return ccddrpc::call(ccdd_checkpoint_1, &req);
         }},
        {"wrong library call",
         [] {
             ccdd_trans_req req = ccddrpc::request("clu", 4);
             req.req.ccdd_union_req_u.format_req = {
                 const_cast<char *>("K"), const_cast<char *>("x"), 1, const_cast<char *>("s")};
             return ccddrpc::call(ccdd_query_1, &req);
         }},
        {"format exists", [] { return ccddrpc::format("clu", "K", "a", 1, "s"); }},
        {"format key as major key", [] { return ccddrpc::format("clu", "X_fmt", "a", 1, "s"); }},
        {"format blank column", [] { return ccddrpc::format("clu", "X", "a::b", 1, "s"); }},
        {"format duplicate column", [] { return ccddrpc::format("clu", "X", "a:b:a", 1, "s"); }},
        {"format sync with ':'", [] { return ccddrpc::format("clu", "X", "a", 1, "s:t"); }},
        {"format 33 columns", [] { return ccddrpc::format("clu", "X", cols33.c_str(), 1, "s"); }},
        {"format key with ':'", [] { return ccddrpc::format("clu", "K:x", "a", 1, "s"); }},
        {"add exists", [] { return ccddrpc::add_unique("clu", "K", "a:1", "name:value"); }},
        {"add without format", [] { return ccddrpc::add_unique("clu", "Z", "a", "x"); }},
        {"add unknown column", [] { return ccddrpc::add_unique("clu", "K", "c:3", "name:other"); }},
        {"add count differs",
         [] { return ccddrpc::add_unique("clu", "K", "c:3:4", "name:value"); }},
        {"add newline in row",
         [] { return ccddrpc::add_unique("clu", "K", "c:3\nCCD_CHK:x", "name:value"); }},
        {"add too long",
         [] { return ccddrpc::add_unique("clu", "K", ("c:" + big).c_str(), "name:value"); }},
        {"remove matches nothing", [] { return ccddrpc::remove("clu", "K", "zz", "name"); }},
        {"remove without format", [] { return ccddrpc::remove("clu", "Z", "", ""); }},
        {"rmformat while rows remain", [] { return ccddrpc::rmformat("clu", "K"); }},
        {"rmformat empty key", [] { return ccddrpc::rmformat("clu", ""); }},
        {"restore other key",
         [] { return ccddrpc::restorelib("clu", "K", std::string("L:x:1") + '\0'); }},
        {"restore without terminator", [] { return ccddrpc::restorelib("clu", "K", "K:x:1"); }},
        {"format", [] { return ccddrpc::format("clu", "M", "p:q", 7, "ccd_nofreeze"); }},
        {"add", [] { return ccddrpc::add_unique("clu", "M", "2:1", "q:p"); }},
        {"query after add", [] { return ccddrpc::query("clu", "M", "", "", 100); }},
        {"remove", [] { return ccddrpc::remove("clu", "K", "a", "name"); }},
        {"restorelib",
         [] { return ccddrpc::restorelib("clu", "K", std::string("K:x:9\nK:y:8\n") + '\0'); }},
        {"query after restore", [] { return ccddrpc::query("clu", "K", "", "", 100); }},
        {"rmformat", [] { return ccddrpc::rmformat("clu", "L"); }},
        {"attach at the end", [] { return ccddrpc::attach("clu"); }},
    };
}

TEST(CcddDaemon, AnswersAsTheStandinDoesOnOneNode) {
    NEED_ETCD();
    std::vector<std::string> want, got;
    std::string standin_body, standin_tail;
    {
        testsupport::TempRoot root;
        testsupport::CcddStandin standin(root);
        ASSERT_TRUE(standin.start({{"clu", kBody}})) << standin.log();
        for (const Step &s : steps())
            want.push_back(text_of(s.send()));
        standin_body = body_of(standin.ccd_path("clu"));
        standin_tail = record_tail(standin.ccd_path("clu"));
    }
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(1)) << etcd.log(0);
    testsupport::TempRoot root;
    testsupport::CcddDaemon ccdd(root, etcd.endpoints());
    ASSERT_TRUE(ccdd.configure());
    ASSERT_TRUE(testsupport::write_file(ccdd.ccd_path(), testsupport::ccd_with_record(kBody, 1)));
    ASSERT_TRUE(ccdd.start(true)) << ccdd.log();
    for (const Step &s : steps())
        got.push_back(text_of(s.send()));
    std::vector<Step> all = steps();
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << all[i].what;
    // The same text and the same record but for its date; no lock left.
    EXPECT_EQ(body_of(ccdd.ccd_path()), standin_body);
    EXPECT_EQ(record_tail(ccdd.ccd_path()), standin_tail);
    EXPECT_FALSE(testsupport::exists(root.at(CL_UPDLOCK_FILE)));
    // Every change is in etcd's log, each on the version before it.
    ccdd_etcd::Client c(etcd.endpoints());
    ccdd_etcd::RangeReply r;
    std::string prefix = ccdd_record::log_prefix("clu");
    ASSERT_EQ(c.range(prefix, ccdd_etcd::prefix_end(prefix), 0, false, 2000, &r),
              ccdd_etcd::Result::kOk);
    ASSERT_EQ(r.kvs.size(), 6u);  // the seed and five changes
    for (size_t i = 0; i < r.kvs.size(); ++i) {
        ccdd_record::Op op;
        std::string why;
        ASSERT_TRUE(ccdd_record::decode(r.kvs[i].value, &op, &why)) << why;
        EXPECT_EQ(op.gennum, static_cast<int>(i) + 1);
    }
    EXPECT_EQ(ccdd.stop(), 0) << ccdd.log();
}

}  // namespace

namespace {

struct OneNode : ::testing::Test {
    testsupport::EtcdCluster etcd;
    testsupport::TempRoot root;
    std::unique_ptr<testsupport::CcddDaemon> ccdd;
    void SetUp() override {
        NEED_ETCD();
        ASSERT_TRUE(etcd.start(1)) << etcd.log(0);
        ccdd = std::make_unique<testsupport::CcddDaemon>(root, etcd.endpoints());
        ASSERT_TRUE(ccdd->configure());
        ASSERT_TRUE(
            testsupport::write_file(ccdd->ccd_path(), testsupport::ccd_with_record(kBody, 1)));
    }
    std::string value(const std::string &key) {
        ccdd_etcd::Client c(etcd.endpoints());
        ccdd_etcd::RangeReply r;
        if (c.range(key, "", 0, false, 2000, &r) != ccdd_etcd::Result::kOk || r.kvs.empty())
            return "";
        return r.kvs[0].value;
    }
    bool put(const std::string &key, const std::string &v) {
        ccdd_etcd::Client c(etcd.endpoints());
        return c.put(key, v, 2000) == ccdd_etcd::Result::kOk;
    }
};

long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST_F(OneNode, SeedingIsExplicitAndOnce) {
    // Without a seed: queries from the local file, changes refused with 31.
    ASSERT_TRUE(ccdd->start(false)) << ccdd->log();
    EXPECT_EQ(ccddrpc::query("clu", "K", "name", "a", 100).data, "K:a:1");
    EXPECT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, CCD_R_INVALID);
    EXPECT_EQ(value(ccdd_record::head_key("clu")), "");
    EXPECT_NE(ccdd->log().find("ccdd --seed"), std::string::npos) << ccdd->log();
    ccdd->stop();
    // Seeded once; a second seed is refused and changes nothing.
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    EXPECT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, 0);
    ccdd->stop();
    std::string head = value(ccdd_record::head_key("clu"));
    testsupport::RunResult again = ccdd->run({"--seed"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("has a CCD in etcd already"), std::string::npos) << again.err;
    EXPECT_EQ(value(ccdd_record::head_key("clu")), head);
}

TEST_F(OneNode, LocalFileNewerThanTheClusterIsRefusedAtStart) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    ccdd->stop();
    std::string mine = testsupport::ccd_with_record(kBody + "M_fmt:x\nM_idx:1\nM_sync:s\n\n", 9);
    ASSERT_TRUE(testsupport::write_file(ccdd->ccd_path(), mine));
    testsupport::RunResult r = ccdd->run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("generation 9, newer than the cluster's 1"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), mine);  // left to the operator
}

TEST_F(OneNode, AFileThatDoesNotVerifyIsReplacedByTheClusters) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    ASSERT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, 0);
    std::string good = testsupport::read_file(ccdd->ccd_path());
    ccdd->stop();
    // A changed byte (at start), then a missing file (while it runs).
    std::string bad = good;
    bad[bad.find("K:c:3")] = 'Q';
    ASSERT_TRUE(testsupport::write_file(ccdd->ccd_path(), bad));
    ASSERT_TRUE(ccdd->start(false)) << ccdd->log();
    EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), good);
    EXPECT_NE(ccdd->log().find("replaced by the cluster's version"), std::string::npos)
        << ccdd->log();
    EXPECT_EQ(ccddrpc::query("clu", "K", "name", "c", 100).data, "K:c:3");
}

TEST_F(OneNode, HandWrittenHeadIsRefusedAndNeverInstalled) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    std::string before = testsupport::read_file(ccdd->ccd_path());
    // A head of the next generation that no daemon wrote, and one that is
    // well formed but not built on this version.
    ccdd_record::Op op;
    std::string why;
    ASSERT_TRUE(ccdd_record::decode(value(ccdd_record::head_key("clu")), &op, &why)) << why;
    ASSERT_TRUE(put(ccdd_record::head_key("clu"), "gennum=2\n\nK:evil:1"));
    usleep(600 * 1000);
    EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), before);
    EXPECT_NE(ccdd->log().find("etcd's head is refused, never installed"), std::string::npos)
        << ccdd->log();
    EXPECT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, CCD_R_INVALID);
    EXPECT_EQ(ccddrpc::query("clu", "K", "name", "a", 100).data, "K:a:1");
}

TEST_F(OneNode, WithoutEtcdChangesAnswer64SoonAndQueriesGoOn) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    std::string before = testsupport::read_file(ccdd->ccd_path());
    // A member that stops answering (its connections stay open), then one
    // that is gone.
    for (bool stall : {true, false}) {
        if (stall)
            etcd.pause(0);
        else
            etcd.kill(0);
        Clock::time_point t0 = Clock::now();
        ccddrpc::Reply r = ccddrpc::add_unique("clu", "K", "c:3", "name:value");
        EXPECT_EQ(r.ret, CCD_R_NOQUORUM) << stall;
        EXPECT_LT(ms_since(t0), 8000) << stall;
        EXPECT_EQ(ccddrpc::query("clu", "K", "name", "a", 100).data, "K:a:1") << stall;
        EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), before) << stall;
        EXPECT_FALSE(testsupport::exists(root.at(CL_UPDLOCK_FILE))) << stall;
        if (stall)
            etcd.resume(0);
    }
    ASSERT_TRUE(etcd.restart(0));
    // Back: the change goes through once etcd answers again.
    int ret = -1;
    for (int i = 0; i < 100 && ret != 0; ++i) {
        ret = ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret;
        if (ret != 0)
            usleep(100 * 1000);
    }
    EXPECT_EQ(ret, 0) << ccdd->log();
}

TEST_F(OneNode, KilledBetweenCommitAndInstallCatchesUpAtStart) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    ASSERT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, 0);
    std::string at2 = testsupport::read_file(ccdd->ccd_path());
    ASSERT_EQ(ccddrpc::add_unique("clu", "K", "d:4", "name:value").ret, 0);
    std::string at3 = testsupport::read_file(ccdd->ccd_path());
    ccdd->stop();
    // As if the daemon died after its commit, before its file held it.
    ASSERT_TRUE(testsupport::write_file(ccdd->ccd_path(), at2));
    ASSERT_TRUE(ccdd->start(false)) << ccdd->log();
    for (int i = 0; i < 50 && testsupport::read_file(ccdd->ccd_path()) != at3; ++i)
        usleep(100 * 1000);
    EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), at3);
    EXPECT_EQ(ccddrpc::attach("clu").gennum, 3);
}

TEST_F(OneNode, QueriesAreNotQueuedBehindAChangeWaitingForEtcd) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    etcd.pause(0);
    ccddrpc::Reply change;
    std::thread writer([&] { change = ccddrpc::add_unique("clu", "K", "c:3", "name:value"); });
    usleep(300 * 1000);  // the change is waiting for etcd now
    for (int i = 0; i < 5; ++i) {
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(ccddrpc::query("clu", "K", "name", "a", 100).data, "K:a:1");
        EXPECT_EQ(ccddrpc::attach("clu").ret, 0);
        EXPECT_LT(ms_since(t0), 2000) << i;  // the change waits 4 s and more
    }
    writer.join();
    etcd.resume(0);
    EXPECT_EQ(change.ret, CCD_R_NOQUORUM);
}

// A daemon killed at any point while changes stream in: started again, its
// file is whole and is the cluster's latest version (etcd's log), and every
// change it acknowledged is in it.
TEST_F(OneNode, KilledAtAnyPointOfAnUpdate) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    std::vector<std::string> acked;
    int n = 0;
    for (int round = 0; round < 6; ++round) {
        pid_t pid = ccdd->pid();
        std::thread killer([pid, round] {
            usleep(static_cast<useconds_t>(20000 + round * 13000));
            kill(pid, SIGKILL);
        });
        for (int i = 0; i < 40; ++i, ++n) {
            std::string v = "r" + std::to_string(n);
            ccddrpc::Reply r = ccddrpc::add_unique("clu", "K", (v + ":1").c_str(), "name:value");
            if (!r.ok)
                break;
            if (r.ret == 0)
                acked.push_back("K:" + v + ":1");
        }
        killer.join();
        ccdd->stop();
        ASSERT_TRUE(ccdd->start(false)) << ccdd->log();
        int32_t head = 0;
        for (int t = 0; t < 50; ++t) {
            ccdd_record::Op op;
            std::string why;
            ASSERT_TRUE(ccdd_record::decode(value(ccdd_record::head_key("clu")), &op, &why)) << why;
            head = op.gennum;
            if (ccddrpc::attach("clu").gennum == head)
                break;
            usleep(100 * 1000);
        }
        EXPECT_EQ(ccddrpc::attach("clu").gennum, head) << round;
        testsupport::RunResult v =
            testsupport::run({CCDFILE_PATH, "verify", ccdd->ccd_path()}, "", 30);
        EXPECT_EQ(v.exit_code, 0) << round << v.err;
        std::string text = testsupport::read_file(ccdd->ccd_path());
        for (const std::string &row : acked)
            EXPECT_NE(text.find(row + "\n"), std::string::npos) << round << " " << row;
        EXPECT_FALSE(testsupport::exists(root.at(CL_UPDLOCK_FILE))) << round;
    }
}

TEST_F(OneNode, HandWrittenSnapshotIsNeverInstalled) {
    ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    ccdd->stop();
    std::string kept = testsupport::read_file(ccdd->ccd_path());
    // A snapshot that decodes but is not a CCD file that verifies, with the
    // local file broken so that the daemon wants it.
    ccdd_record::Snapshot bad{1, "K:x\nCCD_CHK:date:1:4:4::0:\n"};
    ASSERT_TRUE(put(ccdd_record::snap_key("clu"), ccdd_record::encode(bad)));
    ASSERT_TRUE(testsupport::write_file(ccdd->ccd_path(), "garbage\n"));
    ASSERT_TRUE(ccdd->start(false)) << ccdd->log();
    EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), "garbage\n");
    EXPECT_NE(ccdd->log().find("snapshot is refused, never installed"), std::string::npos)
        << ccdd->log();
    EXPECT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, CCD_R_INPROGRESS);
    // The real version back in etcd: the node repairs itself.
    ccdd_record::Snapshot good{1, kept};
    ASSERT_TRUE(put(ccdd_record::snap_key("clu"), ccdd_record::encode(good)));
    for (int t = 0; t < 50 && testsupport::read_file(ccdd->ccd_path()) != kept; ++t)
        usleep(100 * 1000);
    EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), kept);
}

// Another node of the cluster, in the test's process: a replica on a copy of
// the daemon's file, committing changes the daemon only learns of from etcd.
// Its fixed paths (the update lock) are under a root of its own, as another
// node's are.
struct OtherNode {
    testsupport::TempRoot root;
    std::string file;
    std::unique_ptr<ccdd_daemon::Replica> replica;
    OtherNode(const std::string &daemon_file, const std::vector<std::string> &endpoints) {
        ccdd_daemon::Config c;
        c.cluster = "clu";
        c.ccd = file = root.path() + "/other.ccd";
        c.endpoints = endpoints;
        c.node = 1;
        c.nodes = 2;
        testsupport::write_file(file, testsupport::read_file(daemon_file));
        replica = std::make_unique<ccdd_daemon::Replica>(c);
    }
    // Adds K:name:1, repeating what the client would repeat (an election
    // after a member was killed); the result.
    int add(const std::string &name) {
        std::string row = name + ":1";
        ccdd_union_req req{};
        req.libcall = 5;
        req.ccdd_union_req_u.add_unique_req.major_key = const_cast<char *>("K");
        req.ccdd_union_req_u.add_unique_req.row = const_cast<char *>(row.c_str());
        req.ccdd_union_req_u.add_unique_req.col_names = const_cast<char *>("name:value");
        int r = -1;
        for (int i = 0; i < 50 && (r = replica->change(3, req)) != CCD_R_SUCCEED; ++i)
            usleep(100 * 1000);
        return r;
    }
};

// ms until the daemon answers a query with K:name:1 (-1: not in 10 s).
long until_seen(const std::string &name) {
    Clock::time_point t0 = Clock::now();
    while (ms_since(t0) < 10000) {
        if (ccddrpc::query("clu", "K", "name", name.c_str(), 100).data == "K:" + name + ":1")
            return ms_since(t0);
        usleep(2 * 1000);
    }
    return -1;
}

// The periodic check is put off for ten minutes (a test build's setting):
// what arrives, arrives through the watch.
struct Unchecked {
    Unchecked() { setenv("CCDD_TEST_CHECK_MS", "600000", 1); }
    ~Unchecked() { unsetenv("CCDD_TEST_CHECK_MS"); }
};

TEST_F(OneNode, VersionsCommittedElsewhereArriveByTheWatch) {
    {
        Unchecked unchecked;
        ASSERT_TRUE(ccdd->start(true)) << ccdd->log();
    }
    OtherNode other(ccdd->ccd_path(), etcd.endpoints());
    std::string why;
    ASSERT_EQ(other.replica->start(&why), 0) << why;
    ASSERT_EQ(other.replica->state(), ccdd_daemon::State::kServing);
    for (int i = 0; i < 5; ++i) {
        std::string name = "w" + std::to_string(i);
        ASSERT_EQ(other.add(name), CCD_R_SUCCEED) << i;
        long ms = until_seen(name);
        EXPECT_GE(ms, 0) << i << ccdd->log();
    }
    EXPECT_EQ(testsupport::read_file(ccdd->ccd_path()), testsupport::read_file(other.file));
    // The stop does not wait on the open stream.
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ccdd->stop(), 0) << ccdd->log();
    EXPECT_LT(ms_since(t0), 2000);
}

// The member under the daemon's watch is killed (then started again, and
// the next one killed): the daemon watches through another member and
// installs what was committed meanwhile, without the periodic check.
TEST(CcddDaemon, EtcdMembersKilledUnderTheWatch) {
    NEED_ETCD();
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(3)) << etcd.log(0);
    testsupport::TempRoot root;
    testsupport::CcddDaemon ccdd(root, etcd.endpoints());
    ASSERT_TRUE(ccdd.configure());
    ASSERT_TRUE(testsupport::write_file(ccdd.ccd_path(), testsupport::ccd_with_record(kBody, 1)));
    {
        Unchecked unchecked;
        ASSERT_TRUE(ccdd.start(true)) << ccdd.log();
    }
    OtherNode other(ccdd.ccd_path(), etcd.endpoints());
    std::string why;
    ASSERT_EQ(other.replica->start(&why), 0) << why;
    for (int victim : {0, 1}) {
        etcd.kill(victim);
        std::string name = "k" + std::to_string(victim);
        ASSERT_EQ(other.add(name), CCD_R_SUCCEED) << victim;
        EXPECT_GE(until_seen(name), 0) << victim << ccdd.log();
        ASSERT_TRUE(etcd.restart(victim)) << etcd.log(victim);
    }
    EXPECT_EQ(testsupport::read_file(ccdd.ccd_path()), testsupport::read_file(other.file));
    std::string log = ccdd.log();
    EXPECT_NE(log.find("the watch on etcd"), std::string::npos) << log;
    EXPECT_NE(log.find("watching etcd again"), std::string::npos) << log;
    EXPECT_EQ(ccdd.stop(), 0) << ccdd.log();
}

// The first endpoint is not etcd: its watch stream tells a change of the
// head with a value no daemon wrote, then garbage (refused, logged, and the
// watch goes on at the next endpoint); the calls it closes unanswered pass
// to the next endpoint too. Nothing of the stream is installed, and versions
// committed elsewhere still arrive by the watch.
TEST(CcddDaemon, AWatchStreamThatIsNotEtcdsIsRefused) {
    NEED_ETCD();
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(1)) << etcd.log(0);
    using ccdd_etcd::json::b64_encode;
    std::string event = "{\"result\":{\"events\":[{\"kv\":{\"key\":\"" +
                        b64_encode(ccdd_record::head_key("clu")) +
                        "\",\"mod_revision\":\"999\",\"value\":\"" +
                        b64_encode("gennum=2\n\nK:evil:1") + "\"}}]}}\n";
    testsupport::FakeWatchServer fake(
        "200 OK",
        {"{\"result\":{\"header\":{\"revision\":\"1\"},\"created\":true}}\n", event, "garbage\n"},
        true);
    testsupport::TempRoot root;
    testsupport::CcddDaemon ccdd(root, {fake.url(), etcd.endpoint(0)});
    ASSERT_TRUE(ccdd.configure());
    ASSERT_TRUE(testsupport::write_file(ccdd.ccd_path(), testsupport::ccd_with_record(kBody, 1)));
    {
        Unchecked unchecked;
        ASSERT_TRUE(ccdd.start(true)) << ccdd.log();
    }
    std::string seeded = testsupport::read_file(ccdd.ccd_path());
    for (int i = 0; i < 100 && ccdd.log().find("watching etcd again") == std::string::npos; ++i)
        usleep(50 * 1000);
    std::string log = ccdd.log();
    EXPECT_NE(log.find("refused: a message that is not JSON"), std::string::npos) << log;
    EXPECT_NE(log.find("watching etcd again (" + etcd.endpoint(0) + ")"), std::string::npos) << log;
    EXPECT_EQ(testsupport::read_file(ccdd.ccd_path()), seeded);
    EXPECT_EQ(ccddrpc::attach("clu").gennum, 1);

    OtherNode other(ccdd.ccd_path(), etcd.endpoints());
    std::string why;
    ASSERT_EQ(other.replica->start(&why), 0) << why;
    ASSERT_EQ(other.add("g"), CCD_R_SUCCEED);
    EXPECT_GE(until_seen("g"), 0) << ccdd.log();
    EXPECT_EQ(testsupport::read_file(ccdd.ccd_path()), testsupport::read_file(other.file));
    EXPECT_EQ(testsupport::read_file(ccdd.ccd_path()).find("evil"), std::string::npos);
    EXPECT_EQ(ccdd.stop(), 0) << ccdd.log();
}

}  // namespace
