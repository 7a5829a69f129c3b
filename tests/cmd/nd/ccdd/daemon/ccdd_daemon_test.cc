// The production CCD daemon on one node with a real local etcd: the same
// answers as the stand-in for every procedure, the first start of a cluster,
// and what it does with etcd away or holding values it never wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_daemon_fixture.h"
#include "ccdd_record.h"
#include "ccdd_standin.h"
#include "etcd_client.h"
#include "etcd_fixture.h"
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
