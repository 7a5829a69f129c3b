// Row and format updates and restore: the texts they leave, their refusals,
// the update lock and the shadow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "alloc_walk.h"
#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_lock.h"
#include "ccdd_open.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_test_util.h"
#include "ccdd_update.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using ccddtest::update_request;
using ccddtest::with_record;
using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

// There is no empty line at the end, unlike the text a format update writes, so a row added for K
// becomes the last line before the record.
const char kFormatK[] = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n";

// Bodies are written and compared without their record; with_record adds it. The starting file has
// generation 1 and date D0, and an update sends generation 2 and date D1 by default, so the record
// alone tells whether a file is old or new.
struct UpdateFixture : ccddtest::RewriteFixture {
    // Only the CCD file is replaced. A lock, a shadow or a sync list from an earlier step stays,
    // and tests that care remove it themselves. A failed assertion leaves this helper, not the
    // calling test.
    void start(const std::string &body) {
        ASSERT_TRUE(write_file(file, with_record(body, 1, "D0")));
    }
    // The length passed does not count the terminating null. Tests that need a malformed request
    // or an odd date call ccdupdate directly.
    int update(int code, const std::string &data, int gennum = 2) {
        std::string r = update_request(gennum, "D1", data);
        return ccdupdate(&db, code, r.c_str(), static_cast<int>(r.size()));
    }
};

// Both texts are bodies without a record; the test adds generation 1 to the first and generation 2
// to the second.
struct TextCase {
    const char *what;
    const char *before;
    int code;
    const char *data;
    const char *after;
};

// Removal compares the whole key, the number of columns and the values given. "K:a:" has the
// columns "a" and empty, so K:a:1 and K:a:2 go, while K:b:1 differs in its first column, KX:a:1 in
// its key and K:a:1:9 in its column count. In a key restore the text up to the first ':' is the
// key and the rest is the new rows, so "K:K:c:3\nK:d:4" puts two rows in place of the old ones.
TEST_F(UpdateFixture, OperationsLeaveTheseTexts) {
    static const TextCase cases[] = {
        {"format appended after the last line, then an empty line", "A:1\n", CCD_OP_FORMAT,
         "K:1:ccd_nofreeze:name:value", "A:1\nK_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n\n"},
        {"row right after the _sync row", "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n\n",
         CCD_OP_ADD, "K\na:1", "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:1\n\n"},
        {"newest row first", "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:1\n\n",
         CCD_OP_ADD, "K\nb:2\nignored",
         "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:b:2\nK:a:1\n\n"},
        {"row of a key without format appended", "A:1\n# note\n", CCD_OP_ADD, "Z\nq",
         "A:1\n# note\nZ:q\n"},
        {"comments before the insertion point kept",
         "# head\nK_fmt:n:v\n# mid\nK_idx:1\nK_sync:s\n", CCD_OP_ADD, "K\nx:y",
         "# head\nK_fmt:n:v\n# mid\nK_idx:1\nK_sync:s\nK:x:y\n"},
        {"rows removed by columns, empty value matching anything",
         "K_sync:s\nK:a:1\n# between\nK:b:1\nK:a:2\nKX:a:1\nK:a:1:9\n", CCD_OP_REMOVE,
         "K:a:", "K_sync:s\n# between\nK:b:1\nKX:a:1\nK:a:1:9\n"},
        {"format removal takes its rows and the empty line",
         "A:1\nK_fmt:name:value\nK_idx:1\nK_sync:x\n\nB:2\n", CCD_OP_RMFORMAT, "K", "A:1\nB:2\n"},
        {"key restore replaces the rows, the next key stays",
         "K_fmt:n:v\nK_idx:1\nK_sync:s\nK:a:1\n# "
         "old\nK:b:2\n\nKX_fmt:n\nKX_idx:1\nKX_sync:s\nKX:z\n",
         CCD_OP_KEYRESTORE, "K:K:c:3\nK:d:4",
         "K_fmt:n:v\nK_idx:1\nK_sync:s\nK:c:3\nK:d:4\nKX_fmt:n\nKX_idx:1\nKX_sync:s\nKX:z\n"},
        // A major key whose name begins with "K_sync" is not K's anchor.
        {"anchor is the whole key",
         "K_syncX_fmt:n\nK_syncX_idx:1\nK_syncX_sync:s\n\nK_fmt:n\nK_idx:1\nK_sync:s\n\n",
         CCD_OP_ADD, "K\nr",
         "K_syncX_fmt:n\nK_syncX_idx:1\nK_syncX_sync:s\n\nK_fmt:n\nK_idx:1\nK_sync:s\nK:r\n\n"},
        {"format removal leaves a longer key's format",
         "K_fmtX_fmt:n\nK_fmtX_idx:1\nK_fmtX_sync:s\n\nK_fmt:n\nK_idx:1\nK_sync:s\n\nE:1\n",
         CCD_OP_RMFORMAT, "K", "K_fmtX_fmt:n\nK_fmtX_idx:1\nK_fmtX_sync:s\n\nE:1\n"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.what);
        start(c.before);
        std::string old = read_file(file);
        // Removing a format needs its key in the sync list, otherwise the result is CCD_R_FAILED.
        // Opening with CCD_OPEN_SYNCLIST builds the list from the file, and the list outlives the
        // close.
        if (c.code == CCD_OP_RMFORMAT) {
            ASSERT_EQ(ccdopen(&db, CCD_OPEN_SYNCLIST), CCD_R_SUCCEED);
            ccdclose(&db);
        }
        ASSERT_EQ(update(c.code, c.data), CCD_R_SUCCEED);
        EXPECT_EQ(read_file(file), with_record(c.after, 2, "D1"));
        // The shadow is the whole previous file, including its generation 1 record.
        EXPECT_EQ(read_file(shadow), old);
        EXPECT_FALSE(exists(lock));
        EXPECT_EQ(db.stream, nullptr);
        EXPECT_EQ(db.last_gennum, 2);
        EXPECT_STREQ(db.last_date, "D1");
        // The recorded length covers the body only, not the record row after it.
        EXPECT_EQ(db.last_length, static_cast<int>(strlen(c.after)));
        // A format case enters its key in the list, which must not carry over into the next case.
        free_synclist();
    }
}

TEST_F(UpdateFixture, FormatsEnterAndLeaveTheSyncList) {
    start("");
    ASSERT_EQ(update(CCD_OP_FORMAT, "K:1:ccd_nofreeze:a"), CCD_R_SUCCEED);
    ASSERT_EQ(update(CCD_OP_FORMAT, "L:2:freeze_l:b", 3), CCD_R_SUCCEED);
    ASSERT_NE(db.synclist, nullptr);
    EXPECT_STREQ(db.synclist->key, "K");
    // ccd_nofreeze is kept as a null fmt, while any other name, such as freeze_l below, is stored
    // as text.
    EXPECT_EQ(db.synclist->fmt, nullptr);
    ASSERT_NE(db.synclist->next, nullptr);
    EXPECT_STREQ(db.synclist->next->fmt, "freeze_l");
    // No open with CCD_OPEN_SYNCLIST is needed here, because the format update above already put K
    // in the list.
    ASSERT_EQ(update(CCD_OP_RMFORMAT, "K", 4), CCD_R_SUCCEED);
    ASSERT_NE(db.synclist, nullptr);
    EXPECT_STREQ(db.synclist->key, "L");
    // K's three rows and the empty line after them are gone, and L's block has moved to the top
    // unchanged.
    EXPECT_EQ(read_file(file), with_record("L_fmt:b\nL_idx:2\nL_sync:freeze_l\n\n", 4, "D1"));
}

TEST_F(UpdateFixture, ShadowHoldsTheVersionBetweenTwoUpdates) {
    start(kFormatK);
    std::string v1 = read_file(file);
    ASSERT_EQ(update(CCD_OP_ADD, "K\na:1", 2), CCD_R_SUCCEED);
    std::string v2 = read_file(file);
    ASSERT_EQ(update(CCD_OP_ADD, "K\nb:2", 3), CCD_R_SUCCEED);
    // The second update replaces the first one's shadow: it now holds generation 2, and v1 is kept
    // nowhere.
    EXPECT_EQ(read_file(shadow), v2);
    EXPECT_NE(v1, v2);
}

// The data is a std::string because several requests are built to an exact length.
struct RefusalCase {
    const char *what;
    int code;
    std::string data;
    int result;
};

// Every refusal after the file was moved aside: the file is back byte for
// byte and the lock stays.
TEST_F(UpdateFixture, RefusedOperationsLeaveTheFileAndTheLock) {
    // This gives 65 characters, 33 times "c" with 32 colons between them. Cutting the first 6
    // characters and putting "K:1:s:" in front replaces three elements by three, so the total
    // stays 33, one more than the limit.
    std::string many(33 * 2 - 1, ':');
    for (size_t i = 0; i < many.size(); i += 2)
        many[i] = 'c';
    // The row lengths are those of the line in the file, not of the request. For the format line,
    // "K_fmt:" is 6 characters, and 1000 + 1 + 18 columns characters make 1025; for the added row,
    // "K:" and 1023 characters make the same. With too few elements and one too long, the element
    // count decides the result. Format Q is missing from the file and gives CCD_R_UPDATE, while K
    // is in the file but not in the sync list and gives CCD_R_FAILED.
    const RefusalCase cases[] = {
        {"unknown code 31", 31, "K\na:1", CCD_R_INVALID},
        {"unknown code 1004", 1004, "K\na:1", CCD_R_INVALID},
        {"format with two elements", CCD_OP_FORMAT, "K:1", CCD_R_NOTFORMAT},
        {"row without its newline", CCD_OP_ADD, "K", CCD_R_NOTFORMAT},
        {"removal without values", CCD_OP_REMOVE, "K", CCD_R_NOTFORMAT},
        {"format removal without key", CCD_OP_RMFORMAT, "", CCD_R_NOTFORMAT},
        {"key restore without ':'", CCD_OP_KEYRESTORE, "K", CCD_R_NOTFORMAT},
        {"format of 33 elements", CCD_OP_FORMAT, "K:1:s:" + many.substr(6), CCD_R_STRTOOLONG},
        {"removal of 33 elements", CCD_OP_REMOVE, "K:" + many.substr(2), CCD_R_STRTOOLONG},
        {"element of 1034 characters", CCD_OP_FORMAT, "K:1:s:" + std::string(1034, 'c'),
         CCD_R_STRTOOLONG},
        {"too few elements, one of them too long", CCD_OP_FORMAT, "K:" + std::string(2000, 'c'),
         CCD_R_NOTFORMAT},
        {"format removal of 33 elements", CCD_OP_RMFORMAT, "K:" + many.substr(2), CCD_R_STRTOOLONG},
        {"row of 1025 characters", CCD_OP_ADD, "K\n" + std::string(1023, 'v'), CCD_R_STRTOOLONG},
        {"key restore key of 1025 characters", CCD_OP_KEYRESTORE, std::string(1025, 'k') + ":x",
         CCD_R_STRTOOLONG},
        {"format line of 1025 characters", CCD_OP_FORMAT,
         "K:1:s:" + std::string(1000, 'c') + ":" + std::string(18, 'd'), CCD_R_STRTOOLONG},
        {"removal row of 1025 characters", CCD_OP_REMOVE,
         "K:" + std::string(1000, 'v') + ":" + std::string(22, 'w'), CCD_R_STRTOOLONG},
        {"key with ':' in a row", CCD_OP_ADD, "K:x\nv", CCD_R_BADSTRING},
        {"key with a blank", CCD_OP_ADD, "K x\nv", CCD_R_BADSTRING},
        {"key with a tab", CCD_OP_FORMAT, "K\tx:1:s:c", CCD_R_BADSTRING},
        {"key with a leading blank", CCD_OP_REMOVE, " K:a", CCD_R_BADSTRING},
        {"key restore key with a blank", CCD_OP_KEYRESTORE, "K K:a", CCD_R_BADSTRING},
        {"empty key", CCD_OP_ADD, "\nv", CCD_R_BADSTRING},
        {"the record's keyword as key", CCD_OP_ADD, "CCD_CHK\nv", CCD_R_BADSTRING},
        {"newline in a format column", CCD_OP_FORMAT, "K:1:s:a\nb", CCD_R_BADSTRING},
        {"row that is not there", CCD_OP_REMOVE, "K:zz:", CCD_R_UPDATE},
        {"format that is not there", CCD_OP_RMFORMAT, "Q", CCD_R_UPDATE},
        {"format not in the sync list", CCD_OP_RMFORMAT, "K", CCD_R_FAILED},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        start(std::string(kFormatK) + "K:a:1\n\n");
        std::string old = read_file(file);
        // The previous refusal left its lock; without this removal the check for the lock below
        // would pass even if this update made none.
        unlink(lock.c_str());
        EXPECT_EQ(update(c.code, c.data), c.result);
        EXPECT_EQ(read_file(file), old);
        // The old file went back to its own name, so nothing is left under the shadow's.
        EXPECT_FALSE(exists(shadow));
        EXPECT_TRUE(exists(lock));
        // A refusal must also close the file, or the next case would start with an open stream.
        EXPECT_EQ(db.stream, nullptr);
    }
}

// The limits of the element lists: 32 elements are taken, and only the first
// two lines of a row addition are looked at.
TEST_F(UpdateFixture, ElementLimitsAreExact) {
    std::string cols;
    // The 29 columns c0 to c28 together with L, 1 and s make exactly 32 elements.
    for (int i = 0; i < 29; ++i)
        cols += ":c" + std::to_string(i);
    start("");
    ASSERT_EQ(update(CCD_OP_FORMAT, "L:1:s" + cols), CCD_R_SUCCEED);
    const std::string fmt = "L_fmt" + cols + "\nL_idx:1\nL_sync:s\n";
    EXPECT_EQ(read_file(file), with_record(fmt + "\n", 2, "D1"));
    // Counted in, this tail would break both limits, with a line of 2000 characters and 40 further
    // newlines. The addition succeeds because the key is the first line, the value the second, and
    // reading stops there.
    std::string tail = "\n" + std::string(2000, 'x') + std::string(40, '\n');
    ASSERT_EQ(update(CCD_OP_ADD, "L\nv" + tail, 3), CCD_R_SUCCEED);
    // The row goes between the _sync row and the empty line that closes the format.
    EXPECT_EQ(read_file(file), with_record(fmt + "L:v\n\n", 3, "D1"));
}

// These calls bypass update(), which would put generation and date in front of the data. Three
// bytes cannot hold that header, so the request is refused before the file is touched.
TEST_F(UpdateFixture, ShortRequestsAreRefused) {
    start(kFormatK);
    std::string old = read_file(file);
    EXPECT_EQ(ccdupdate(&db, CCD_OP_ADD, nullptr, 0), CCD_R_BADARG);
    EXPECT_EQ(ccdupdate(&db, CCD_OP_ADD, "K\na", 3), CCD_R_BADARG);
    EXPECT_EQ(read_file(file), old);
}

TEST_F(UpdateFixture, LockAndFileTrouble) {
    // No CCD file: 17, the lock stays.
    EXPECT_EQ(update(CCD_OP_ADD, "K\na"), CCD_R_NOCCDFILE);
    EXPECT_TRUE(exists(lock));
    // A live update holds the lock: 4, nothing touched.
    start(kFormatK);
    std::string old = read_file(file);
    // There is no O_CREAT: the open relies on the lock file that the refused update above left
    // behind.
    int fd = open(lock.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A flock belongs to the open file description, so this one conflicts with the update's own
    // open of the same file even though both are in one process.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(update(CCD_OP_ADD, "K\na"), CCD_R_INPROGRESS);
    // Closing the descriptor drops the flock but leaves the file, which turns the live lock into a
    // stale one for the next step.
    close(fd);
    EXPECT_EQ(read_file(file), old);
    EXPECT_FALSE(exists(shadow));
    // A stale lock does not block.
    EXPECT_EQ(update(CCD_OP_ADD, "K\na"), CCD_R_SUCCEED);
    EXPECT_FALSE(exists(lock));
    // The lock's directory is missing: 13, nothing touched.
    old = read_file(file);
    // The CCD file lies outside this directory, so it survives the removal and can still be
    // compared. It was read again just before, because the update over the stale lock had changed
    // it.
    testsupport::remove_tree(root.path() + "/var/opt/QUAMcluster/ccd");
    EXPECT_EQ(update(CCD_OP_ADD, "K\nb"), CCD_R_NOACCESS);
    EXPECT_EQ(read_file(file), old);
}

// The update under a lock its caller took: taken over and let go as ccdupdate
// lets its own go, and the time of the flushes handed back.
TEST_F(UpdateFixture, UpdateUnderAHeldLock) {
    start(kFormatK);
    ccdd_updlock held;
    ASSERT_EQ(ccdd_lock_acquire(&held), CCD_R_SUCCEED);
    std::string r = update_request(2, "D1", "K\na");
    // A start value of -1 lets the check below tell a time that was written from a variable left
    // alone.
    long long sync_ns = -1;
    EXPECT_EQ(
        ccdd_update_held(&db, &held, CCD_OP_ADD, r.data(), static_cast<int>(r.size()), &sync_ns),
        CCD_R_SUCCEED);
    // The update has taken the descriptor over, so the caller must not release the lock a second
    // time.
    EXPECT_EQ(held.fd, -1);
    EXPECT_FALSE(exists(lock));
    EXPECT_GT(sync_ns, 0);
    // A date refused before anything is touched: a lock made for the update
    // goes, one left by an earlier update stays.
    std::string bad = update_request(3, "x:y", "K\nb");
    // In the first round no lock file exists and acquiring creates one, so the refusal has to
    // remove it. In the second an empty file is there beforehand, as a dead update would leave it,
    // and the refusal has to keep it.
    for (bool left_before : {false, true}) {
        if (left_before) {
            ASSERT_TRUE(write_file(lock, ""));
        }
        // The same variable can be acquired again because the call before gave its lock up.
        ASSERT_EQ(ccdd_lock_acquire(&held), CCD_R_SUCCEED);
        EXPECT_EQ(ccdd_update_held(&db, &held, CCD_OP_ADD, bad.data(), static_cast<int>(bad.size()),
                                   nullptr),
                  CCD_R_DATEINTEG);
        EXPECT_EQ(exists(lock), left_before);
    }
    // A lock that is not held is no lock.
    EXPECT_EQ(
        ccdd_update_held(&db, &held, CCD_OP_ADD, r.data(), static_cast<int>(r.size()), nullptr),
        CCD_R_BADARG);
}

TEST_F(UpdateFixture, RestoreWritesTheTextAndItsRecord) {
    std::string text = "A_fmt:a\nA_idx:1\nA_sync:ccd_nofreeze\nA:1\n";
    // No CCD file yet: no shadow either.
    db.new_gennum = 7;
    // A restore takes generation and date from these fields of the database, not from its data.
    strcpy(db.new_date, "D7");
    // The first 25 bytes of restore data are a header that does not reach the file; what follows
    // is the body as it stands.
    std::string data = std::string(25, 'h') + text;
    ASSERT_EQ(ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(file), with_record(text, 7, "D7"));
    EXPECT_FALSE(exists(shadow));
    EXPECT_EQ(db.last_gennum, 7);
    // Over an existing file the old version becomes the shadow.
    std::string v1 = read_file(file);
    // The date is left at D7, so the second record differs from the first in generation, length
    // and checksum.
    db.new_gennum = 8;
    data = std::string(25, 'h') + "B:2\n";
    ASSERT_EQ(ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(file), with_record("B:2\n", 8, "D7"));
    EXPECT_EQ(read_file(shadow), v1);
    // Restore mode 3 with all nodes up still writes 4; with one of two up, 3.
    db.node_count = 2;
    // One of two nodes is up, and bit 0 of the member set names node 0. The record then has 3 in
    // its restore field and 0 in its member field, which is the ":3:0:" looked for below.
    db.up_count = 1;
    db.member_set[0] = 1;
    ASSERT_EQ(ccdrestore(&db, data.data(), static_cast<int>(data.size()), 3), CCD_R_SUCCEED);
    EXPECT_NE(read_file(file).find(":3:0:"), std::string::npos);
}

TEST_F(UpdateFixture, FailedRestoreWithoutEarlierFileLeavesNone) {
    // A record keyword inside the text makes the read-back find the wrong row.
    std::string data = std::string(25, 'h') + "CCD_CHK:x\n";
    EXPECT_NE(ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4), CCD_R_SUCCEED);
    // With no earlier version to put back, the half-made file has to be removed, or the node would
    // be left with a CCD file that fails its check.
    EXPECT_FALSE(exists(file));
    // Now there is an earlier version, and the same failure must bring it back and leave no
    // shadow.
    start(kFormatK);
    std::string old = read_file(file);
    EXPECT_NE(ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(file), old);
    EXPECT_FALSE(exists(shadow));
}

// A restore names the step that failed (message 5302); an update reports
// nothing of its own, its caller reports the result.
TEST_F(UpdateFixture, RestoreReportsTheFailingStep) {
    // Collects the step messages logged so far, each cut before its first ':' so that just the
    // step and the result number remain. Matches are joined without a separator, so comparing with
    // a single message also shows that there was no second one.
    auto steps_logged = [&]() {
        std::string seen;
        for (const auto &rec : log.records()) {
            for (const char *step : {"adding", "extracting", "checking"}) {
                // The text has to be at the start of the message; a mention further on does not
                // count.
                std::string text = std::string("error ") + step + " consistency record ";
                if (rec.text.compare(0, text.size(), text) == 0) {
                    EXPECT_EQ(rec.ident, "ID[QUAMcluster.ccd.ccdd.5302]");
                    seen += text + rec.text.substr(text.size(), rec.text.find(':') - text.size());
                }
            }
        }
        return seen;
    };
    // A record keyword in the text: the new record cannot be added.
    std::string data = std::string(25, 'h') + "CCD_CHK:x\n";
    EXPECT_EQ(ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4), CCD_R_CONSISTENCY);
    EXPECT_EQ(steps_logged(), "error adding consistency record 26");
    // Memory running out while the record is read back.
    data = std::string(25, 'h') + "A:1\n";
    std::string seen;
    testsupport::walk_allocations(
        ccddtest::kCcdSeam,
        [&] {
            // Without the file and the lock, every run is a first restore and meets the same
            // allocations in the same order.
            unlink(file.c_str());
            unlink(lock.c_str());
            // Clearing the log ties the messages found afterwards to this run alone.
            log.clear();
        },
        [&] { return ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4); },
        [&](const testsupport::AllocPoint &p, int r) {
            // Only runs that end in CCD_R_MALLOC count. Their messages add up over the walk, so
            // the single one expected below means that just one failing allocation is reported
            // this way.
            if (p.failed && r == CCD_R_MALLOC)
                seen += steps_logged();
        });
    EXPECT_EQ(seen, "error extracting consistency record 19");
    // The same faults in an update log none of these.
    testsupport::walk_allocations(
        ccddtest::kCcdSeam,
        [&] {
            // A run that succeeds changes the file and one that fails can leave its lock, so both
            // are reset before the next.
            start(kFormatK);
            unlink(lock.c_str());
            log.clear();
        },
        [&] { return update(CCD_OP_ADD, "K\na"); },
        [&](const testsupport::AllocPoint &p, int) { EXPECT_EQ(steps_logged(), "") << p; });
}

TEST_F(UpdateFixture, UpdateDateIsCutTo20Characters) {
    start(kFormatK);
    // The date is one character over the limit. It is shortened and the update succeeds, unlike
    // the dates with ':' or leading white space, which are refused.
    std::string r = update_request(5, std::string(21, 'd'), "K\na");
    ASSERT_EQ(ccdupdate(&db, CCD_OP_ADD, r.c_str(), static_cast<int>(r.size())), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(file),
              with_record(std::string(kFormatK) + "K:a\n", 5, std::string(20, 'd')));
}

// A date that would split the record's fields is refused before anything is
// touched: a crafted one could otherwise parse as a whole other record.
TEST_F(UpdateFixture, DatesThatWouldSplitTheRecordAreRefused) {
    start(kFormatK);
    std::string old = read_file(file);
    // A date beginning with white space reads back without it: another date.
    for (const char *date : {"x:5:52:4::4537", "D\n1", ":", " D1", "\tD1"}) {
        std::string r = update_request(5, date, "K\na");
        EXPECT_EQ(ccdupdate(&db, CCD_OP_ADD, r.c_str(), static_cast<int>(r.size())),
                  CCD_R_DATEINTEG)
            << date;
        EXPECT_EQ(read_file(file), old) << date;
        // A refusal this early also removes the lock it made, whereas one that comes after the
        // file was moved aside leaves it.
        EXPECT_FALSE(exists(lock)) << date;
        EXPECT_FALSE(exists(shadow)) << date;
        db.new_gennum = 5;
        // A restore has no date in its request, so the same date is given through the database to
        // test the second way in.
        snprintf(db.new_date, sizeof db.new_date, "%s", date);
        std::string data = std::string(25, 'h') + "B:2\n";
        EXPECT_EQ(ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4), CCD_R_DATEINTEG)
            << date;
        EXPECT_EQ(read_file(file), old) << date;
        EXPECT_FALSE(exists(shadow)) << date;
    }
}

TEST_F(UpdateFixture, MembersAndRestoreFlagOfTheNewRecord) {
    db.node_count = 4;
    db.up_count = 3;
    // Bits 0, 1 and 2 are set, which agrees with the three nodes counted as up; node 3 is the one
    // that is down.
    db.member_set[0] = 0x7;  // nodes 0, 1, 2
    start(kFormatK);
    ASSERT_EQ(update(CCD_OP_ADD, "K\na"), CCD_R_SUCCEED);
    std::string body = std::string(kFormatK) + "K:a\n";
    // The record is spelled out because with_record takes no members. The body is 45 bytes of
    // format and 4 of "K:a\n", so the row begins CCD_CHK:D1:2:49:3:0,1,2: and ends with the
    // checksum, which a separate reference function computes.
    EXPECT_EQ(read_file(file), body + "CCD_CHK:D1:2:" + std::to_string(body.size()) + ":3:0,1,2:" +
                                   std::to_string(testsupport::ref_checksum(body)) + ":\n");
}

// A copy whose text reads as plain lines lets the rewrite leave out the
// reopen's scans; texts that are not plain take the full path. Either way the
// results must be the same.
TEST_F(UpdateFixture, ReopenShortcutGivesTheSameResults) {
    const std::string rows = std::string(kFormatK) + "K:a:1\n\n";
    // Only the first body is the ordinary one. The others bring lines that resemble the record,
    // with a comment sign, a blank or a tab before the keyword or a tab after it, a line without
    // ':', lines of 1031 and 1024 characters around the length limit, a null byte and a last line
    // of white space. The explicit length 7 keeps the part after the null byte, which a plain C
    // string would lose.
    const std::string bodies[] = {
        rows,
        "#CCD_CHK:a comment\n" + rows,
        "junk without colon\n" + rows,
        " CCD_CHK:D9:9:0:4::0:\n" + rows,
        "\tCCD_CHK\t:x\n" + rows,
        std::string(1030, 'x') + ":\n" + rows,
        std::string(1023, 'y') + ":\n" + rows,
        std::string("A:1\0zz\n", 7) + rows,
        rows + "  \t\n",
    };
    // The key restore also brings in a row that resembles the record, so the new text can be
    // unusual even when the old body was ordinary.
    const struct {
        int code;
        const char *data;
    } ops[] = {{CCD_OP_ADD, "K\nb:2"},
               {CCD_OP_FORMAT, "L:1:s:c"},
               {CCD_OP_REMOVE, "K:a:"},
               {CCD_OP_KEYRESTORE, "K:K:z:9\n CCD_CHK:x"}};
    for (size_t b = 0; b < sizeof bodies / sizeof bodies[0]; ++b) {
        for (const auto &op : ops) {
            SCOPED_TRACE("body " + std::to_string(b) + " op " + std::to_string(op.code));
            // Index 0 is the run with the full reopen and index 1 the one with the shortcut. The
            // members are filled by position below, so their order here must match that list.
            struct Outcome {
                int r;
                std::string file;
                int gennum, length, restore;
                long long checksum;
                std::string date, members;
            } out[2];
            for (int fast = 0; fast < 2; ++fast) {
                // The switch takes no database and so applies to the whole process; it stays as
                // set until it is changed again.
                ccdd_update_fast_reopen(fast);
                start(bodies[b]);
                // A shadow from the previous run would give the second run a different start from
                // the first.
                unlink(shadow.c_str());
                int r = update(op.code, op.data);
                out[fast] = {r,
                             read_file(file),
                             db.last_gennum,
                             db.last_length,
                             db.last_restore,
                             static_cast<long long>(db.last_checksum),
                             db.last_date,
                             db.last_members};
                // Both runs must begin without a sync list, or the format added by the first would
                // already be there for the second.
                free_synclist();
            }
            // Turns the shortcut back on, so that later tests do not depend on where this loop
            // stopped.
            ccdd_update_fast_reopen(1);
            // The result itself is not fixed, since some of these bodies may be refused; what
            // counts is that both paths give the same one and leave the same file and the same
            // record fields in the database.
            EXPECT_EQ(out[0].r, out[1].r);
            EXPECT_EQ(out[0].file, out[1].file);
            EXPECT_EQ(out[0].gennum, out[1].gennum);
            EXPECT_EQ(out[0].length, out[1].length);
            EXPECT_EQ(out[0].restore, out[1].restore);
            EXPECT_EQ(out[0].checksum, out[1].checksum);
            EXPECT_EQ(out[0].date, out[1].date);
            EXPECT_EQ(out[0].members, out[1].members);
        }
    }
}

}  // namespace
