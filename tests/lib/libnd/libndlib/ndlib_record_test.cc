// NETDISK record: row text to netdisk_info and back, at and beyond the
// record's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ndlib.h"

namespace {

// Columns in order: key, dev_name, minor number, nodes, dpaths, log_name, three that are written
// empty, rev, masters, octal mode, uid, gid. The row is already in the form ndlib_unparse writes,
// so it must come back unchanged.
const char kExample[] =
    "NETDISK:nd1:12:alpha,beta:/dev/rdsk/c1t0d0s0,/dev/rdsk/c2t0d0s0:lg1::::0003:1:0600:0:3";

// The buffer has room for 1024 characters and the terminator, plus 64 zeroed bytes. "<failed>"
// equals no row, so a refused record shows up as a mismatch in the caller's comparison.
std::string unparse(ndlib_handle &h, const netdisk_info &r) {
    char out[1025 + 64];
    memset(out, 0, sizeof out);
    if (ndlib_unparse(&h, &r, out) != 0)
        return "<failed>";
    return out;
}

TEST(NdlibRecord, ExampleRowReadsAndWritesBack) {
    ndlib_handle h = {};
    netdisk_info r;
    ASSERT_EQ(ndlib_parse(&h, &r, kExample), 0);
    EXPECT_STREQ(r.dev_name, "nd1");
    EXPECT_EQ(r.min_num, 12);
    EXPECT_EQ(r.num_nodes, 2);
    EXPECT_STREQ(r.nodes[0], "alpha");
    EXPECT_STREQ(r.nodes[1], "beta");
    EXPECT_EQ(r.num_dpaths, 2);
    EXPECT_STREQ(r.dpaths[1], "/dev/rdsk/c2t0d0s0");
    EXPECT_STREQ(r.log_name, "lg1");
    EXPECT_EQ(r.rev, 3);
    EXPECT_EQ(r.masters, 1);
    EXPECT_EQ(r.mode, 0600u);
    EXPECT_EQ(r.uid, 0);
    EXPECT_EQ(r.gid, 3);
    EXPECT_EQ(unparse(h, r), kExample);
}

// A row with its dpaths column padded (entries of up to 255 characters) so
// that the whole row has exactly len characters.
std::string row_of_length(size_t len) {
    // The head has 16 characters and the tail 21, so a row of 1024 leaves 987 for the paths:
    // entries of 255, 255, 255 and 219 with three commas. For 1025 the last entry has 220, still
    // within the entry limit, so only the row length can be the reason for refusal.
    std::string head = "NETDISK:nd1:1:a:", tail = ":l::::0001:1:0600:0:3";
    size_t room = len - head.size() - tail.size();
    std::string paths;
    while (room > 0) {
        size_t n = room > 255 ? 255 : room;
        if (!paths.empty()) {
            paths += ',';
            --room;
            // The comma has used up one character of room, so the entry size is worked out again.
            n = room > 255 ? 255 : room;
        }
        paths += std::string(n, 'p');
        room -= n;
    }
    return head + paths + tail;
}

// Entry i is the letter 'a' + i repeated len times, so entries(3) is "aa,bb,cc". The entries
// differ, which makes a lost or swapped one visible.
std::string entries(int n, size_t len = 2) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + std::string(len, static_cast<char>('a' + i));
    return s;
}

// The rewritten text may differ from row, because writing normalises: rev 3 becomes 0003, mode 644
// becomes 0644, and columns 6-8 come back empty.
struct ParseCase {
    const char *what;
    std::string row;
    int result, subsys;
    std::string rewritten;  // ndlib_unparse of the record ("" when failing)
};

// Sub-system 15 stands for a value beyond a limit, 16 for a row that is cut short or malformed.
// List slots count towards the limit of 16 even when empty. "a,,b" is written back as "a,": two
// entries are counted, so the slots 0 and 1 are written and "b" in slot 2 is not. A mode of "9"
// reads as 0 because 9 is no octal digit.
TEST(NdlibRecord, BoundaryRows) {
    const std::string e255(255, 'e'), e256(256, 'e');
    const ParseCase cases[] = {
        {"1024 characters", row_of_length(1024), 0, 0, row_of_length(1024)},
        {"1025 characters", row_of_length(1025), -1, 15, ""},
        {"empty lists", "NETDISK:nd1:12:::lg1::::0003:1:0600:0:3", 0, 0,
         "NETDISK:nd1:12:::lg1::::0003:1:0600:0:3"},
        {"empty slots between ','", "NETDISK:nd1:12:a,,b:p,q:l::::0003:1:0:0:3", 0, 0,
         "NETDISK:nd1:12:a,:p,q:l::::0003:1:0:0:3"},
        {"columns 6-8 not empty", "NETDISK:nd1:12:a:p:l:s:i:z:0003:1:0644:7:8", 0, 0,
         "NETDISK:nd1:12:a:p:l::::0003:1:0644:7:8"},
        {"gid last, no ':'", "NETDISK:nd1:1:a:p:l::::3:2:644:1:2", 0, 0,
         "NETDISK:nd1:1:a:p:l::::0003:2:0644:1:2"},
        {"text after gid", "NETDISK:nd1:1:a:p:l::::3:2:0:1:2:extra", 0, 0,
         "NETDISK:nd1:1:a:p:l::::0003:2:0:1:2"},
        {"16 entries", "NETDISK:nd1:1:" + entries(16) + ":p:l::::1:1:0:0:0", 0, 0,
         "NETDISK:nd1:1:" + entries(16) + ":p:l::::0001:1:0:0:0"},
        {"17 entries", "NETDISK:nd1:1:" + entries(17) + ":p:l::::1:1:0:0:0", -1, 15, ""},
        {"17 slots, the last empty", "NETDISK:nd1:1:" + entries(16) + ",:p:l::::1:1:0:0:0", -1, 15,
         ""},
        {"255-character entry", "NETDISK:nd1:1:" + e255 + ":p:l::::1:1:0:0:0", 0, 0,
         "NETDISK:nd1:1:" + e255 + ":p:l::::0001:1:0:0:0"},
        {"256-character entry", "NETDISK:nd1:1:" + e256 + ":p:l::::1:1:0:0:0", -1, 15, ""},
        {"256-character log_name", "NETDISK:nd1:1:a:p:" + e256 + "::::1:1:0:0:0", -1, 15, ""},
        {"31-character dev_name", "NETDISK:" + std::string(31, 'd') + ":1:a:p:l::::1:1:0:0:0", 0, 0,
         "NETDISK:" + std::string(31, 'd') + ":1:a:p:l::::0001:1:0:0:0"},
        {"32-character dev_name", "NETDISK:" + std::string(32, 'd') + ":1:a:p:l::::1:1:0:0:0", -1,
         15, ""},
        {"7-character number", "NETDISK:nd1:1234567:a:p:l::::1:1:0:0:0", 0, 0,
         "NETDISK:nd1:1234567:a:p:l::::0001:1:0:0:0"},
        {"8-character number", "NETDISK:nd1:1:a:p:l::::1:1:0:12345678:0", -1, 15, ""},
        {"masters of 10", "NETDISK:nd1:1:a:p:l::::1:10:0:0:0", -1, 15, ""},
        {"non-digits read as atoi does", "NETDISK:nd1:x1:a:p:l::::y:z:9:u:g", 0, 0,
         "NETDISK:nd1:0:a:p:l::::0000:0:0:0:0"},
        {"short row: no uid", "NETDISK:nd1:1:a:p:l::::1:1:0600", -1, 16, ""},
        {"short row: no gid", "NETDISK:nd1:1:a:p:l::::1:1:0600:0", -1, 16, ""},
        {"short row: key only", "NETDISK", -1, 16, ""},
        {"newline", "NETDISK:nd1:1:a:p:l::::1:1:0:0:0\nNETDISK:nd1:1:a:p:l::::1:1:0:0:0", -1, 16,
         ""},
        {"empty row", "", -1, 16, ""},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.what);
        ndlib_handle h = {};
        netdisk_info r;
        // A non-zero pattern shows up fields that a successful parse forgets to set, and gives a
        // failed one something to compare against.
        memset(&r, 0x5a, sizeof r);
        netdisk_info before = r;
        EXPECT_EQ(ndlib_parse(&h, &r, c.row.c_str()), c.result);
        EXPECT_EQ(h.err_subsys, c.subsys);
        EXPECT_EQ(h.err_value, 0);
        if (c.result != 0) {
            // A failing parse must leave the caller's record as it was, even when the bad column
            // is the last one.
            EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "record touched";
            continue;
        }
        EXPECT_EQ(unparse(h, r), c.rewritten);
    }
}

// The count is the number of non-empty entries, while each entry keeps the slot it had in the row.
// A loop up to num_nodes therefore sees "a" and "" here, but not "b".
TEST(NdlibRecord, EmptySlotSitsBeyondTheCount) {
    ndlib_handle h = {};
    netdisk_info r;
    ASSERT_EQ(ndlib_parse(&h, &r, "NETDISK:nd1:1:a,,b:p:l::::1:1:0:0:0"), 0);
    EXPECT_EQ(r.num_nodes, 2);
    EXPECT_STREQ(r.nodes[1], "");
    EXPECT_STREQ(r.nodes[2], "b");
}

// Uses EXPECT because the ASSERT macros need a function that returns void.
netdisk_info sample() {
    ndlib_handle h = {};
    netdisk_info r;
    EXPECT_EQ(ndlib_parse(&h, &r, kExample), 0);
    return r;
}

TEST(NdlibRecord, Formats) {
    ndlib_handle h = {};
    netdisk_info r = sample();
    r.rev = 3;
    r.masters = 1;
    r.mode = 0644;
    // The counts alone decide what is written: the entries still hold the text from the sample,
    // yet both columns come out empty.
    r.num_nodes = 0;
    r.num_dpaths = 0;
    EXPECT_EQ(unparse(h, r), "NETDISK:nd1:12:::lg1::::0003:1:0644:0:3");
    // Zero is written as a single "0", without a second one for the octal prefix. The four digits
    // of rev are a minimum width, so 12345 is kept whole.
    r.mode = 0;
    r.rev = 12345;
    EXPECT_EQ(unparse(h, r), "NETDISK:nd1:12:::lg1::::12345:1:0:0:3");
}

// The change is applied to a fresh sample, so a record has just the one defect. Lambdas without
// captures convert to this plain function pointer.
struct UnparseCase {
    const char *what;
    void (*change)(netdisk_info &);
    int subsys;
};

// Too large, negative or unterminated fields give 15; text holding a character that separates
// columns, entries or rows gives 16. The mode 07777777 has seven octal digits, and the leading 0
// makes it eight characters, one over the limit.
TEST(NdlibRecord, RecordsThatCannotBeWritten) {
    const UnparseCase cases[] = {
        {"masters of 10", [](netdisk_info &r) { r.masters = 10; }, 15},
        {"negative masters", [](netdisk_info &r) { r.masters = -1; }, 15},
        {"17 nodes", [](netdisk_info &r) { r.num_nodes = 17; }, 15},
        {"negative count", [](netdisk_info &r) { r.num_dpaths = -1; }, 15},
        {"dev_name without its end",
         [](netdisk_info &r) { memset(r.dev_name, 'd', sizeof r.dev_name); }, 15},
        {"entry without its end",
         [](netdisk_info &r) { memset(r.nodes[1], 'n', sizeof r.nodes[1]); }, 15},
        {"8-character minor number", [](netdisk_info &r) { r.min_num = 12345678; }, 15},
        {"mode of 8 characters", [](netdisk_info &r) { r.mode = 07777777; }, 15},
        {"row far beyond 1024",
         [](netdisk_info &r) {
             // Each entry is valid by itself at 255 characters, but 32 of them make 8160, far over
             // the row limit.
             r.num_nodes = r.num_dpaths = 16;
             for (int i = 0; i < 16; ++i) {
                 memset(r.nodes[i], 'n', 255);
                 r.nodes[i][255] = '\0';
                 memset(r.dpaths[i], 'p', 255);
                 r.dpaths[i][255] = '\0';
             }
         },
         15},
        {"':' in dev_name", [](netdisk_info &r) { strcpy(r.dev_name, "a:b"); }, 16},
        {"',' in an entry", [](netdisk_info &r) { strcpy(r.dpaths[0], "a,b"); }, 16},
        {"newline in log_name", [](netdisk_info &r) { strcpy(r.log_name, "a\nb"); }, 16},
    };
    for (const UnparseCase &c : cases) {
        SCOPED_TRACE(c.what);
        ndlib_handle h = {};
        netdisk_info r = sample();
        c.change(r);
        // Exactly the 1025 bytes the output must have, then a guard.
        char out[1025 + 16];
        memset(out, '#', sizeof out);
        EXPECT_EQ(ndlib_unparse(&h, &r, out), -1);
        EXPECT_EQ(h.err_subsys, c.subsys);
        // The check covers the whole buffer, not just the guard: a refused record must not leave a
        // partly written row in the output.
        for (char ch : out)
            ASSERT_EQ(ch, '#') << "output touched";
    }
}

TEST(NdlibRecord, MissingArguments) {
    ndlib_handle h = {};
    netdisk_info r = sample();
    char out[1025];
    EXPECT_EQ(ndlib_unparse(nullptr, &r, out), -1);
    EXPECT_EQ(ndlib_unparse(&h, nullptr, out), -1);
    EXPECT_EQ(h.err_subsys, 16);
    // Cleared so that the 16 below can only come from ndlib_parse.
    h = {};
    EXPECT_EQ(ndlib_parse(&h, &r, nullptr), -1);
    EXPECT_EQ(h.err_subsys, 16);
    EXPECT_EQ(ndlib_parse(nullptr, &r, "x"), -1);  // no handle: nothing to set
}

}  // namespace
