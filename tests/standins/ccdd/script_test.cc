// The CCD daemon stand-in's large answers, its record of requests and its
// misbehaviour script, over real ONC RPC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_daemon_query.h"
#include "ccdd_standin.h"
#include "cluster_paths.h"
#include "rpc_client.h"
#include "test_support.h"

namespace {

using testsupport::CcddStandin;

using testsupport::kRowsOfK;

// Uses the monotonic clock, so setting the system time cannot disturb the measured intervals.
long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// root is declared before ccdd because ccdd is built from it and must be destroyed first. Nothing
// is started here; each test starts the daemon with its own files and script.
struct ScriptTest : ::testing::Test {
    testsupport::TempRoot root;
    CcddStandin ccdd{root};
    std::string result(int n) { return root.at(CL_QUERY_RESULT_PREFIX) + std::to_string(n); }
};

TEST_F(ScriptTest, LargeAnswersInlineUpToTheLimitThenInNewFiles) {
    testsupport::SizedAnswer below = testsupport::sized_answer(CCDD_LARGE_RESULT - 1);
    testsupport::SizedAnswer at = testsupport::sized_answer(CCDD_LARGE_RESULT);
    ASSERT_TRUE(ccdd.start({{"small", below.body}, {"big", at.body}})) << ccdd.log();

    // One byte under the limit, the answer comes inline and no file is named.
    ccddrpc::Reply r = ccddrpc::query("small", "K", "", "", CCDD_LARGE_RESULT);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, CCDD_LARGE_RESULT - 1);
    EXPECT_EQ(r.file, "");
    // Compared inside EXPECT_TRUE so that a failure does not print two very long texts.
    EXPECT_TRUE(r.data == below.answer);

    // A link planted at the first name and a leftover at the second are
    // passed over, untouched; a FIFO at the next one too.
    std::string victim = root.path() + "/victim";
    ASSERT_TRUE(testsupport::write_file(victim, "precious"));
    ASSERT_EQ(symlink(victim.c_str(), result(0).c_str()), 0);
    ASSERT_TRUE(testsupport::write_file(result(1), "leftover"));
    ASSERT_EQ(mkfifo(result(3).c_str(), 0600), 0);
    // Names 0 and 1 are taken, so the first answer goes to 2; 3 is the FIFO, so the second goes to
    // 4.
    for (int n : {2, 4}) {
        r = ccddrpc::query("big", "K", "", "", CCDD_LARGE_RESULT);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.len, CCDD_LARGE_RESULT);
        EXPECT_EQ(r.gennum, 1);
        ASSERT_EQ(r.file, result(n));
        struct stat st;
        // lstat does not follow links, so a link at the result name would fail the regular-file
        // check.
        ASSERT_EQ(lstat(r.file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(testsupport::read_file(r.file) == at.answer);
    }
    // Writing through the link at name 0 would have changed this file.
    EXPECT_EQ(testsupport::read_file(victim), "precious");
    EXPECT_EQ(testsupport::read_file(result(1)), "leftover");

    // Limit 0 with rows: 12 and the whole length.
    r = ccddrpc::query("small", "K", "", "", 0);
    EXPECT_EQ(r.ret, CCD_R_BUFSMALL);
    EXPECT_EQ(r.len, CCDD_LARGE_RESULT - 1);
    // A format key is answered from its row.
    r = ccddrpc::query("small", "K_fmt", "", "", 100);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data, "K_fmt:v");
}

TEST_F(ScriptTest, RecordsEveryRequestWithItsDecodedFields) {
    ASSERT_TRUE(ccdd.start({{"clu", kRowsOfK}})) << ccdd.log();
    // time() drops the fraction of the second, so this value in microseconds cannot be later than
    // the first record's.
    long long before = static_cast<long long>(time(nullptr)) * 1000000;
    ccddrpc::attach("clu");
    ccddrpc::query("clu", "K", "name", "a\v", 77);
    ccddrpc::format("clu", "M", "p:q", 3, "ccd_nofreeze");
    ccddrpc::add_unique("clu", "M", "1:2", "p:q");
    ccddrpc::remove("clu", "M", "1", "p");
    ccddrpc::rmformat("clu", "M");
    ccddrpc::restorelib("clu", "K", std::string("K:x y\n") + '\0', 42);
    // The stop request has no wrapper of its own, so the header alone is built and sent.
    ccdd_trans_req req = ccddrpc::request("clu", 12);
    ccddrpc::call(ccdd_stop_1, &req);

    std::vector<testsupport::CcddRecord> rec = ccdd.records();
    // Eight calls give eight records, so starting the daemon adds none.
    ASSERT_EQ(rec.size(), 8u);
    // proc is the RPC procedure number and call the library call inside the request; the two
    // differ, as with attach, which is 13 and 10.
    struct Want {
        const char *proc, *call;
        std::vector<std::pair<std::string, std::string>> fields;
    } want[] = {
        {"13", "10", {{"clustname", "clu"}}},
        {"2",
         "6",
         {{"major_key", "K"}, {"col_entries", "a\v"}, {"col_names", "name"}, {"len", "77"}}},
        {"1",
         "4",
         {{"major_key", "M"}, {"col_names", "p:q"}, {"idx", "3"}, {"sync", "ccd_nofreeze"}}},
        {"3", "5", {{"major_key", "M"}, {"row", "1:2"}, {"col_names", "p:q"}}},
        {"4", "8", {{"major_key", "M"}, {"col_entries", "1"}, {"col_names", "p"}}},
        {"11", "7", {{"major_key", "M"}}},
        {"16",
         "17",
         {{"gennum", "42"}, {"major_key", "K"}, {"data", std::string("K:x y\n") + '\0'}}},
        {"10", "12", {}},
    };
    long long last = before;
    for (size_t i = 0; i < rec.size(); ++i) {
        const testsupport::CcddRecord &r = rec[i];
        EXPECT_EQ(r.at("proc"), want[i].proc) << i;
        EXPECT_EQ(r.at("call"), want[i].call) << i;
        EXPECT_EQ(r.at("cluster"), "clu") << i;
        EXPECT_EQ(r.at("pid"), std::to_string(getpid())) << i;
        EXPECT_EQ(r.at("usec"), "1") << i;
        EXPECT_EQ(r.at("timeout"), "120") << i;
        EXPECT_EQ(r.at("flag"), "1") << i;
        // Eight fields are common to all records: the seven checked above and t. A query adds four
        // and must have exactly 12, so an unexpected field fails too.
        EXPECT_EQ(r.size(), 8 + want[i].fields.size()) << i;
        for (const auto &f : want[i].fields)
            EXPECT_EQ(r.at(f.first), f.second) << i << " " << f.first;
        long long t = std::stoll(r.at("t"));
        EXPECT_GE(t, last) << i;
        last = t;
    }
    // The stop request was only recorded: the daemon still serves.
    EXPECT_EQ(ccddrpc::attach("clu").ret, 0);
}

TEST_F(ScriptTest, CodesForTheFirstRequestsThenNormalService) {
    ASSERT_TRUE(ccdd.start({{"clu", kRowsOfK}},
                           "# retryable answers first\n"
                           "2 code 4 first 2\n"
                           "13 code 54   # every attach\n"
                           "* code 70 first 1\n"))
        << ccdd.log();
    // The first query meets "* code 70 first 1" only after the first rule of
    // its own procedure: rules are tried in the order written.
    ccddrpc::Reply r = ccddrpc::query("clu", "K", "", "", 100);
    EXPECT_EQ(r.ret, 4);
    EXPECT_EQ(r.libcall, 6);
    EXPECT_EQ(r.gennum, 1);
    EXPECT_EQ(ccddrpc::query("clu", "K", "", "", 100).ret, 4);
    // "first n" counts the requests of each procedure, not the uses of the rule. This is the third
    // query, past both "first 2" and the "first 1" of the * rule, so it is served normally.
    r = ccddrpc::query("clu", "K", "", "", 100);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data, "K:b:2\nK:a:1");
    for (int i = 0; i < 3; ++i) {
        r = ccddrpc::attach("clu");
        EXPECT_EQ(r.ret, 54);
        EXPECT_EQ(r.libcall, 10);
    }
    // The first rmformat is still within the * rule's count, which the queries did not use up for
    // it. The second gets the daemon's own answer.
    EXPECT_EQ(ccddrpc::rmformat("clu", "Z").ret, 70);
    EXPECT_EQ(ccddrpc::rmformat("clu", "Z").ret, CCD_R_NOFORMAT);
    // Three queries, three attaches and two rmformats: requests answered by the script are
    // recorded as well.
    EXPECT_EQ(ccdd.records().size(), 8u);
}

TEST_F(ScriptTest, DelayCloseOverlenAndFileReplies) {
    std::string named = root.path() + "/chosen";
    ASSERT_TRUE(ccdd.start({{"clu", kRowsOfK}},
                           "13 delay 300 first 1\n"
                           "13 close first 2\n"
                           "2 overlen 5 first 2\n"
                           "2 file " +
                               named + " 12345 first 1\n"))
        << ccdd.log();
    long t0 = now_ms();
    // Both attach rules match the first request, so the delay runs before the connection is
    // closed. The second request meets only the close, and the third neither.
    ccddrpc::Reply r = ccddrpc::attach("clu");  // delayed, then closed
    EXPECT_FALSE(r.ok);
    EXPECT_GE(now_ms() - t0, 300);
    EXPECT_FALSE(ccddrpc::attach("clu").ok);  // closed
    t0 = now_ms();
    r = ccddrpc::attach("clu");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ret, 0);
    EXPECT_LT(now_ms() - t0, 300);

    // "file" comes before "overlen" for the same request.
    r = ccddrpc::query("clu", "K", "", "", 3);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.file, named);
    EXPECT_EQ(r.len, 12345u);
    // The path and the length 12345 come straight from the rule; the daemon names the file without
    // creating it.
    EXPECT_FALSE(testsupport::exists(named));
    r = ccddrpc::query("clu", "K", "", "", 3);
    EXPECT_EQ(r.ret, 0);
    // overlen adds its 5 to the 3 bytes offered, giving 8 bytes of filler. This is the second
    // query, the last one the rule covers, since the first counted although "file" answered it.
    EXPECT_EQ(r.len, 8u);
    EXPECT_EQ(r.data, std::string(8, 'x'));
    EXPECT_EQ(r.file, "");
    // Normal service again: the real answer of 11 bytes does not fit into 3.
    EXPECT_EQ(ccddrpc::query("clu", "K", "", "", 3).ret, CCD_R_BUFSMALL);
}

TEST(ScriptFile, BadRulesStopTheStart) {
    testsupport::TempRoot root;
    CcddStandin ccdd(root);
    for (const char *bad : {"2 code\n", "17 code 4\n", "0 close\n", "2 dance\n", "2 delay -5\n",
                            "2 code 4 first 0\n", "2 close now\n", "2 file\n", "x code 4\n"}) {
        EXPECT_FALSE(ccdd.start({{"clu", kRowsOfK}}, bad)) << bad;
        EXPECT_NE(ccdd.log().find("bad rule"), std::string::npos) << bad;
    }
    // A line longer than any buffer is one line: here all of it a comment,
    // whose tail would otherwise read as a rule of its own.
    std::string comment = "#" + std::string(5000, 'x') + " 2 code 4\n";
    EXPECT_TRUE(ccdd.start({{"clu", kRowsOfK}}, comment)) << ccdd.log();
}

}  // namespace
