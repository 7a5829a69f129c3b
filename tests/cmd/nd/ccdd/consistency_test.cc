// Consistency record: checksum, record text, parser, integrity checks,
// comparisons, members, restore flag and date.
#include "ccdd_consistency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_open.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::ref_checksum;
using testsupport::SyslogCapture;
using testsupport::TempRoot;
using testsupport::write_file;

namespace {

// Builds CCD texts with their CCD_CHK line in memory, puts them in temporary files and compares
// what the engine computes, writes, accepts or refuses with fixed figures. The record line takes
// its length and checksum from the text through the reference sum, so a test can start from a good
// file and spoil one thing in the finished string. The database fixture owns file and handle;
// tests fill its new values before they add a record. Open mode 0 also takes a file without a
// valid record, while mode 6 demands one that matches the text.
std::string record(const std::string &text, const std::string &date = "Wed Jun 30 21h49m08",
                   int gennum = 12, int restore = 4, const std::string &members = "0,1") {
    return "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" + std::to_string(text.size()) +
           ":" + std::to_string(restore) + ":" + members + ":" +
           std::to_string(ref_checksum(text, text.size())) + ":\n";
}

// The rows are 17, 8, 20, 6 and 1 bytes long, 52 in all, and start at offsets 0, 17, 25, 45 and
// 51. Any edit here changes the figures 52, 4537 and 25 written out in the tests below.
const std::string kText = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:b\n\n";

// A database on a file of a private root; closed and its file gone at the end.
struct Db {
    TempRoot root;
    std::string path = root.path() + "/ccd.db";
    ccd_db db;
    explicit Db(const std::string &content) {
        memset(&db, 0, sizeof db);
        // The database keeps a pointer into path's own buffer, so path must stay unchanged for as
        // long as db is used.
        db.name = path.c_str();
        write_file(path, content);
    }
    // The body runs before the members are destroyed, so the stream is closed while the root still
    // exists. It also runs after a failed open, so ccdclose has to accept a database without a
    // stream. The flag is held outside db and would otherwise carry over into the next test.
    ~Db() {
        ccdclose(&db);
        set_up_last_config(0);
    }
};

// Each figure is checked three ways: the reference sum, the sum of a text in
// memory (ccdd_checksum_text) and the sum read from a file.
TEST(Checksum, StoredFigures) {
    // Whole groups of four bytes are added in full; of the one to three bytes left over, the first
    // is skipped. So "abc" gives 98 + 99 = 197, and "abcdefg" gives 394 for "abcd" plus 102 + 103,
    // which is 599.
    struct Case {
        std::string data;
        long long length;
        long long sum;
    } cases[] = {
        {"", 0, 0},
        {"a", 1, 0},          // a one-byte tail adds nothing
        {"abc", 3, 197},      // 'a' is the first tail byte
        {"a:b\n", 4, 263},    // one whole group
        {"ab:c\n", 5, 352},   // the newline is the first tail byte
        {"abcdefg", 7, 599},  // 'abcd' and then 'f', 'g'
        {"abcdef", 6, 394 + 'f'},
        {"\x80\xff\x01\x7f", 4, -128 - 1 + 1 + 127},  // bytes are signed
        {"\x80\xff\x01\x7f"
         "a\xfe\xfe",
         7, -128 - 1 + 1 + 127 - 2 - 2},
        {kText, 52, 4537},
        {"abcd", 10, 394 + 0},  // past the end of the file counts as 0
    };
    TempRoot root;
    std::string path = root.path() + "/sum";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data + " / " + std::to_string(c.length));
        EXPECT_EQ(ref_checksum(c.data, c.length), c.sum);
        // A sum in memory may not read past its buffer, so the row with 4 bytes and length 10 is
        // checked only against the file and the reference.
        if (c.length <= static_cast<long long>(c.data.size())) {
            EXPECT_EQ(ccdd_checksum_text(c.data.data(), static_cast<size_t>(c.length)), c.sum);
        }
        ASSERT_TRUE(write_file(path, c.data));
        ccd_stream *s = ccd_fopen(path.c_str(), O_RDONLY);
        ASSERT_NE(s, nullptr);
        // Starts at a value that no row expects, so a call that leaves sum unset cannot pass as a
        // correct 0.
        int64_t sum = -7;
        EXPECT_EQ(ccdd_stream_checksum(s, c.length, &sum), 1);
        EXPECT_EQ(sum, c.sum);
        ccd_fclose(s);
    }
}

TEST(Checksum, LargeFileAcrossReadChunks) {
    std::string data;
    for (int i = 0; i < 100003; i++) {
        data += static_cast<char>(i * 37 % 251);
    }
    TempRoot root;
    std::string path = root.path() + "/big";
    ASSERT_TRUE(write_file(path, data));
    ccd_stream *s = ccd_fopen(path.c_str(), O_RDONLY);
    ASSERT_NE(s, nullptr);
    // One stream serves all the lengths, so each call must sum from the start of the file wherever
    // the last one stopped. The lengths include a one-byte tail (16385 = 4 * 4096 + 1), a
    // three-byte tail (100003) and seven bytes past the end (100010).
    for (long long len : {0LL, 1LL, 2048LL, 16385LL, 100003LL, 100010LL}) {
        int64_t sum = 0;
        EXPECT_EQ(ccdd_stream_checksum(s, len, &sum), 1);
        EXPECT_EQ(sum, ref_checksum(data, len)) << len;
    }
    ccd_fclose(s);
}

TEST(Checksum, LargeTextInMemory) {
    // Crosses the 64-byte blocks of the summing loop with extreme byte values.
    std::string text(200003, '\0');
    // Bytes alternate between -128 and 127 when read as signed. The size, 64 * 3125 + 3, leaves a
    // three-byte tail after the last full block.
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = static_cast<char>(i % 3 == 0 ? 0x80 : 0x7f);
    }
    EXPECT_EQ(ccdd_checksum_text(text.data(), text.size()), ref_checksum(text));
}

TEST(ExtractConsistency, ParsesTheFields) {
    ccd_consistency rec;
    ASSERT_EQ(extract_consistency("Wed Jun 30 21h49m08:12:52:4:0,1:4537:", &rec), 0);
    EXPECT_STREQ(rec.date, "Wed Jun 30 21h49m08");
    EXPECT_EQ(rec.gennum, 12);
    EXPECT_EQ(rec.length, 52);
    EXPECT_EQ(rec.restore, 4);
    EXPECT_STREQ(rec.members, "0,1");
    EXPECT_EQ(rec.checksum, 4537);

    // The system's decimal conversions: white space and sign, digits up to
    // the first other character, none at all is 0.
    ASSERT_EQ(extract_consistency("d: -7:12x::: -9223372036854775808:", &rec), 0);
    EXPECT_EQ(rec.gennum, -7);
    EXPECT_EQ(rec.length, 12);
    EXPECT_EQ(rec.restore, 0);
    EXPECT_STREQ(rec.members, "");
    EXPECT_EQ(rec.checksum, INT64_MIN);
}

TEST(ExtractConsistency, BadFields) {
    // A date may have 21 bytes and a member list 1024; one more gives 42 or 45. A number too large
    // for its field gives 20, the same result as a missing ':', and is not cut to fit.
    std::string d21(21, 'd'), d22(22, 'd'), m1024(1024, '1'), m1025(1025, '1');
    struct Case {
        std::string value;
        int result;
    } cases[] = {
        {"date:1:0:4::0", 20},  // checksum without its ':'
        {"date:1:0:4:", 20},
        {"date", 20},
        {"", 20},
        {d21 + ":1:0:4::0:", 0},
        {d22 + ":1:0:4::0:", 42},
        {d22, 20},  // the field must end first
        {"d:1:0:4:" + m1024 + ":0:", 0},
        {"d:1:0:4:" + m1025 + ":0:", 45},
        {"d:2147483647:2147483647:-2147483648::9223372036854775807:", 0},
        {"d:2147483648:0:4::0:", 20},  // does not fit its field
        {"d:1:99999999999:4::0:", 20},
        {"d:1:0:4::9223372036854775808:", 20},
        {"d:1:0:4::" + std::string(3000, '9') + ":", 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 60));
        ccd_consistency rec;
        EXPECT_EQ(extract_consistency(c.value.c_str(), &rec), c.result);
    }
}

TEST(AddConsistent, WritesTheRecordExactly) {
    Db t(kText);
    t.db.node_count = 2;
    t.db.up_count = 2;
    // Bits 0 and 1 are set, which the record lists as "0,1". With both of the two nodes up, the
    // restore flag becomes 4.
    t.db.member_set[0] = 3;
    t.db.new_gennum = 12;
    strcpy(t.db.new_date, "Wed Jun 30 21h49m08");
    ASSERT_EQ(ccdopen(&t.db, 0), 0);
    ASSERT_EQ(ccdaddconsistent(&t.db, 4), 0);
    EXPECT_EQ(read_file(t.path), kText + "CCD_CHK:Wed Jun 30 21h49m08:12:52:4:0,1:4537:\n");
    EXPECT_EQ(t.db.gennum, 12);
    EXPECT_EQ(t.db.checksum, 4537);
    EXPECT_EQ(t.db.restore, 4);
    EXPECT_STREQ(t.db.members, "0,1");

    // Replacing: one record, for the new values, at the same offset.
    t.db.new_gennum = -3;
    t.db.up_count = 1;
    t.db.saved_restore = 0;
    strcpy(t.db.new_date, "x");
    // One of two nodes is up and the mode is 3, so the flag written is 3.
    ASSERT_EQ(ccdaddconsistent(&t.db, 3), 0);
    // The new line is shorter than the old one, so an exact match also proves that nothing of the
    // old record is left behind it.
    EXPECT_EQ(read_file(t.path), kText + "CCD_CHK:x:-3:52:3:0,1:4537:\n");
    ccdclose(&t.db);
    ASSERT_EQ(ccdopen(&t.db, 6), 0);
    EXPECT_EQ(t.db.gennum, -3);
}

TEST(AddConsistent, EmptyTextLongDateAndMissingNewline) {
    Db t("");
    t.db.new_gennum = 1;
    strcpy(t.db.new_date, std::string(21, 'D').c_str());  // writers keep 20
    ASSERT_EQ(ccdopen(&t.db, 0), 0);
    ASSERT_EQ(ccdaddconsistent(&t.db, 4), 0);
    // Length and checksum are both 0 for an empty text, and with no nodes the member list is
    // empty. No nodes up out of none counts as all up, hence flag 4.
    EXPECT_EQ(read_file(t.path), "CCD_CHK:" + std::string(20, 'D') + ":1:0:4::0:\n");

    // A last line without its newline gets one, so the record stands alone.
    Db u("A:1");
    u.db.new_gennum = 2;
    strcpy(u.db.new_date, "d");
    ASSERT_EQ(ccdopen(&u.db, 0), 0);
    ASSERT_EQ(ccdaddconsistent(&u.db, 4), 0);
    // The added newline belongs to the text: the record says 4 bytes, not 3, and the checksum
    // covers it. Otherwise the open in mode 6 below would fail.
    EXPECT_EQ(read_file(u.path),
              "A:1\nCCD_CHK:d:2:4:4::" + std::to_string(ref_checksum("A:1\n", 4)) + ":\n");
    ccdclose(&u.db);
    EXPECT_EQ(ccdopen(&u.db, 6), 0);
}

TEST(AddConsistent, RefusesToHideARecordThatDoesNotParse) {
    // A 22-byte date is one more than the parser takes, so this line looks like a record but is
    // not accepted as one.
    std::string bad = kText + record(kText, std::string(22, 'd'));
    Db t(bad);
    ASSERT_EQ(ccdopen(&t.db, 0), 0);  // taken as a file without record
    // The length covers the bad line as well, so a record added now would count that line as part
    // of the text.
    EXPECT_EQ(t.db.length, static_cast<int>(bad.size()));
    SyslogCapture cap;
    EXPECT_EQ(ccdaddconsistent(&t.db, 4), 26);
    EXPECT_EQ(read_file(t.path), bad);
}

TEST(Integrity, OpenReportsEachCheck) {
    std::string good = kText + record(kText);
    std::string into_row = kText + record(kText);
    // Four characters replace four, so the file keeps its size and only the stated length is
    // wrong. Offset 25 is a line start, but no record begins there.
    into_row.replace(into_row.find(":52:"), 4, ":25:");  // offset of the K_sync row
    std::string past_end = kText + record(kText);
    // Text and record take 52 + 46 = 98 bytes, so 99 is just one past the end.
    past_end.replace(past_end.find(":52:"), 4, ":99:");
    std::string changed = good;
    changed[3] = 'X';
    // 54 = 4 * 13 + 2: the tail's first byte (a comment mark) never counts.
    std::string t54 = kText + "#\n";
    std::string tail_first = t54 + record(t54);
    // Offset 52 holds the '#', the byte the sum skips, so this change goes unnoticed and the open
    // still succeeds.
    tail_first[52] = ' ';
    std::string not_last = good + "K:late:row\n";
    std::string two = good + record(kText);
    struct Case {
        const char *name;
        std::string file;
        int result;
    } cases[] = {
        {"good", good, 0},
        {"length into a row", into_row, 26},
        {"length past the end", past_end, 26},
        {"changed byte", changed, 46},
        {"first tail byte", tail_first, 0},
        {"not the last line", not_last, 26},
        {"second record", two, 26},
        {"no record", kText, 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Db t(c.file);
        SyslogCapture cap;
        EXPECT_EQ(ccdopen(&t.db, 6), c.result);
        // A refused open must leave no stream behind; a successful one must leave it set.
        EXPECT_EQ(t.db.stream == nullptr, c.result != 0);
    }
}

TEST(Integrity, MessagesOfTheChecks) {
    std::string changed = kText + record(kText);
    // 'k' is 32 more than 'K', so the sum found in the file is 4537 + 32 = 4569 while the record
    // still says 4537.
    changed[0] = 'k';
    Db t(changed);
    SyslogCapture cap;
    ASSERT_EQ(ccdopen(&t.db, 6), 46);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ident, "ID[QUAMcluster.ccd.ccdd.5302]");
    // Only the start of the message is compared, because the file name after it lies under a
    // temporary root.
    EXPECT_EQ(recs[0].text.rfind("check consistency current = 4569 checksum = 4537: CCD file: ", 0),
              0u)
        << recs[0].text;
}

TEST(Integrity, LastConfigurationFlagComparesTheDatabase) {
    Db t(kText + record(kText));
    ASSERT_EQ(ccdopen(&t.db, 6), 0);
    ccd_consistency rec;
    ASSERT_EQ(ccdconsistency(&t.db, &rec), 0);
    t.db.gennum = 13;
    EXPECT_EQ(ccd_chk_integrity(&t.db, &rec), 0);  // flag clear: not compared
    // From here the record is also compared with the values held in db. Each field is put back
    // before the next is spoiled, so each result comes from a single difference.
    set_up_last_config(1);
    SyslogCapture cap;
    EXPECT_EQ(ccd_chk_integrity(&t.db, &rec), 44);
    t.db.gennum = 12;
    t.db.length = 53;
    EXPECT_EQ(ccd_chk_integrity(&t.db, &rec), 43);
    t.db.length = 52;
    strcpy(t.db.date, "other");
    EXPECT_EQ(ccdcheck(&t.db, &rec), 42);
    strcpy(t.db.date, rec.date);
    EXPECT_EQ(ccdcheck(&t.db, &rec), 0);
    EXPECT_EQ(verify_ccd_length(&t.db, 52), 0);
    EXPECT_EQ(verify_ccd_length(&t.db, 0), 26);
    // An offset beyond the 98-byte file gives 18, while 0 and -1 give 26.
    EXPECT_EQ(verify_ccd_length(&t.db, 5000), 18);
    EXPECT_EQ(verify_ccd_length(&t.db, -1), 26);
}

TEST(Compare, FirstDifferenceInEachOrder) {
    ccd_consistency base;
    ASSERT_EQ(extract_consistency("d:1:52:4:0,1:99:", &base), 0);
    // Each field changed alone, then pairs that show the order.
    struct Case {
        // The code names the field: 42 date, 43 length, 44 generation number, 45 members, 46
        // checksum, 48 restore. With date and checksum both changed, the first function reports 46
        // and the second 42.
        const char *value;
        int last;     // check_last_consistency: checksum length restore gennum date members
        int compare;  // ccdcompare_consistency: date length gennum members checksum restore
    } cases[] = {
        {"d:1:52:4:0,1:99:", 0, 0},   {"e:1:52:4:0,1:99:", 42, 42}, {"d:2:52:4:0,1:99:", 44, 44},
        {"d:1:53:4:0,1:99:", 43, 43}, {"d:1:52:3:0,1:99:", 48, 48}, {"d:1:52:4:0:99:", 45, 45},
        {"d:1:52:4:0,1:98:", 46, 46}, {"e:1:52:4:0,1:98:", 46, 42}, {"d:2:52:3:0,1:99:", 48, 44},
        {"e:1:52:4:0:99:", 42, 42},   {"d:1:52:3:0:99:", 48, 45},   {"e:2:52:4:0,1:99:", 44, 42},
    };
    ccd_db db;
    memset(&db, 0, sizeof db);
    // Only the last values are filled and the current ones stay zero; the unchanged row still
    // gives 0, so the current ones play no part.
    db.last_checksum = base.checksum;
    db.last_length = base.length;
    db.last_restore = base.restore;
    db.last_gennum = base.gennum;
    strcpy(db.last_date, base.date);
    strcpy(db.last_members, base.members);
    SyslogCapture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ccd_consistency rec;
        ASSERT_EQ(extract_consistency(c.value, &rec), 0);
        EXPECT_EQ(check_last_consistency(&db, &rec), c.last);
        EXPECT_EQ(ccdcompare_consistency(&rec, &base), c.compare);
    }
}

TEST(Members, ListAndRestoreFlag) {
    ccd_db db;
    memset(&db, 0, sizeof db);
    char text[64];
    db.node_count = 4;
    db.member_set[0] = 0x5;
    ccdmembers(&db, text, sizeof text);
    EXPECT_STREQ(text, "0,2");
    db.member_set[0] = 0;
    ccdmembers(&db, text, sizeof text);
    EXPECT_STREQ(text, "");
    db.node_count = 40;
    db.member_set[0] = 1u << 31;
    // Bit 1 of the second word is node 32 + 1 = 33.
    db.member_set[1] = 1u << 1;
    ccdmembers(&db, text, sizeof text);
    EXPECT_STREQ(text, "31,33");
    char small[6];  // cut at the last whole number
    db.member_set[0] = 0x7ff;
    // "0,1,2" and its terminating zero fill the six bytes exactly, so node 3 no longer fits.
    ccdmembers(&db, small, sizeof small);
    EXPECT_STREQ(small, "0,1,2");

    struct Case {
        unsigned up;
        int total, mode, saved, flag;
    } cases[] = {
        {3, 4, 4, 0, 3}, {3, 4, 4, 4, 4}, {3, 4, 4, 3, 3}, {3, 4, 3, 4, 3},
        {4, 4, 3, 3, 4}, {4, 4, 4, 3, 4}, {5, 4, 3, 0, 4}, {0, 0, 3, 3, 4},
    };
    // With at least as many nodes up as there are in total, the flag is 4 whatever the mode.
    // Otherwise mode 3 gives 3, and mode 4 gives 4 only if the saved flag is already 4.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.up << "/" << c.total << " mode " << c.mode);
        db.up_count = c.up;
        db.node_count = static_cast<int16_t>(c.total);
        db.saved_restore = c.saved;
        EXPECT_EQ(ccdflagrestore(&db, c.mode), c.flag);
    }
}

TEST(Date, CtimeFormWithoutColons) {
    time_t before = time(nullptr);
    std::string d = ccddate();
    time_t after = time(nullptr);
    // Must stop the test on failure, since the fixed positions 13 and 16 are accessed below.
    ASSERT_EQ(d.size(), 24u);
    EXPECT_EQ(d.find(':'), std::string::npos);
    char ref[32];
    // The clock may tick between the calls, so the time before and the time after are both
    // accepted. The newline ctime_r adds is dropped by taking 24 characters.
    std::string r1 = ctime_r(&before, ref), r2 = ctime_r(&after, ref);
    std::string expect = d;
    expect[13] = ':';
    expect[16] = ':';
    EXPECT_TRUE(expect == r1.substr(0, 24) || expect == r2.substr(0, 24)) << d;
    EXPECT_EQ(d[13], 'h');
    EXPECT_EQ(d[16], 'm');
}

}  // namespace
