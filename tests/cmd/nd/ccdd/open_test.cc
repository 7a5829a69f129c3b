// Database open in every mode, close, flush, reconfiguration, checkpoint,
// malformed files and exhausted memory.
#include "ccdd_open.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_consistency.h"
#include "ccdd_db.h"
#include "ccdd_lock.h"
#include "ccdd_shadow.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_test_util.h"
#include "test_support.h"

using testsupport::exists;
using testsupport::read_file;
using testsupport::ref_checksum;
using testsupport::SyslogCapture;
using testsupport::TempRoot;
using testsupport::write_file;

namespace {

std::string record(const std::string &text, int gennum = 12,
                   const std::string &date = "Wed Jun 30 21h49m08",
                   const std::string &members = "0,1", size_t length = std::string::npos) {
    if (length == std::string::npos) {
        length = text.size();
    }
    return "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" + std::to_string(length) +
           ":4:" + members + ":" + std::to_string(ref_checksum(text)) + ":\n";
}

const std::string kText = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:b\n\n";
const std::string kFile = kText + record(kText);

struct Db {
    TempRoot root;
    std::string path = root.path() + "/ccd.db";
    ccd_db db;
    Db() {
        memset(&db, 0, sizeof db);
        db.name = path.c_str();
    }
    explicit Db(const std::string &content) : Db() { write_file(path, content); }
    ~Db() {
        ccdclose(&db);
        ccdd_free_synclist(&db);
    }
    bool open() const { return db.stream != nullptr && db.linebuf != nullptr; }
};

std::string reconfig_request(int32_t gennum, const std::string &date) {
    return ccddtest::update_request(gennum, date, "trailing bytes are never read");
}

TEST(Open, EveryModeOnEveryKindOfFile) {
    std::string bad_record = kText + record(kText, 12, std::string(22, 'd'));
    enum Kind { kMissing, kNoRecord, kValid, kBadRecord };
    const std::string content[] = {"", kText, kFile, bad_record};
    // Results for a missing file, a file without record, a valid one and one
    // whose record does not parse. Static access (mode 5) is a read: it never
    // creates the file.
    struct Case {
        int mode;
        int result[4];
        bool creates;
    } cases[] = {
        {0, {0, 0, 0, 0}, true},     {1, {26, 26, 0, 26}, true},   {3, {0, 0, 0, 0}, true},
        {4, {0, 0, 0, 0}, true},     {5, {17, 0, 0, 0}, false},    {6, {17, 26, 0, 26}, false},
        {7, {17, 26, 0, 26}, false}, {8, {38, 38, 38, 38}, false}, {-1, {38, 38, 38, 38}, false},
    };
    for (const auto &c : cases) {
        for (int k = kMissing; k <= kBadRecord; k++) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << " kind " << k);
            Db t;
            if (k != kMissing) {
                write_file(t.path, content[k]);
            }
            t.db.state = 4;
            SyslogCapture cap;
            int r = ccdopen(&t.db, c.mode);
            EXPECT_EQ(r, c.result[k]);
            EXPECT_EQ(t.open(), r == 0);
            if (r != 0) {
                EXPECT_EQ(t.db.state, 0);
            } else {
                EXPECT_EQ(t.db.state, 4);
            }
            if (k == kMissing) {
                EXPECT_EQ(exists(t.path), c.creates);
                if (r == 0) {
                    EXPECT_EQ(t.db.length, 0);
                }
            }
            if (r == 0 && k == kValid) {
                EXPECT_EQ(t.db.length, 52);
                EXPECT_EQ(t.db.gennum, 12);
                EXPECT_EQ(t.db.checksum, 4537);
                EXPECT_EQ(t.db.restore, 4);
                EXPECT_STREQ(t.db.date, "Wed Jun 30 21h49m08");
                EXPECT_STREQ(t.db.members, "0,1");
            }
            if (r == 0 && (k == kNoRecord || k == kBadRecord)) {
                EXPECT_EQ(t.db.length, static_cast<int>(content[k].size()));
            }
        }
    }
}

TEST(Open, StaticModeSetsUnknownValuesWithoutRecord) {
    Db t(kText);
    t.db.gennum = 5;
    t.db.restore = 3;
    t.db.checksum = 9;
    strcpy(t.db.date, "d");
    strcpy(t.db.members, "0");
    ASSERT_EQ(ccdopen(&t.db, 5), 0);
    EXPECT_EQ(t.db.length, 52);
    EXPECT_EQ(t.db.gennum, -1);
    EXPECT_EQ(t.db.checksum, 0);
    EXPECT_EQ(t.db.restore, -1);
    EXPECT_STREQ(t.db.date, "???????");
    EXPECT_STREQ(t.db.members, "???????");
}

TEST(Open, NoNameAndMessages) {
    ccd_db db;
    memset(&db, 0, sizeof db);
    SyslogCapture cap;
    EXPECT_EQ(ccdopen(&db, 0), 17);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ident, "ID[QUAMcluster.ccd.ccdd.4200]");
    EXPECT_EQ(recs[0].text.rfind("error opening file: CCD file: ", 0), 0u);
    EXPECT_EQ(ccdopen(nullptr, 0), 38);
}

// Mode 7 checks the record before it builds the sync list; a list that cannot
// be built fails the open.
TEST(Open, SyncListModeChecksTheRecordFirst) {
    const std::string cut = kText + "B_fmt:y\n";  // a format without its other rows
    std::string bad_sum = cut + record(cut);
    bad_sum[0] = 'k';
    struct Case {
        const char *name;
        std::string file;
        int result;
    } cases[] = {
        {"format cut short", cut + record(cut), 1},
        {"and a wrong checksum", bad_sum, 46},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db t(c.file);
        t.db.state = 4;
        SyslogCapture cap;
        EXPECT_EQ(ccdopen(&t.db, 7), c.result);
        EXPECT_FALSE(t.open());
        EXPECT_EQ(t.db.state, 0);
    }
}

TEST(Close, SavesLastValuesOnce) {
    Db t(kFile);
    ASSERT_EQ(ccdopen(&t.db, 6), 0);
    ccdclose(&t.db);
    ccdd_close_file(&t.db);  // closed: changes nothing
    EXPECT_FALSE(t.open());
    EXPECT_EQ(t.db.last_gennum, 12);
    EXPECT_EQ(t.db.last_length, 52);
    EXPECT_EQ(t.db.last_checksum, 4537);
    EXPECT_EQ(t.db.last_restore, 4);
    EXPECT_STREQ(t.db.last_date, "Wed Jun 30 21h49m08");
    EXPECT_STREQ(t.db.last_members, "0,1");
    EXPECT_EQ(t.db.gennum, -1);
    EXPECT_EQ(t.db.length, 0);
    EXPECT_STREQ(t.db.date, "???????");
}

TEST(Flush, FindsTheFirstDifferenceSinceTheClose) {
    std::string other = kText + "K:c:d\n";
    struct Case {
        const char *name;
        std::string rewritten;  // what another writer left, or "" for nothing
        int result;
    } cases[] = {
        {"unchanged", "", 0},
        {"text changed", other + record(other, 13), 46},
        {"gennum only", kText + record(kText, 13), 44},
        {"date only", kText + record(kText, 12, "Thu"), 42},
        {"members only", kText + record(kText, 12, "Wed Jun 30 21h49m08", "0"), 45},
        {"record gone", kText, 26},
        // The record of the close compared before the text: a record that
        // differs only in its length is 43, not the integrity check's 26;
        // an equal record standing at the wrong offset then fails that check.
        {"length only", kText + record(kText, 12, "Wed Jun 30 21h49m08", "0,1", 25), 43},
        {"record moved", kText + "\n" + record(kText), 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db t(kFile);
        ASSERT_EQ(ccdopen(&t.db, 6), 0);
        if (!c.rewritten.empty()) {
            write_file(t.path, c.rewritten);
        }
        SyslogCapture cap;
        EXPECT_EQ(ccdflush(&t.db), c.result);
        EXPECT_EQ(t.open(), c.result == 0);
    }
}

TEST(Reconfig, NewRecordForTheSameText) {
    Db t(kFile);
    t.db.node_count = 3;
    t.db.up_count = 2;
    t.db.member_set[0] = 0x5;
    ASSERT_EQ(ccdopen(&t.db, 6), 0);
    std::string req = reconfig_request(77, std::string(25, 'N'));
    ASSERT_EQ(ccdreconfig(&t.db, req.data()), 0);
    EXPECT_TRUE(t.open());
    EXPECT_EQ(t.db.gennum, 77);
    EXPECT_STREQ(t.db.date, std::string(20, 'N').c_str());
    // Not all nodes up; the saved flag of the old record is kept in mode 4.
    EXPECT_EQ(read_file(t.path),
              kText + "CCD_CHK:" + std::string(20, 'N') + ":77:52:4:0,2:4537:\n");
    ccdclose(&t.db);
    ASSERT_EQ(ccdopen(&t.db, 6), 0);

    // A file without a record gets one.
    Db u(kText);
    ASSERT_EQ(ccdreconfig(&u.db, reconfig_request(-2, "Mon").data()), 0);
    EXPECT_EQ(read_file(u.path), kText + "CCD_CHK:Mon:-2:52:4::4537:\n");
}

// A date the record cannot carry (a ':' or a line end in it) would leave a
// record that no reader parses and no later record can replace: refused
// before the file is touched.
TEST(Reconfig, RefusesADateTheRecordCannotCarry) {
    for (const char *date : {"Wed Jun 30 21:49:08", "Wed\nJun", " Wed Jun 30"}) {
        SCOPED_TRACE(date);
        Db t(kFile);
        ASSERT_EQ(ccdopen(&t.db, 6), 0);
        SyslogCapture cap;
        EXPECT_EQ(ccdreconfig(&t.db, reconfig_request(13, date).data()), 42);
        EXPECT_FALSE(t.open());
        EXPECT_EQ(read_file(t.path), kFile);
    }
}

TEST(Reconfig, FailsOnAMissingDirectory) {
    Db t;
    std::string bad = t.root.path() + "/no/such/ccd";
    t.db.name = bad.c_str();
    SyslogCapture cap;
    EXPECT_EQ(ccdreconfig(&t.db, reconfig_request(1, "d").data()), 17);
    EXPECT_FALSE(t.open());
}

// A rewrite died and left the update lock, the last committed version in the
// shadow and the file missing or half-written: the reconfiguration puts that
// version back first, and gives it, not the half, the new record.
TEST(Reconfig, AfterADeadRewriteStartsFromTheLastCommittedVersion) {
    const std::string fresh = kText + "CCD_CHK:R:13:52:4::4537:\n";
    for (const char *left : {"", "K_fmt:na"}) {
        SCOPED_TRACE(*left ? "half a file" : "no file");
        Db t;
        std::string lock = t.root.at(CL_UPDLOCK_FILE);
        if (*left) {
            ASSERT_TRUE(write_file(t.path, left));
        }
        ASSERT_TRUE(write_file(t.path + ".shadow", kFile));
        ASSERT_TRUE(write_file(lock, ""));
        SyslogCapture cap;
        EXPECT_EQ(ccdreconfig(&t.db, reconfig_request(13, "R").data()), 0);
        EXPECT_EQ(read_file(t.path), fresh);
        EXPECT_FALSE(exists(t.path + ".shadow"));
        EXPECT_FALSE(exists(lock));
    }
}

// Beside a live update the reconfiguration is turned away and touches nothing.
TEST(Reconfig, ALiveUpdateTurnsItAway) {
    Db t(kFile);
    ccdd_updlock live;
    ASSERT_EQ(ccdd_lock_acquire(&live), 0);
    ASSERT_EQ(ccdopen(&t.db, 6), 0);
    EXPECT_EQ(ccdreconfig(&t.db, reconfig_request(13, "R").data()), CCD_R_INPROGRESS);
    ccdd_lock_release(&live, 1);
    EXPECT_EQ(read_file(t.path), kFile);
    EXPECT_FALSE(exists(t.path + ".new"));
}

// Each piece of the record failing to be written in turn (a file size limit
// that lets the first k bytes of the record through): 26 with the piece's
// message, the database closed, and the file still the old version whole (the
// new one is written beside it and removed).
TEST(Reconfig, RecordWriteFailures) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_IGN);
    const char *messages[] = {
        "error writing consistency keyword: CCD_CHK:", "error writing consistency date: R:",
        "error writing consistency gennum: 13:",       "error writing consistency length: 52:",
        "error writing consistency restore flag: 4:",  "error writing node members: :",
        "error writing consistency checksum",
    };
    size_t piece_end[] = {8, 10, 13, 16, 18, 19, 25};
    size_t start = 0;
    for (int k = 0; k < 7; k++) {
        SCOPED_TRACE(messages[k]);
        Db t(kFile);
        ASSERT_EQ(ccdopen(&t.db, 6), 0);
        std::string req = reconfig_request(13, "R");
        SyslogCapture cap;
        struct rlimit lim = saved;
        lim.rlim_cur = kText.size() + start;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        int r = ccdreconfig(&t.db, req.data());
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(r, 26);
        EXPECT_FALSE(t.open());
        bool seen = false;
        for (const auto &rec : cap.records()) {
            seen = seen || rec.text.rfind(messages[k], 0) == 0;
        }
        EXPECT_TRUE(seen);
        EXPECT_EQ(read_file(t.path), kFile);
        EXPECT_FALSE(exists(t.path + ".new"));
        start = piece_end[k];
    }
    signal(SIGXFSZ, SIG_DFL);
}

TEST(Checkpoint, CopiesTheTextWithoutTheRecord) {
    std::string text = "A:1\n# note\nB:2\n";
    std::string nul = std::string("N:a\0b\n", 6);
    std::string longline = "L:" + std::string(3000, 'x') + "\n";
    struct Case {
        const char *name;
        std::string file;
        std::string copy;
        int mode;
    } cases[] = {
        {"with record", text + record(text), text, 6},
        {"without record", text, text, 5},
        {"empty", "", "", 5},
        {"NUL byte and long line", nul + longline + "CCD_CHK:x:1:0:4::0:\n", nul + longline, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db t(c.file);
        SyslogCapture cap;
        ASSERT_EQ(ccdopen(&t.db, c.mode), 0);
        std::string out = t.root.path() + "/ckpt";
        ASSERT_EQ(ccdcheckpoint(&t.db, out.c_str()), 0);
        EXPECT_EQ(read_file(out), c.copy);
        EXPECT_TRUE(t.open());
    }

    Db t(kFile);
    ASSERT_EQ(ccdopen(&t.db, 6), 0);
    SyslogCapture cap;
    std::string out = t.root.path() + "/missing/ckpt";
    EXPECT_EQ(ccdcheckpoint(&t.db, out.c_str()), 13);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text.rfind("error opening checkpoint file: " + out, 0), 0u);
    ccdclose(&t.db);
    EXPECT_EQ(ccdcheckpoint(&t.db, (t.root.path() + "/c").c_str()), 31);
}

// Malformed files: what a verifying open (mode 6) and a static open (mode 5)
// make of each.
TEST(Open, MalformedFiles) {
    auto with_record_value = [](const std::string &value) {
        return kText + "CCD_CHK:" + value + "\n";
    };
    std::string d21(21, 'd');
    std::string crlf = "K_fmt:name:value\r\nK_idx:1\r\nK_sync:ccd_nofreeze\r\nK:a:b\r\n\r\n";
    std::string nul_row = kText + std::string("K:x\0y\n", 6);
    struct Case {
        const char *name;
        std::string file;
        int verify;  // mode 6
        int stat;    // mode 5
    } cases[] = {
        {"no record", kText, 26, 0},
        {"record not the last line", kFile + "K:z:z\n", 26, 26},
        {"length into a row", kText + record(kText, 12, "d", "", 25), 26, 26},
        {"length past the end", kText + record(kText, 12, "d", "", 900), 26, 26},
        {"checksum field without ':'", with_record_value("d:12:52:4::4537"), 26, 0},
        {"gennum field without ':'", with_record_value("d:12"), 26, 0},
        {"date of 21", kText + record(kText, 12, d21), 0, 0},
        {"date of 22", kText + record(kText, 12, d21 + "d"), 26, 0},
        {"members of 1025", kText + record(kText, 12, "d", std::string(1025, '1')), 26, 0},
        {"NUL in the record", kText + std::string("CCD_CHK:d\0:1:52:4::4537:\n", 26), 26, 0},
        {"NUL in a row", nul_row + record(nul_row), 26, 0},
        {"CRLF line ends", crlf + record(crlf).insert(record(crlf).size() - 1, "\r"), 0, 0},
        {"huge length", with_record_value("d:1:99999999999999:4::0:"), 26, 0},
        {"negative length", with_record_value("d:1:-52:4::4537:"), 26, 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int mode : {6, 5}) {
            Db t(c.file);
            SyslogCapture cap;
            int r = ccdopen(&t.db, mode);
            EXPECT_EQ(r, mode == 6 ? c.verify : c.stat) << "mode " << mode;
            EXPECT_EQ(t.open(), r == 0);
        }
    }
    Db t(kText + record(kText, 12, d21));
    ASSERT_EQ(ccdopen(&t.db, 6), 0);
    EXPECT_STREQ(t.db.date, d21.c_str());  // kept whole, so a flush compares equal
    EXPECT_EQ(ccdflush(&t.db), 0);
}

#ifdef CLUSTER_TEST_SEAMS
// Every allocation of an open fails in turn: a documented result, the
// database closed, nothing leaked (the sanitizer build checks that).
TEST(OpenFaults, EachAllocationFailsInTurn) {
    for (int mode : {0, 2, 5, 6, 7}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        std::optional<Db> t;
        SyslogCapture cap;
        long points = testsupport::walk_allocations(
            ccddtest::kCcdSeam,
            [&] {
                t.reset();
                t.emplace(kFile);
                if (mode == 2) {
                    ASSERT_EQ(ccdopen(&t->db, 6), 0);
                    ccdclose(&t->db);
                }
            },
            [&] { return ccdopen(&t->db, mode); },
            [&](const testsupport::AllocPoint &p, int r) {
                if (!p.failed) {
                    ASSERT_EQ(r, 0);
                    return;
                }
                EXPECT_TRUE(r == 1 || r == 17 || r == 19) << p << ": " << r;
                EXPECT_FALSE(t->open());
                EXPECT_EQ(t->db.state, 0);
                EXPECT_EQ(read_file(t->path), kFile);
            });
        EXPECT_GE(points, 2);
    }
}

// Every allocation of a reconfiguration fails in turn: the file is left as
// the old version or as the complete new one, never anything between.
TEST(OpenFaults, ReconfigAllocationsFailInTurn) {
    const std::string fresh = kText + "CCD_CHK:R:13:52:4::4537:\n";
    const std::string req = reconfig_request(13, "R");
    std::optional<Db> t;
    SyslogCapture cap;
    long points = testsupport::walk_allocations(
        ccddtest::kCcdSeam,
        [&] {
            t.reset();
            t.emplace(kFile);
            ASSERT_EQ(ccdopen(&t->db, 6), 0);
        },
        [&] { return ccdreconfig(&t->db, req.data()); },
        [&](const testsupport::AllocPoint &p, int r) {
            std::string now = read_file(t->path);
            if (!p.failed) {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(now, fresh);
                return;
            }
            EXPECT_NE(r, 0) << p;
            EXPECT_FALSE(t->open());
            EXPECT_TRUE(now == kFile || now == fresh) << p << ":\n" << now;
        });
    EXPECT_GE(points, 5);
}
#endif

}  // namespace
