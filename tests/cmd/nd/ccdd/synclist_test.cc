// Tests of the sync list: building it from a file, adding, removing, walking.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "ccdd_db.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_test_util.h"
#include "test_support.h"

namespace {

using testsupport::TempRoot;

// A database open read-only on a file holding text; the list is released with it.
class SyncFile : public ccddtest::OpenFile {
  public:
    using OpenFile::OpenFile;
    // This body runs before the base destructor, so db() still refers to the open database while
    // its list is freed.
    ~SyncFile() { ccdd_free_synclist(db()); }
};

// "key=fmt" per element, in list order; "-" for an absent fmt.
std::string list_text(ccd_db *db) {
    std::string s;
    // A null position asks for the head, and passing an element asks for its successor, until null
    // ends the walk.
    for (ccdd_keyfmt *e = get_sync_list_elem(db, nullptr); e != nullptr;
         e = get_sync_list_elem(db, e)) {
        s += std::string(e->key) + "=" + (e->fmt ? e->fmt : "-") + " ";
    }
    return s;
}

// A names ccd_nofreeze and B a real name, so one file covers both an element without fmt and one
// with it. The data row, the comment and the record must add nothing to the list.
const char kTwo[] =
    "A_fmt:x\nA_idx:1\nA_sync:ccd_nofreeze\nA:1\n\n"
    "# B follows\n"
    "B_fmt:y:z\nB_idx:2\nB_sync:freeze_b\n\n"
    "CCD_CHK:d:1:0:4::0:\n";

TEST(SyncList, BuiltFromFileInOrder) {
    static const struct {
        const char *name;
        std::string text;
        int result;
        std::string list;
    } cases[] = {
        {"two formats", kTwo, 0, "A=- B=freeze_b "},
        {"no formats", "K:1\nK:2\n", 0, ""},
        {"empty file", "", 0, ""},
        {"file ends after a format row", "A_fmt:x\nA_idx:1\nA_sync:s\nB_fmt:y", 1, "A=s "},
        {"file ends after the idx row", "A_fmt:x\nA_idx:1\n", 1, ""},
        {"row without ':' stops the build", "A_fmt:x\nA_idx:1\nA_sync:s\nbad\n", 1, "A=s "},
        {"line too long stops the build", "K:" + std::string(2000, 'v') + "\n", 1, ""},
        {"a key formatted twice is listed once",
         "A_fmt:x\nA_idx:1\nA_sync:s\n"
         "A_fmt:x\nA_idx:1\nA_sync:t\n",
         0, "A=s "},
    };
    // A failed build returns 1 but keeps the elements completed before the bad row: with B_fmt as
    // the last row, A is listed and B is not.
    for (const auto &c : cases) {
        testsupport::StderrCapture err;
        testsupport::SyslogCapture log;
        // A new database per case keeps one case's list out of the next.
        SyncFile f(c.text);
        EXPECT_EQ(ccdd_gen_synclist(f.db()), c.result) << c.name;
        EXPECT_EQ(list_text(f.db()), c.list) << c.name;
    }
}

TEST(SyncList, RebuildReplacesListAndDebugShowsNoFreeze) {
    SyncFile f(kTwo);
    ccdd_keyfmt *old = nullptr;
    ASSERT_EQ(ccdd_alloc_keyfmt("OLD", nullptr, &old), 0);
    // The list takes the element over, so the test does not free it. The build below has to drop
    // OLD, or it would show up in the text.
    ccdd_add_synclist(f.db(), old);
    ccdd_debug_on();
    testsupport::StderrCapture err;
    ASSERT_EQ(ccdd_gen_synclist(f.db()), 0);
    EXPECT_EQ(list_text(f.db()), "A=- B=freeze_b ");
    std::string out = err.text();
    // The trace prints the word ccd_nofreeze although the element itself holds a null fmt.
    EXPECT_NE(out.find("SYNCLIST: A ccd_nofreeze"), std::string::npos) << out;
    EXPECT_NE(out.find("SYNCLIST: B freeze_b"), std::string::npos) << out;
    EXPECT_NE(out.find("DOREAD: B_sync, freeze_b"), std::string::npos) << out;
}

TEST(SyncList, AddDeleteWalk) {
    ccd_db db{};
    EXPECT_EQ(get_sync_list_elem(&db, nullptr), nullptr);
    EXPECT_EQ(ccdd_del_synclist(&db, "A"), 1);
    // The repeats are of the last element (C) and of the head (A), so the duplicate check has to
    // cover both ends of the list.
    for (const char *k : {"A", "B", "C", "C", "A"}) {
        ccdd_keyfmt *e = nullptr;
        ASSERT_EQ(ccdd_alloc_keyfmt(k, k, &e), 0);
        ccdd_add_synclist(&db, e);  // duplicates are released, the list unchanged
    }
    EXPECT_EQ(list_text(&db), "A=A B=B C=C ");
    EXPECT_EQ(ccdd_del_synclist(&db, "X"), 1);
    // B sits in the middle, so its neighbours A and C must be joined.
    EXPECT_EQ(ccdd_del_synclist(&db, "B"), 0);
    EXPECT_EQ(list_text(&db), "A=A C=C ");
    EXPECT_EQ(ccdd_del_synclist(&db, "A"), 0);  // the head
    EXPECT_EQ(ccdd_del_synclist(&db, "C"), 0);  // the last
    EXPECT_EQ(list_text(&db), "");
    EXPECT_EQ(ccdd_del_synclist(&db, "C"), 1);
}

TEST(SyncList, EveryAllocationFailure) {
    testsupport::StderrCapture err;
    testsupport::SyslogCapture log;
    ccdd_keyfmt *e = nullptr;
    // The value 8 is a marker that is never dereferenced; finding it again shows that a failed
    // call did not write its output.
    testsupport::walk_allocations(
        ccddtest::kCcdSeam, [&] { e = reinterpret_cast<ccdd_keyfmt *>(8); },
        [&] { return ccdd_alloc_keyfmt("K", "fmt", &e); },
        [&](const testsupport::AllocPoint &p, int r) {
            if (!p.failed) {
                ASSERT_EQ(r, 0);
                ccdd_free_keyfmt(e);
                return;
            }
            EXPECT_EQ(r, 19) << p;
            EXPECT_EQ(e, reinterpret_cast<ccdd_keyfmt *>(8)) << p;  // untouched
        });
    // One database serves the whole walk, so a build can start with the partial list of a failed
    // one and must still end with exactly A and B.
    SyncFile f(kTwo);
    long failures = testsupport::walk_allocations(
        ccddtest::kCcdSeam, [] {}, [&] { return ccdd_gen_synclist(f.db()); },
        [&](const testsupport::AllocPoint &p, int r) {
            if (!p.failed) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(list_text(f.db()), "A=- B=freeze_b ");
                return;
            }
            EXPECT_EQ(r, 19) << p;
        });
    EXPECT_EQ(failures, 5);  // A: element and key; B: element, key and fmt
}

}  // namespace
