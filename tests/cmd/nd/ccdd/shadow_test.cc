// Shadow copies: moving the CCD file aside and back.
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

struct ShadowFixture : ::testing::Test {
    testsupport::TempRoot root;
    std::string file = root.path() + "/ccd.database";
    std::string shadow = file + ".shadow";
    ccd_db db{};
    void SetUp() override { db.name = file.c_str(); }
};

TEST_F(ShadowFixture, ToShadowMovesTheFileAndReplacesAnOldShadow) {
    ASSERT_TRUE(write_file(file, "new\n"));
    ASSERT_TRUE(write_file(shadow, "old\n"));
    EXPECT_EQ(ccdtoshadow(&db), CCD_R_SUCCEED);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(read_file(shadow), "new\n");
}

TEST_F(ShadowFixture, ToShadowWithoutFileGives17AndStillRemovesOldShadow) {
    ASSERT_TRUE(write_file(shadow, "old\n"));
    EXPECT_EQ(ccdtoshadow(&db), CCD_R_NOCCDFILE);
    EXPECT_FALSE(exists(shadow));
}

TEST_F(ShadowFixture, FromShadowReplacesWhateverIsUnderTheName) {
    ASSERT_TRUE(write_file(file, "half written"));
    ASSERT_TRUE(write_file(shadow, "whole\n"));
    EXPECT_EQ(ccdfromshadow(&db), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(file), "whole\n");
    EXPECT_FALSE(exists(shadow));
}

TEST_F(ShadowFixture, FromShadowWithoutShadowLeavesTheFile) {
    ASSERT_TRUE(write_file(file, "current\n"));
    EXPECT_EQ(ccdfromshadow(&db), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(file), "current\n");
    EXPECT_EQ(ccdcleanshadow(&db), CCD_R_SUCCEED);
}

TEST_F(ShadowFixture, FailuresOfTheFileSystem) {
    // A shadow name that is a non-empty directory cannot be removed.
    ASSERT_EQ(mkdir(shadow.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(shadow + "/x", "x"));
    ASSERT_TRUE(write_file(file, "current\n"));
    EXPECT_EQ(ccdcleanshadow(&db), CCD_R_FAILED);
    EXPECT_EQ(ccdtoshadow(&db), CCD_R_SHADOW);
    EXPECT_EQ(read_file(file), "current\n");
}

TEST(Shadow, NamesThatCannotBeBuilt) {
    ccd_db db{};
    EXPECT_EQ(ccdtoshadow(&db), CCD_R_FAILED);
    EXPECT_EQ(ccdfromshadow(&db), CCD_R_SHADOW);
    EXPECT_EQ(ccdcleanshadow(&db), CCD_R_SHADOW);
    std::string longname(1020, 'x');
    db.name = longname.c_str();
    EXPECT_EQ(ccdtoshadow(&db), CCD_R_FAILED);
}

}  // namespace
