// Tests of the open-database record's value helpers.

#include <gtest/gtest.h>

#include <string>

#include "ccdd_db.h"

namespace {

// Checks the helpers that copy, reset, cut and look up values in a ccd_db, on zeroed records and
// without any file.
TEST(Db, CloseMovesCurrentValuesToLastAndForgetsThem) {
    ccd_db db{};
    db.gennum = 12;
    db.length = 52;
    db.checksum = 4537;
    db.restore = 4;
    ccdd_db_set_date(db.date, "Wed Jun 30 21h49m08", CCD_DATE_MAX);
    ccdd_db_set_members(db.members, "0,1");

    // Saving has to come before the reset; the other way round, the last values would be the
    // unknown marks, such as -1 for the generation number.
    ccdd_db_save_last(&db);
    ccdd_db_set_unknown(&db);

    EXPECT_EQ(db.last_gennum, 12);
    EXPECT_EQ(db.last_length, 52);
    EXPECT_EQ(db.last_checksum, 4537);
    EXPECT_EQ(db.last_restore, 4);
    EXPECT_STREQ(db.last_date, "Wed Jun 30 21h49m08");
    EXPECT_STREQ(db.last_members, "0,1");
    EXPECT_EQ(db.gennum, -1);
    EXPECT_EQ(db.length, 0);
    EXPECT_EQ(db.checksum, 0);
    EXPECT_EQ(db.restore, -1);
    EXPECT_STREQ(db.date, "???????");
    EXPECT_STREQ(db.members, "???????");
    EXPECT_FALSE(ccdd_db_is_open(&db));
}

TEST(Db, TextFieldsAreCutAtTheirLimits) {
    ccd_db db{};
    const std::string long_date(40, 'd');
    ccdd_db_set_date(db.new_date, long_date.c_str(), CCD_DATE_MAX);
    EXPECT_EQ(std::string(db.new_date), std::string(20, 'd'));
    // The smaller of the caller's limit and the field's 21 characters applies, so 99 still keeps
    // 21.
    ccdd_db_set_date(db.date, long_date.c_str(), 99);  // never beyond the field
    EXPECT_EQ(std::string(db.date), std::string(21, 'd'));
    ccdd_db_set_date(db.date, nullptr, 5);
    EXPECT_STREQ(db.date, "");

    const std::string long_members(3000, '7');
    // The cut at 1024 matches the longest member list the record parser accepts.
    ccdd_db_set_members(db.members, long_members.c_str());
    EXPECT_EQ(std::string(db.members), std::string(1024, '7'));
}

TEST(Db, MemberSetBits) {
    ccd_db db{};
    db.member_set[0] = 1u << 3;
    db.member_set[1] = 1u << 0;
    EXPECT_TRUE(ccdd_db_is_member(&db, 3));
    // Node 32 is bit 0 of the second word, as each word holds 32 nodes.
    EXPECT_TRUE(ccdd_db_is_member(&db, 32));
    EXPECT_FALSE(ccdd_db_is_member(&db, 0));
    EXPECT_FALSE(ccdd_db_is_member(&db, -1));
    // The first number past the last word is answered with false, as is -1, instead of being
    // looked up outside the array.
    EXPECT_FALSE(ccdd_db_is_member(&db, 32 * CCD_MEMBER_WORDS));
}

}  // namespace
