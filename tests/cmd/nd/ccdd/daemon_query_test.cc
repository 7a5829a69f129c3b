// The daemon's query entry: the reply it packs, the database's busy flag, its
// result files and the allocation failures on its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ccdd_daemon_query.h"
#include "ccdd_open.h"
#include "ccdd_test_util.h"

namespace {

using testsupport::kRowsOfK;

// A database open as the daemon keeps it (state 4, free) on a CCD file
// holding body, under a private root.
struct DaemonDb : ::testing::Test {
    testsupport::TempRoot root;
    testsupport::StderrCapture err;
    testsupport::SyslogCapture log;
    std::string file = root.path() + "/ccd";
    ccd_db db{};

    void open(const std::string &body, int gennum = 7) {
        ccdclose(&db);
        ASSERT_TRUE(testsupport::write_file(file, ccddtest::with_record(body, gennum)));
        db.name = file.c_str();
        ASSERT_EQ(ccdopen(&db, CCD_OPEN_RDONLY), 0);
        db.state = CCD_DB_VALID;
        db.free_flag = 1;
    }
    void TearDown() override {
        ccdclose(&db);
        ccdd_set_fileuid(0);
    }
    std::string result_name(int n) { return root.at(CL_QUERY_RESULT_PREFIX) + std::to_string(n); }
};

struct Reply {
    int ret;
    int gennum;
    unsigned len;
    std::string file;  // "(none)" for a null name
    std::string data;
};

Reply query(ccd_db *db, const char *key, const char *names, const char *values, unsigned len) {
    ccdd_trans_res res = ccdd_query_ccd(db, key, names, values, len);
    const ccdd_query_ack &a = res.res.ccdd_union_res_u.query_ack;
    EXPECT_EQ(res.res.libcall, 6);
    Reply r{res.ret, a.gennum, a.len, a.file != nullptr ? a.file : "(none)",
            std::string(a.data.data_val != nullptr ? a.data.data_val : "", a.data.data_len)};
    ccdd_query_res_free(&res);
    ccdd_query_res_free(&res);  // a second release does nothing
    return r;
}

TEST_F(DaemonDb, RepliesAsTheQuerySequenceAnswers) {
    open(kRowsOfK);
    const std::string none(1, '\0');  // the 1-byte empty text of a reply without answer
    struct Case {
        const char *key, *names, *values;
        unsigned len;
        Reply want;
    } cases[] = {
        {"K", "", "", 100, {0, 7, 11, "(none)", "K:b:2\nK:a:1"}},
        {"K", "", "", 11, {0, 7, 11, "(none)", "K:b:2\nK:a:1"}},
        {"K", "value:name", "1:a", 100, {0, 7, 5, "(none)", "K:a:1"}},
        {"K", "name", "\v", 100, {0, 7, 11, "(none)", "K:b:2\nK:a:1"}},
        {"K", "", "", 10, {12, -1, 11, "(none)", none}},
        {"K", "", "", 0, {12, -1, 11, "(none)", none}},
        {"K", "name", "zz", 100, {61, 7, 0, "(none)", ""}},
        // A format key is answered from its row alone, whatever the columns.
        {"K_fmt", "bogus", "x", 100, {0, 7, 16, "(none)", "K_fmt:name:value"}},
        {"K_sync", "", "", 5, {12, -1, 19, "(none)", none}},
        {"Q_idx", "", "", 100, {18, -1, 0, "(none)", none}},
        {"Q", "", "", 100, {8, -1, 0, "(none)", none}},
        {"K", "other", "a", 100, {5, -1, 0, "(none)", none}},
        {"K", "name", "a:b", 100, {5, -1, 0, "(none)", none}},
        {nullptr, nullptr, nullptr, 100, {8, -1, 0, "(none)", none}},
        // More than the file could ever answer: no buffer of that size.
        {"K", "", "", 0xffffffffu, {0, 7, 11, "(none)", "K:b:2\nK:a:1"}},
    };
    for (const Case &c : cases) {
        Reply r = query(&db, c.key, c.names, c.values, c.len);
        std::string what = std::string(c.key ? c.key : "(null)") + " len " + std::to_string(c.len);
        EXPECT_EQ(r.ret, c.want.ret) << what;
        EXPECT_EQ(r.gennum, c.want.gennum) << what;
        EXPECT_EQ(r.len, c.want.len) << what;
        EXPECT_EQ(r.file, c.want.file) << what;
        EXPECT_EQ(r.data, c.want.data) << what;
        EXPECT_EQ(db.free_flag, 1) << what;
    }
}

TEST_F(DaemonDb, RefusesAnInvalidOrBusyDatabaseAndLeavesItsFlag) {
    open(kRowsOfK);
    db.state = 3;
    EXPECT_EQ(query(&db, "K", "", "", 100).ret, CCD_R_INVALID);
    EXPECT_EQ(db.free_flag, 1);
    db.state = CCD_DB_VALID;
    db.free_flag = 0;
    Reply r = query(&db, "K", "", "", 100);
    EXPECT_EQ(r.ret, CCD_R_INPROGRESS);
    EXPECT_EQ(r.gennum, -1);
    EXPECT_EQ(db.free_flag, 0);
    EXPECT_EQ(query(nullptr, "K", "", "", 100).ret, CCD_R_INVALID);
}

TEST_F(DaemonDb, LargeAnswersGoToNewFilesNumberedInTurn) {
    testsupport::SizedAnswer inline_answer = testsupport::sized_answer(CCDD_LARGE_RESULT - 1);
    open(inline_answer.body);
    Reply r = query(&db, "K", "", "", CCDD_LARGE_RESULT);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, CCDD_LARGE_RESULT - 1);
    EXPECT_EQ(r.file, "(none)");
    EXPECT_TRUE(r.data == inline_answer.answer);

    testsupport::SizedAnswer big = testsupport::sized_answer(CCDD_LARGE_RESULT);
    open(big.body);
    for (int n : {0, 1}) {
        r = query(&db, "K", "", "", CCDD_LARGE_RESULT);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.gennum, 7);
        EXPECT_EQ(r.len, CCDD_LARGE_RESULT);
        EXPECT_EQ(r.data, std::string(1, '\0'));
        ASSERT_EQ(r.file, result_name(n));
        EXPECT_TRUE(testsupport::read_file(r.file) == big.answer);
        struct stat st;
        ASSERT_EQ(lstat(r.file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    // Too small for the large answer: 12 and no file.
    r = query(&db, "K", "", "", CCDD_LARGE_RESULT - 1);
    EXPECT_EQ(r.ret, CCD_R_BUFSMALL);
    EXPECT_EQ(r.len, CCDD_LARGE_RESULT);
    EXPECT_FALSE(testsupport::exists(result_name(2)));

    // The counter runs up to 2147483646 and starts again at 0.
    unlink(result_name(0).c_str());
    ccdd_set_fileuid(2147483646);
    EXPECT_EQ(query(&db, "K", "", "", CCDD_LARGE_RESULT).file, result_name(2147483646));
    EXPECT_EQ(query(&db, "K", "", "", CCDD_LARGE_RESULT).file, result_name(0));
}

// Whatever stands at the next names, a link, a leftover file or a FIFO, is
// never opened, followed or changed: the answer goes to the first free name.
// With every name of the bounded search taken the query fails with 1.
TEST_F(DaemonDb, TakenResultNamesAreSkippedNeverUsed) {
    testsupport::SizedAnswer big = testsupport::sized_answer(CCDD_LARGE_RESULT);
    open(big.body);
    std::string victim = root.path() + "/victim";
    ASSERT_TRUE(testsupport::write_file(victim, "precious"));
    ASSERT_EQ(symlink(victim.c_str(), result_name(0).c_str()), 0);
    ASSERT_EQ(symlink((root.path() + "/nowhere").c_str(), result_name(1).c_str()), 0);
    ASSERT_TRUE(testsupport::write_file(result_name(2), "leftover"));
    ASSERT_EQ(mkfifo(result_name(3).c_str(), 0600), 0);
    Reply r = query(&db, "K", "", "", CCDD_LARGE_RESULT);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.file, result_name(4));
    EXPECT_TRUE(testsupport::read_file(r.file) == big.answer);
    EXPECT_EQ(testsupport::read_file(victim), "precious");
    EXPECT_EQ(testsupport::read_file(result_name(2)), "leftover");
    EXPECT_FALSE(testsupport::exists(root.path() + "/nowhere"));
    struct stat st;
    ASSERT_EQ(lstat(result_name(3).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Every name of one search taken: 1 with message 4200, the counter moved on.
    for (int n = 5; n < 5 + CCDD_RESULT_TRIES; ++n)
        ASSERT_TRUE(testsupport::write_file(result_name(n), "x"));
    r = query(&db, "K", "", "", CCDD_LARGE_RESULT);
    EXPECT_EQ(r.ret, CCD_R_FAILED);
    EXPECT_EQ(r.file, "(none)");
    EXPECT_NE(err.text().find("QUAMcluster.ccd.ccdd.4200"), std::string::npos) << err.text();
    EXPECT_EQ(db.free_flag, 1);
    EXPECT_EQ(query(&db, "K", "", "", CCDD_LARGE_RESULT).file, result_name(5 + CCDD_RESULT_TRIES));
}

TEST_F(DaemonDb, ResultDirectoryMissingGives1) {
    testsupport::SizedAnswer big = testsupport::sized_answer(CCDD_LARGE_RESULT);
    open(big.body);
    testsupport::remove_tree(root.path() + "/var/tmp");
    Reply r = query(&db, "K", "", "", CCDD_LARGE_RESULT);
    EXPECT_EQ(r.ret, CCD_R_FAILED);
    EXPECT_EQ(r.file, "(none)");
    EXPECT_NE(err.text().find("QUAMcluster.ccd.ccdd.4200"), std::string::npos);
    EXPECT_EQ(db.free_flag, 1);
}

TEST_F(DaemonDb, EveryAllocationFailureGives19AndLeavesNothing) {
    testsupport::SizedAnswer big = testsupport::sized_answer(CCDD_LARGE_RESULT);
    open(big.body);
    for (unsigned len : {100u, CCDD_LARGE_RESULT}) {
        const char *key = len == 100 ? "K_fmt" : "K";
        long points = testsupport::walk_allocations(
            ccddtest::kCcdSeam, [&] { ccdd_set_fileuid(0); },
            [&] { return query(&db, key, "", "", len); },
            [&](const testsupport::AllocPoint &p, const Reply &r) {
                EXPECT_EQ(db.free_flag, 1) << p;
                if (!p.failed) {
                    EXPECT_EQ(r.ret, 0) << p;
                    return;
                }
                EXPECT_EQ(r.ret, CCD_R_MALLOC) << p;
                EXPECT_EQ(r.file, "(none)") << p;
                // No result file is left that nobody would learn of.
                EXPECT_FALSE(testsupport::exists(result_name(0))) << p;
            });
        EXPECT_GE(points, 3);
        unlink(result_name(0).c_str());
    }
}

}  // namespace
