// The client library against the CCD daemon stand-in, a separate process
// over real ONC RPC: every operation, what reaches the daemon, retries and
// their pauses (from the stand-in's record), the membership wait against the
// membership stand-in, time-outs, large results through files, threads, and
// the allocation walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_walk.h"
#include "ccd_reference.h"
#include "ccdd_standin.h"
#include "ccdd_support.h"
#include "ccdd_test_util.h"
#include "ccdlib.h"
#include "ccdlib_test_util.h"
#include "ccdlibu.h"
#include "clustd_standin.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using ccdlibtest::count_of;
using testsupport::CcddRecord;
using testsupport::CcddStandin;
using testsupport::StderrCapture;
using testsupport::TempRoot;

const char kNetdisk[] =
    "NETDISK_fmt:dev_name:nodes\n"
    "NETDISK_idx:1\n"
    "NETDISK_sync:ccd_nofreeze\n"
    "NETDISK:nd1:0\n"
    "NETDISK:nd2:1\n"
    "NETDISK:xx3:2\n"
    "\n";

long long t_of(const CcddRecord &r) {
    return std::stoll(r.at("t"));
}

struct RpcFixture : ::testing::Test {
    TempRoot root;
    CcddStandin ccdd{root};
    ccd_handle *h = nullptr;

    void start(const std::string &script = "", const std::string &body = kNetdisk, int gennum = 1) {
        ASSERT_TRUE(ccdd.start({{"clu", body}}, script, gennum)) << ccdd.log();
    }
    void attach() { ASSERT_EQ(ccd_attach("clu", &h), 0) << ccdd.log(); }
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_EQ(ccd_deattach(h), 0);
        }
    }
    int query(const char *key, std::string &out, const char *values = nullptr,
              const char *columns = nullptr, unsigned int room = 4096) {
        return ccdlibtest::query_text(ccd_query, h, key, out, values, columns, room);
    }
    std::vector<CcddRecord> records() { return ccdd.records(); }
};

TEST_F(RpcFixture, AttachSendsAndKeepsTheCheckedName) {
    start("", kNetdisk, 7);
    ASSERT_EQ(ccd_attach(" c l u ", &h), 0) << ccdd.log();
    EXPECT_STREQ(h->clustname, "clu");
    EXPECT_EQ(h->gennum, 7);
    EXPECT_EQ(h->timeout, 120);
    EXPECT_EQ(h->attempts, 1u);
    EXPECT_EQ(h->flag, 1u);
    EXPECT_EQ(h->wait_reconfig, 0);
    EXPECT_EQ(h->wildchar, '*');
    auto rec = records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].at("proc"), "13");
    EXPECT_EQ(rec[0].at("call"), "10");
    EXPECT_EQ(rec[0].at("cluster"), "clu");
    EXPECT_EQ(rec[0].at("clustname"), "clu");
    EXPECT_EQ(rec[0].at("timeout"), "120");
    EXPECT_EQ(rec[0].at("flag"), "1");
    EXPECT_EQ(rec[0].at("pid"), std::to_string(getpid()));

    // The daemon's refusal is the result, and nothing remains.
    ccd_handle *other = reinterpret_cast<ccd_handle *>(8);
    EXPECT_EQ(ccd_attach("elsewhere", &other), CCD_R_BADCLUSTER);
    EXPECT_EQ(other, nullptr);
    // Refused arguments never reach the daemon.
    EXPECT_EQ(ccd_attach("", &other), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_attach(nullptr, &other), CCD_R_NOFILE);
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(RpcFixture, EveryOperationThroughTheDaemon) {
    start();
    attach();
    std::string out;
    EXPECT_EQ(ccd_format(h, "DISK", "name:size", 1, "ccd_nofreeze"), 0) << ccdd.log();
    EXPECT_EQ(ccd_add_unique(h, "DISK", "d1:10", "name:size"), 0);
    EXPECT_EQ(ccd_add_unique(h, " DISK ", "d2 : 20", "name : size"), 0);
    EXPECT_EQ(query("DISK", out), 0);
    EXPECT_EQ(out, "DISK:d2:20\nDISK:d1:10");
    EXPECT_EQ(query("DISK_fmt", out), 0);
    EXPECT_EQ(out, "DISK_fmt:name:size");
    EXPECT_EQ(ccd_remove(h, "DISK", "d1", "name"), 0);
    EXPECT_EQ(query("DISK", out), 0);
    EXPECT_EQ(out, "DISK:d2:20");
    long seen = h->gennum;
    EXPECT_EQ(ccd_restore(h, "DISK", "DISK:r1:1\nDISK:r2:2"), 0) << ccdd.log();
    EXPECT_EQ(query("DISK", out, "r*", "name"), 0);
    EXPECT_EQ(out, "DISK:r1:1\nDISK:r2:2");
    EXPECT_EQ(ccd_remove(h, "DISK", nullptr, nullptr), 0);
    EXPECT_EQ(query("DISK", out), CCD_R_NOMATCH);
    EXPECT_EQ(ccd_remove_format(h, "DISK"), 0);
    EXPECT_EQ(query("DISK", out), CCD_R_NOFORMAT);

    auto rec = records();
    std::vector<std::string> procs;
    for (const auto &r : rec)
        procs.push_back(r.at("proc") + "/" + r.at("call"));
    EXPECT_EQ(procs,
              (std::vector<std::string>{"13/10", "1/4", "3/5", "3/5", "2/6", "2/6", "4/8", "2/6",
                                        "16/17", "2/6", "4/8", "2/6", "11/7", "2/6"}));
    EXPECT_EQ(rec[1].at("col_names"), "name:size");
    EXPECT_EQ(rec[1].at("idx"), "1");
    EXPECT_EQ(rec[1].at("sync"), "ccd_nofreeze");
    EXPECT_EQ(rec[3].at("major_key"), "DISK");
    EXPECT_EQ(rec[3].at("row"), "d2:20");
    EXPECT_EQ(rec[3].at("col_names"), "name:size");
    EXPECT_EQ(rec[8].at("data"), std::string("DISK:r1:1\nDISK:r2:2", 19) + '\0');
    EXPECT_EQ(rec[8].at("gennum"), std::to_string(seen)) << "the gennum last seen";
    EXPECT_EQ(rec[9].at("col_entries"), "r\v");
    EXPECT_EQ(rec[10].at("col_entries"), "");
    EXPECT_EQ(rec[10].at("col_names"), "");
}

// The checks of each operation, as the daemon sees them: a refused argument
// sends nothing; a passed one arrives normalised.
TEST_F(RpcFixture, ArgumentTableThroughEachOperation) {
    start();
    attach();
    const std::string long_text(1025, 'a');
    char buf[64];
    unsigned int len = 63;
    struct {
        const char *what;
        int result;
        std::function<int()> call;
    } refused[] = {
        {"format: null key", 3, [&] { return ccd_format(h, nullptr, "a", 1, "s"); }},
        {"format: empty columns", 3, [&] { return ccd_format(h, "K", "", 1, "s"); }},
        {"format: blank column", 3, [&] { return ccd_format(h, "K", "a::b", 1, "s"); }},
        {"format: leading ':'", 3, [&] { return ccd_format(h, "K", ":a", 1, "s"); }},
        {"format: column twice", 7, [&] { return ccd_format(h, "K", "a:b:a", 1, "s"); }},
        {"format: empty sync", 3, [&] { return ccd_format(h, "K", "a", 1, ""); }},
        {"format: long key", 2, [&] { return ccd_format(h, long_text.c_str(), "a", 1, "s"); }},
        {"rmformat: non-ASCII", 3, [&] { return ccd_remove_format(h, "K\xe9"); }},
        {"add: null row", 3, [&] { return ccd_add_unique(h, "K", nullptr, "a"); }},
        {"add: column twice", 7, [&] { return ccd_add_unique(h, "K", "1:2", "a:a"); }},
        {"add: key parts twice", 7, [&] { return ccd_add_unique(h, "K:K", "1", "a"); }},
        {"remove: column twice", 7, [&] { return ccd_remove(h, "K", "1:2", "a:a"); }},
        {"remove: long values", 2, [&] { return ccd_remove(h, "K", long_text.c_str(), "a"); }},
        {"restore: null text", 3, [&] { return ccd_restore(h, "K", nullptr); }},
        {"restore: empty key", 3, [&] { return ccd_restore(h, "", "K:1"); }},
        {"query: null length", 38, [&] { return ccd_query(h, "K", buf, nullptr, "", ""); }},
        {"query: null buffer", 38, [&] { return ccd_query(h, "K", nullptr, &len, "", ""); }},
        {"query: column twice", 7, [&] { return ccd_query(h, "K", buf, &len, "1:2", "a:a"); }},
        {"query: non-ASCII value", 3, [&] { return ccd_query(h, "K", buf, &len, "\x80", "a"); }},
    };
    for (const auto &c : refused)
        EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(len, 63u) << "a refused query leaves the length";
    EXPECT_EQ(records().size(), 1u) << "only the attach reached the daemon";

    // Passed: what arrives. Values keep duplicates; the wildcard arrives as 11.
    std::string out;
    EXPECT_EQ(query(" NET DISK ", out, " nd * : 1 ", "dev_name : nodes"), 0);
    EXPECT_EQ(out, "NETDISK:nd2:1");
    EXPECT_EQ(ccd_wildchar(h, '#'), 0);
    EXPECT_EQ(query("NETDISK", out, "n#", "dev_name"), 0);
    EXPECT_EQ(query("NETDISK", out, "n*", "dev_name"), CCD_R_NOMATCH);
    EXPECT_EQ(query("NETDISK", out), 0);
    ccd_remove(h, "NOKEY", "a:a", "x:y");  // the daemon's answer does not matter here
    ccd_restore(h, "NOKEY", "x");
    auto rec = records();
    ASSERT_EQ(rec.size(), 7u);
    EXPECT_EQ(rec[1].at("major_key"), "NETDISK");
    EXPECT_EQ(rec[1].at("col_entries"), "nd\v:1");
    EXPECT_EQ(rec[1].at("col_names"), "dev_name:nodes");
    EXPECT_EQ(rec[1].at("len"), "4096");
    EXPECT_EQ(rec[2].at("col_entries"), "n\v");
    EXPECT_EQ(rec[3].at("col_entries"), "n*");
    EXPECT_EQ(rec[4].at("col_entries"), "");
    EXPECT_EQ(rec[4].at("col_names"), "");
    EXPECT_EQ(rec[5].at("col_entries"), "a:a");
    EXPECT_EQ(rec[6].at("data"), std::string("x") + '\0');
}

TEST_F(RpcFixture, ControlReachesTheRequestHeader) {
    start();
    attach();
    ASSERT_EQ(ccd_control(h, CCD_CTL_TIMEOUT, 7), 0);
    ASSERT_EQ(ccd_control(h, CCD_CTL_FLAG, 0), 0);
    std::string out;
    EXPECT_EQ(query("NETDISK_idx", out), 0);
    ASSERT_EQ(ccd_control(h, CCD_CTL_TIMEOUT, INT_MAX), 0);  // plus 5 s, without overflow
    EXPECT_EQ(query("NETDISK_idx", out), 0);
    auto rec = records();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[1].at("timeout"), "7");
    EXPECT_EQ(rec[1].at("flag"), "0");
    EXPECT_EQ(rec[2].at("timeout"), std::to_string(INT_MAX));
}

// Length 1 gives 12 and the length; that length gives exactly that many bytes.
TEST_F(RpcFixture, TooSmallThenExact) {
    start();
    attach();
    const std::string all = "NETDISK:nd1:0\nNETDISK:nd2:1\nNETDISK:xx3:2";
    char one[2] = {'#', '#'};
    unsigned int len = 1;
    EXPECT_EQ(ccd_query(h, "NETDISK", one, &len, nullptr, nullptr), CCD_R_BUFSMALL);
    EXPECT_EQ(len, all.size());
    EXPECT_EQ(one[1], '#');
    std::vector<char> buf(len + 1, '#');
    EXPECT_EQ(ccd_query(h, "NETDISK", buf.data(), &len, nullptr, nullptr), 0);
    EXPECT_EQ(len, all.size());
    EXPECT_EQ(std::string(buf.data(), len), all);
    EXPECT_EQ(buf[len], '#') << "no terminator written";
}

TEST_F(RpcFixture, NoMatchLeavesTheBufferAndUpdatesGennum) {
    start("", kNetdisk, 3);
    attach();
    EXPECT_EQ(h->gennum, 3);
    EXPECT_EQ(ccd_add_unique(h, "NETDISK", "nd4:3", "dev_name:nodes"), 0) << ccdd.log();
    EXPECT_EQ(h->gennum, 3) << "only attach and query update it";
    char buf[8] = "#######";
    unsigned int len = 7;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, "zz", "dev_name"), CCD_R_NOMATCH);
    EXPECT_STREQ(buf, "#######");
    EXPECT_EQ(h->gennum, 4);
}

// A reply carrying more than the client offered: its data is not even
// decoded (35, 4404), nothing beyond the buffer.
TEST_F(RpcFixture, OverlongReplyIsRefused) {
    start("2 overlen 5\n");
    attach();
    std::vector<char> buf(16, '#');
    unsigned int len = 8;
    StderrCapture err;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf.data(), &len, nullptr, nullptr), CCD_R_RPCERR);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(16, '#'));
    EXPECT_NE(err.text().find("ID[QUAMcluster.ccd.ccdlib.4404]"), std::string::npos) << err.text();
}

// A daemon's code beyond every result code is no answer: 35 with message
// 4405, from the attach and from a query alike, never retried and never read
// as a value of the reply's enumeration (the sanitizer build checks that).
TEST_F(RpcFixture, CodesBeyondTheTableAreRefused) {
    start();
    attach();
    ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, -1), 0);
    for (int code : {85, 999, 0x7fffffff}) {
        SCOPED_TRACE(code);
        std::string c = std::to_string(code);
        start("13 code " + c + "\n2 code " + c + "\n");
        StderrCapture err;
        ccd_handle *other = nullptr;
        EXPECT_EQ(ccd_attach("clu", &other), CCD_R_RPCERR);
        EXPECT_EQ(other, nullptr);
        char buf[16];
        unsigned int len = sizeof buf;
        EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_RPCERR);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(count_of(err.text(), "ccdlib.4405]"), 2u) << err.text();
        EXPECT_EQ(records().size(), 2u) << "neither is retried";
    }
}

// Rows "K:" + value, n * (3 + width) - 1 bytes in all, the last one `extra`
// characters longer.
std::string big_body(int rows, int width, int extra) {
    std::string body = "K_fmt:v\nK_idx:1\nK_sync:ccd_nofreeze\n";
    for (int i = 0; i < rows; ++i)
        body += "K:" + std::string(width + (i == rows - 1 ? extra : 0), 'a' + i % 26) + "\n";
    return body + "\n";
}

TEST_F(RpcFixture, LargeResultsInlineAndThroughAFile) {
    // 10240 rows of 1024 characters with their newlines, less the last newline.
    start("", big_body(10240, 1021, 0));
    attach();
    unsigned int len = 10485760;
    std::vector<char> buf(len + 1, '#');
    ASSERT_EQ(ccd_query(h, "K", buf.data(), &len, nullptr, nullptr), 0) << ccdd.log();
    EXPECT_EQ(len, 10485759u);
    EXPECT_EQ(buf[len], '#');
    EXPECT_EQ(std::string(buf.data(), 4), "K:aa");

    ccd_deattach(h);
    h = nullptr;
    start("", big_body(10240, 1021, 1));
    attach();
    len = 10485760;
    ASSERT_EQ(ccd_query(h, "K", buf.data(), &len, nullptr, nullptr), 0) << ccdd.log();
    EXPECT_EQ(len, 10485760u);
    EXPECT_EQ(std::string(buf.data() + len - 3, 3), std::string(3, 'a' + 10239 % 26));
    EXPECT_EQ(buf[len], '#');
    // The result file is gone.
    std::string prefix = root.at(CL_QUERY_RESULT_PREFIX);
    std::string dir = prefix.substr(0, prefix.rfind('/'));
    for (const auto &name : ccdlibtest::list_dir(dir))
        EXPECT_NE(name.rfind(".ccdd_query_", 0), 0u) << name << " left behind";

    // The daemon cannot write the result file: its 1 comes with the answer's
    // length, which the client does not pass on (1 is a result without reply).
    testsupport::remove_tree(dir);
    len = 10485760;
    EXPECT_EQ(ccd_query(h, "K", buf.data(), &len, nullptr, nullptr), CCD_R_FAILED) << ccdd.log();
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(records().back().at("len"), "10485760");
}

// Result files named by the daemon that the client must not take.
TEST_F(RpcFixture, ResultFilesRefusedOrShort) {
    const std::string name = root.at(CL_QUERY_RESULT_PREFIX) + "42";
    const std::string victim = root.path() + "/victim";
    const unsigned int len = 10485760;
    struct {
        const char *what;
        std::string reply_name;
        std::function<void()> plant;
        int result;
        bool removed;
        bool needs_root = false;  // to give a file to another user
    } cases[] = {
        {"one byte short", name, [&] { testsupport::write_file(name, std::string(len - 1, 'x')); },
         CCD_R_BADFILESIZE, true},
        {"a planted link", name,
         [&] {
             testsupport::write_file(victim, "keep");
             ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
         },
         CCD_R_FAILED, false},
        {"a leftover of another user", name,
         [&] {
             testsupport::write_file(name, std::string(len, 'x'));
             ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
         },
         CCD_R_FAILED, false, true},
        {"a FIFO", name, [&] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }, CCD_R_FAILED, false},
        {"a foreign name", victim, [&] { testsupport::write_file(victim, "keep"); }, CCD_R_FAILED,
         false},
    };
    std::string not_run;
    for (const auto &c : cases) {
        if (c.needs_root && geteuid() != 0) {
            not_run += std::string(not_run.empty() ? "" : ", ") + c.what;
            continue;
        }
        c.plant();
        ASSERT_FALSE(HasFatalFailure()) << c.what;
        start("2 file " + c.reply_name + " " + std::to_string(len) + "\n");
        attach();
        std::vector<char> buf(len + 1, '#');
        unsigned int got = len;
        StderrCapture err;
        EXPECT_EQ(ccd_query(h, "NETDISK", buf.data(), &got, nullptr, nullptr), c.result)
            << c.what << ": " << err.text();
        EXPECT_EQ(buf[0], '#') << c.what;
        struct stat st;
        EXPECT_EQ(lstat(c.reply_name.c_str(), &st) != 0, c.removed) << c.what;
        if (testsupport::exists(victim)) {
            EXPECT_EQ(testsupport::read_file(victim), "keep") << c.what;
        }
        unlink(name.c_str());
        unlink(victim.c_str());
        ccd_deattach(h);
        h = nullptr;
    }
    if (!not_run.empty())
        GTEST_SKIP() << "needs root to give a file to another user: not run: " << not_run;
}

// A daemon that answers 4 three times, then 0: pauses of 210, 430, 870 ms
// between the requests as the daemon saw them (each gap below the next pause
// of the series, so that a busy machine does not fail it), each with its own
// req_id.
TEST_F(RpcFixture, RetryPausesAndAttempts) {
    start("2 code 4 first 3\n");
    attach();
    ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, -1), 0);
    std::string out;
    EXPECT_EQ(query("NETDISK_idx", out), 0);
    auto rec = records();
    ASSERT_EQ(rec.size(), 5u);
    const long long pauses[] = {210, 430, 870};
    for (int i = 0; i < 3; ++i) {
        long long gap_ms = (t_of(rec[i + 2]) - t_of(rec[i + 1])) / 1000;
        EXPECT_GE(gap_ms, pauses[i]) << i;
        EXPECT_LT(gap_ms, pauses[i] * 2) << i << ": not the next pause of the series";
        EXPECT_NE(rec[i + 2].at("usec"), rec[i + 1].at("usec")) << "a new req_id per attempt";
    }

    // With two attempts: two requests, 4, and the pause after the last kept.
    start("2 code 4 first 3\n");
    ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, 2), 0);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(query("NETDISK_idx", out), CCD_R_INPROGRESS);
    auto took = std::chrono::steady_clock::now() - begin;
    rec = records();
    ASSERT_EQ(rec.size(), 2u);
    long long gap_ms = (t_of(rec[1]) - t_of(rec[0])) / 1000;
    EXPECT_GE(gap_ms, 210);
    EXPECT_LT(gap_ms, 430);
    EXPECT_GE(took, std::chrono::milliseconds(210 + 430));

    // 54 without the membership wait: at once, once.
    start("2 code 54 first 1\n");
    ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, -1), 0);
    EXPECT_EQ(query("NETDISK_idx", out), CCD_R_BADSTATE);
    EXPECT_EQ(records().size(), 1u);
}

// Send times of the state requests the membership stand-in received.
std::vector<long long> sends(const testsupport::ClustdStandin &cm) {
    std::vector<long long> out;
    for (const auto &r : cm.requests())
        out.push_back(r.us);
    return out;
}

// State 3, then 9: one state query 2 s after the other, then a pause of
// 210 ms and a new request. State 5: 54 after one state query.
TEST_F(RpcFixture, MembershipWaitOn54) {
    start("2 code 54 first 1\n");
    attach();
    ASSERT_EQ(ccd_control(h, CCD_CTL_WAIT, 1), 0);
    ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, -1), 0);  // the repeat counts as an attempt
    {
        // Node state 2 reads as cluster state 3; 21 with aux4 > aux3 as 9.
        testsupport::ClustdStandin cm(
            root, "clu", {"--state", "2", "--aux3", "0", "--aux4", "1", "--state-from", "2=21"});
        ASSERT_TRUE(cm.ready());
        std::string out;
        EXPECT_EQ(query("NETDISK_idx", out), 0) << ccdd.log();
        auto sent = sends(cm);
        ASSERT_EQ(sent.size(), 2u);
        long long poll_ms = (sent[1] - sent[0]) / 1000;
        EXPECT_GE(poll_ms, 2000);
        EXPECT_LT(poll_ms, 3000);
        auto rec = records();
        ASSERT_EQ(rec.size(), 3u);
        long long resend_ms = (t_of(rec[2]) - sent[1]) / 1000;
        EXPECT_GE(resend_ms, 210);
        EXPECT_LT(resend_ms, 430);
    }
    start("2 code 54 first 1\n");
    {
        testsupport::ClustdStandin cm(root, "clu", {"--state", "5"});
        ASSERT_TRUE(cm.ready());
        std::string out;
        EXPECT_EQ(query("NETDISK_idx", out), CCD_R_BADSTATE);
        EXPECT_EQ(cm.requests().size(), 1u);
        EXPECT_EQ(records().size(), 1u) << testsupport::read_file(ccdd.record_path());
    }
}

// No answer within the time-out plus 5 s: 35 with message 4404 naming the
// call and the cluster, never retried.
TEST_F(RpcFixture, TimeoutAndClosedConnectionGive35) {
    start("2 delay 12000\n");
    attach();
    EXPECT_EQ(ccd_control(h, CCD_CTL_TIMEOUT, 4), CCD_R_BADSTRING);
    ASSERT_EQ(ccd_control(h, CCD_CTL_TIMEOUT, 5), 0);
    ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, -1), 0);
    StderrCapture err;
    auto begin = std::chrono::steady_clock::now();
    char buf[8];
    unsigned int len = 7;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_RPCERR);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(len, 0u);
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(15));
    std::string text = err.text();
    EXPECT_NE(text.find("ID[QUAMcluster.ccd.ccdlib.4404]"), std::string::npos) << text;
    EXPECT_NE(text.find("request for 'CCD_QUERY' for cluster 'clu' failed"), std::string::npos)
        << text;
    EXPECT_EQ(records().size(), 2u) << "the attach and one query: no retry";

    start("2 close\n");
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_RPCERR);
    EXPECT_EQ(records().size(), 1u);
}

// Eight threads query at once, each for its own row, and get it.
// They attach at the same moment too: run alone (as ctest runs each test),
// these are the process's first attaches, so the library's one-time
// initialisation happens under that race.
TEST_F(RpcFixture, EightThreadsEachGetTheirOwnAnswer) {
    std::string body = "NETDISK_fmt:dev_name:nodes\nNETDISK_idx:1\nNETDISK_sync:ccd_nofreeze\n";
    for (int i = 0; i < 8; ++i)
        body += "NETDISK:nd" + std::to_string(i) + ":" + std::to_string(i * 11) + "\n";
    start("", body + "\n");
    std::atomic<int> wrong{0}, waiting{8};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ccd_handle *mine = nullptr;
            for (--waiting; waiting > 0;)
                std::this_thread::yield();
            if (ccd_attach("clu", &mine) != 0) {
                ++wrong;
                return;
            }
            std::string want = "NETDISK:nd" + std::to_string(t) + ":" + std::to_string(t * 11);
            std::string dev = "nd" + std::to_string(t);
            for (int i = 0; i < 25; ++i) {
                char buf[64];
                unsigned int len = sizeof buf;
                int r = ccd_query(mine, "NETDISK", buf, &len, dev.c_str(), "dev_name");
                if (r != 0 || std::string(buf, len) != want)
                    ++wrong;
            }
            ccd_deattach(mine);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}

// Without a daemon: no client, 1 with message 4403 naming the transport.
// An attach that makes no client: 1, no handle, and message 4403, whose
// console text is returned.
std::string attach_without_client() {
    StderrCapture err;
    ccd_handle *h = reinterpret_cast<ccd_handle *>(8);
    EXPECT_EQ(ccd_attach("clu", &h), CCD_R_FAILED);
    EXPECT_EQ(h, nullptr);
    std::string text = err.text();
    EXPECT_NE(text.find("ID[QUAMcluster.ccd.ccdlib.4403]"), std::string::npos) << text;
    return text;
}

TEST(RpcNoDaemon, AttachWithoutDaemonGives1) {
    TempRoot root;
    std::string text = attach_without_client();
    EXPECT_NE(text.find("Failure creating rpc client handle to call CCD_ATTACH procedure of "
                        "ccdd on host "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" using ticlts transport"), std::string::npos) << text;
}

// Any local user may register the daemon's program first. A daemon whose
// connection belongs to another user than root or this process's own is not
// the node's CCD daemon: no client, 1 with message 4403 saying whose it is,
// and nothing sent to it.
TEST(RpcForeignDaemon, DaemonOfAnotherUserIsNotTrusted) {
    struct passwd *pw = getpwnam("nobody");
    if (geteuid() != 0 || pw == nullptr || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root, the user nobody and setpriv to run a daemon as another user";
    TempRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    std::string ccd = root.path() + "/c.ccd";
    std::string record = root.path() + "/record";
    ASSERT_TRUE(testsupport::write_file(ccd, testsupport::ccd_with_record(kNetdisk, 1)));
    ASSERT_TRUE(testsupport::write_file(record, ""));
    ASSERT_EQ(chown(ccd.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(chown(record.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::string log = root.path() + "/daemon.log";
    pid_t pid =
        testsupport::spawn({"/usr/bin/setpriv", "--reuid", std::to_string(pw->pw_uid), "--regid",
                            std::to_string(pw->pw_gid), "--clear-groups", CcddStandin::program(),
                            "--root", root.path(), "--record", record, "--ccd", "clu=" + ccd},
                           log);
    ASSERT_TRUE(testsupport::wait_ready(log, pid, 10000)) << testsupport::read_file(log);
    std::string text = attach_without_client();
    EXPECT_NE(text.find("belongs to user " + std::to_string(pw->pw_uid)), std::string::npos)
        << text;
    EXPECT_EQ(testsupport::read_file(record), "") << "nothing was sent";
    testsupport::stop(pid, 5000);
}

TEST_F(RpcFixture, AllocationWalks) {
    start("", big_body(10240, 1021, 1));
    StderrCapture err;
    const testsupport::AllocSeam seam = ccddtest::kCcdSeam;
    int fds = testsupport::open_descriptors();
    long points = testsupport::walk_allocations(
        seam, [] {},
        [&] {
            h = reinterpret_cast<ccd_handle *>(8);
            return ccd_attach("clu", &h);
        },
        [&](const testsupport::AllocPoint &p, int r) {
            if (!p.failed) {
                EXPECT_EQ(r, 0);
                return;
            }
            EXPECT_EQ(r, CCD_R_MALLOC) << p;
            EXPECT_EQ(h, nullptr) << p;
        });
    EXPECT_EQ(points, 2);
    ASSERT_NE(h, nullptr);
    // Inline (the too-small answer) and through a file (the whole answer).
    std::vector<char> buf(10485761);
    for (unsigned int room : {1u, 10485760u}) {
        unsigned int len = 0;
        testsupport::walk_allocations(
            seam, [&] { len = room; },
            [&] { return ccd_query(h, "K", buf.data(), &len, nullptr, nullptr); },
            [&](const testsupport::AllocPoint &p, int r) {
                if (!p.failed) {
                    EXPECT_EQ(r, room == 1 ? CCD_R_BUFSMALL : 0) << room;
                    return;
                }
                EXPECT_EQ(r, CCD_R_FAILED) << p << " " << room;
            });
    }
    // The connection the handle kept goes with it.
    EXPECT_EQ(ccd_deattach(h), 0);
    h = nullptr;
    EXPECT_EQ(testsupport::open_descriptors(), fds);
}

// A child after fork does not use its parent's connection: both query at
// once, each for its own row, and get it; the child's deattach (closing its
// connection) leaves the parent's working. The child first closes every
// descriptor and opens a file on each number, as a process becoming a daemon
// may: the library never closes one of them as the connection it inherited.
TEST_F(RpcFixture, ForkedChildConnectsAnew) {
    start();
    attach();
    ASSERT_EQ(ccd_control(h, CCD_CTL_TIMEOUT, 5), 0);  // a mixed-up stream ends soon
    std::string out;
    ASSERT_EQ(query("NETDISK", out, "nd1", "dev_name"), 0);
    auto wrong = [this](const char *dev, const char *want) {
        int n = 0;
        std::string got;
        for (int i = 0; i < 300; ++i)
            n += query("NETDISK", got, dev, "dev_name") != 0 || got != want;
        return n;
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int fd = 3; fd < 64; ++fd)
            close(fd);
        struct stat file;
        for (int fd = 3; fd < 64; ++fd)
            if (open("/dev/null", O_RDONLY) != fd || fstat(fd, &file) != 0)
                _exit(2);
        int n = wrong("nd2", "NETDISK:nd2:1");
        for (int fd = 3; fd < 64; ++fd) {
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_ino != file.st_ino || st.st_dev != file.st_dev)
                _exit(3);
        }
        _exit(n == 0 && ccd_deattach(h) == 0 ? 0 : 1);
    }
    EXPECT_EQ(wrong("nd1", "NETDISK:nd1:0"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(query("NETDISK", out, "xx3", "dev_name"), 0);
    EXPECT_EQ(out, "NETDISK:xx3:2");
}

// A process started with its standard descriptors closed: the connection
// the library keeps takes none of them (the program's input would come from
// the daemon, its messages go into the stream), and the queries are answered.
TEST_F(RpcFixture, KeptConnectionTakesNoStandardDescriptor) {
    start();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int fd = 0; fd <= 2; ++fd)
            close(fd);
        ccd_handle *mine = nullptr;
        int bad = ccd_attach("clu", &mine) != 0;
        for (int fd = 0; fd <= 2; ++fd)
            bad |= fcntl(fd, F_GETFD) != -1 ? 2 : 0;
        for (int i = 0; i < 2; ++i) {
            char buf[64];
            unsigned int len = sizeof buf;
            bad |= ccd_query(mine, "NETDISK", buf, &len, "nd2", "dev_name") != 0 ||
                           std::string(buf, len) != "NETDISK:nd2:1"
                       ? 4
                       : 0;
        }
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
