// Shadow copies: moving the CCD file aside and back, as one table of the files
// before, the call, its result and the files after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_shadow.h"
#include "test_support.h"

namespace {

using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

// What stands at a name: nothing, a file with this text, or a directory that
// holds a file (which cannot be removed as a file can).
struct At {
    const char *text;  // nullptr: nothing
    // Looked at before text in both put and expect, so a directory entry needs no text.
    bool dir = false;
};
const At kNone{nullptr};
const At kFullDir{nullptr, true};

struct Case {
    const char *what;
    At file, shadow;          // before
    // The three calls share one signature, which lets a single table drive them all.
    int (*call)(ccd_db *db);  // ccdtoshadow, ccdfromshadow or ccdcleanshadow
    int result;
    At file_after, shadow_after;
};

// Returns void because the ASSERT macros leave a function with a plain return. A failure in here
// ends put but not the test that called it.
void put(const std::string &path, const At &at) {
    if (at.dir) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        // The file inside is what makes the removal fail: an empty directory could be taken away
        // with rmdir.
        ASSERT_TRUE(write_file(path + "/x", "x"));
    } else if (at.text != nullptr) {
        ASSERT_TRUE(write_file(path, at.text));
    }
}

void expect(const std::string &path, const At &at) {
    struct stat st;
    // Only the kind is checked for a directory. For a file the whole text is compared, which tells
    // the moved copy from the one it replaced.
    if (at.dir) {
        EXPECT_TRUE(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << path;
    } else if (at.text == nullptr) {
        EXPECT_FALSE(exists(path)) << path;
    } else {
        EXPECT_EQ(read_file(path), at.text) << path;
    }
}

TEST(Shadow, MovesBetweenTheFileAndItsShadow) {
    const Case cases[] = {
        {"to the shadow, replacing an old one",
         {"new\n"},
         {"old\n"},
         ccdtoshadow,
         CCD_R_SUCCEED,
         kNone,
         {"new\n"}},
        {"to the shadow without a file: 17, the old shadow gone all the same",
         kNone,
         {"old\n"},
         ccdtoshadow,
         CCD_R_NOCCDFILE,
         kNone,
         kNone},
        {"to the shadow when the old one cannot be removed: 24, the file untouched",
         {"current\n"},
         kFullDir,
         ccdtoshadow,
         CCD_R_SHADOW,
         {"current\n"},
         kFullDir},
        {"back over whatever is under the name",
         {"half written"},
         {"whole\n"},
         ccdfromshadow,
         CCD_R_SUCCEED,
         {"whole\n"},
         kNone},
        {"back without a shadow: the file as it is",
         {"current\n"},
         kNone,
         ccdfromshadow,
         CCD_R_SUCCEED,
         {"current\n"},
         kNone},
        {"back when there is no file either",
         kNone,
         {"whole\n"},
         ccdfromshadow,
         CCD_R_SUCCEED,
         {"whole\n"},
         kNone},
        {"clean", {"current\n"}, {"old\n"}, ccdcleanshadow, CCD_R_SUCCEED, {"current\n"}, kNone},
        {"clean without a shadow",
         {"current\n"},
         kNone,
         ccdcleanshadow,
         CCD_R_SUCCEED,
         {"current\n"},
         kNone},
        {"clean a shadow that cannot be removed: 1",
         {"current\n"},
         kFullDir,
         ccdcleanshadow,
         CCD_R_FAILED,
         {"current\n"},
         kFullDir},
    };
    testsupport::TempRoot root;
    const std::string file = root.path() + "/ccd.database";
    // The name the calls derive for themselves from db.name, so the test must build it in the same
    // way.
    const std::string shadow = file + ".shadow";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have left a directory with a file in it under either name, so a
        // plain unlink would not be enough.
        testsupport::remove_tree(file);
        testsupport::remove_tree(shadow);
        put(file, c.file);
        put(shadow, c.shadow);
        // With everything but the name at zero, the cases also show that the moves need no open
        // stream.
        ccd_db db{};
        db.name = file.c_str();
        EXPECT_EQ(c.call(&db), c.result);
        expect(file, c.file_after);
        expect(shadow, c.shadow_after);
    }
}

// With no name set, moving to the shadow gives CCD_R_FAILED, but moving back and cleaning give
// CCD_R_SHADOW.
TEST(Shadow, NamesThatCannotBeBuilt) {
    ccd_db db{};
    EXPECT_EQ(ccdtoshadow(&db), CCD_R_FAILED);
    EXPECT_EQ(ccdfromshadow(&db), CCD_R_SHADOW);
    EXPECT_EQ(ccdcleanshadow(&db), CCD_R_SHADOW);
    // With ".shadow" added, 1020 characters become 1027, and the call fails with the same code as
    // for a missing name.
    std::string longname(1020, 'x');
    db.name = longname.c_str();
    EXPECT_EQ(ccdtoshadow(&db), CCD_R_FAILED);
}

}  // namespace
