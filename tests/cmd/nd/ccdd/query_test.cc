// Tests of the row reader, lookups and queries on real CCD files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ccdd_db.h"
#include "ccdd_query.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_test_util.h"
#include "test_support.h"

namespace {

using ccddtest::OpenFile;
using testsupport::SyslogCapture;
using testsupport::TempRoot;

// A std::string rather than a char, so the tables can join it to literals with +. The Sequence
// test below uses plain C strings and spells its wildcards as \013.
const std::string W(1, CCD_WILDCHAR);

// Every row the reader delivers, as "key|value", then the result that ended it.
std::string read_all(const std::string &text) {
    OpenFile f(text);
    std::string out;
    char key[CCD_KEY_SIZE];
    char value[CCD_VALUE_SIZE];
    int r;
    // Rows are collected up to the first nonzero result, so a failure in the middle of a file
    // still shows which rows came before it: "A:1\nnocolon\n" gives "A|1\nend 20". The buffers are
    // not looked at once do_read has returned nonzero.
    while ((r = do_read(f.db(), key, value)) == 0) {
        out += std::string(key) + "|" + value + "\n";
    }
    return out + "end " + std::to_string(r);
}

// Three results can end a read here: 18 at the end of the file, 20 for a row that is not valid and
// 2 for a line that is too long. Neither error skips the bad row and goes on, so the rows after it
// do not appear in the expected text.
TEST(RowReader, DeliversRowsAndEndsWithDocumentedResult) {
    // "K:" and 1022 characters make 1024, the longest line the reader delivers. One more character
    // in the next case gives 2. The newline is not part of the count.
    const std::string l1024 = "K:" + std::string(1022, 'v');
    static const struct {
        const char *name;
        // A std::string, because two of the cases hold a NUL. They are built with an explicit
        // length (14 and 3), since the constructor for a bare literal would stop at the NUL and
        // drop the rest of the text.
        std::string text;
        std::string rows;
    } cases[] = {
        {"empty file", "", "end 18"},
        {"comments and blank lines are invisible", "# c:1\n\n \t \nA:1\n#B:2\n", "A|1\nend 18"},
        {"a comment only in column 0", "  #x:y\n", "#x|y\nend 18"},
        {"white space around key and value", "  k  junk:  a:b  \t\n", "k|a:b\nend 18"},
        {"empty value and empty columns", "k:\nk:a::b\n", "k|\nk|a::b\nend 18"},
        {"last line without newline", "A:1\nB:2", "A|1\nB|2\nend 18"},
        {"CRLF line ends read as LF", "A:1\r\nB:x:y\r\n", "A|1\nB|x:y\nend 18"},
        {"row without ':' is a syntax error", "A:1\nnocolon\nB:2\n", "A|1\nend 20"},
        {"NUL byte in a row", std::string("A:1\nB:x\0y\nC:3\n", 14), "A|1\nend 20"},
        {"line of 1024 characters", l1024 + "\n", "K|" + std::string(1022, 'v') + "\nend 18"},
        {"line of 1025 characters", l1024 + "v\nA:1\n", "end 2"},
        {"line of 1026 characters", l1024 + "vv\nA:1\n", "end 2"},
        {"line of several kilobytes", "A:1\n" + l1024 + std::string(5000, 'w') + "\nB:2\n",
         "A|1\nend 2"},
        // The rest of a long line holding a NUL must never be read as a row.
        {"long line with a NUL", std::string("K:\0", 3) + std::string(1100, 'x') + "\nEVIL:1\n",
         "end 2"},
    };
    // The long-line cases log an error as they fail. The captures take up that output but are not
    // examined here; the next test checks the message itself.
    SyslogCapture log;
    testsupport::StderrCapture err;
    for (const auto &c : cases) {
        EXPECT_EQ(read_all(c.text), c.rows) << c.name;
    }
}

TEST(RowReader, TooLongLineIsReported) {
    SyslogCapture log;
    testsupport::StderrCapture err;
    // The key, the colon and 1024 characters make a line of 1026, two over the limit.
    EXPECT_EQ(read_all("K:" + std::string(1024, 'v') + "\n"), "end 2");
    auto recs = log.records();
    // One report for one long line, however many characters of it have to be discarded.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ident, "ID[QUAMcluster.ccd.ccdd.5301]");
    // rfind with position 0 can match at the start of the string only, so this is a prefix test.
    // How much of the long line the message quotes is left open.
    EXPECT_EQ(recs[0].text.rfind("error CCD line is too long: K:vvv", 0), 0u) << recs[0].text;
}

TEST(RowReader, LinesAcrossBufferBoundaries) {
    // Rows of 99 characters and a newline straddle every 2048-byte refill.
    std::string text;
    // The row number is padded with dots to 97 characters, so each row takes exactly 100 bytes of
    // the file. The first 2048-byte boundary then falls 48 bytes into row 20, and later boundaries
    // cut their rows at other places.
    for (int i = 0; i < 100; i++) {
        std::string v = std::to_string(i);
        text += "R:" + v + std::string(97 - v.size(), '.') + "\n";
    }
    OpenFile f(text);
    char key[CCD_KEY_SIZE];
    char value[CCD_VALUE_SIZE];
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(do_read(f.db(), key, value), 0) << i;
        // The leading digits show that the rows arrive in order, and the length check after it
        // catches bytes lost or doubled where a row was joined from two buffers.
        EXPECT_EQ(std::string(value).substr(0, std::to_string(i).size()), std::to_string(i));
        EXPECT_EQ(strlen(value), 97u);
    }
    EXPECT_EQ(do_read(f.db(), key, value), 18);
}

TEST(RowReader, WithoutStream) {
    SyslogCapture log;
    testsupport::StderrCapture err;
    // All members start at zero, so the stream is null. Giving linebuf a real buffer leaves the
    // stream as the thing that is missing in the calls below.
    ccd_db db{};
    char buf[CCD_LINEBUF_SIZE];
    db.linebuf = buf;
    // A pointer that is neither null nor valid, so the null expected after ccdmatch proves that
    // the call cleared it.
    char *value = reinterpret_cast<char *>(1);
    char out[8];
    int len = -1;
    EXPECT_EQ(getnextline(&db), 62);
    EXPECT_EQ(ccdmatch(&db, "A", &value), 31);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(ccdquery(&db, "A", "", 7, out, &len), 31);
    // Three calls fail but one record is logged, the one from getnextline. ccdmatch and ccdquery
    // turn the missing stream into 31 without adding a message of their own.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text.rfind("error getnextline: file descriptor is nil", 0), 0u);
}

TEST(RowReader, ReadFailureIsFileErrorNotEndOfFile) {
    // The descriptor under the stream is swapped for a directory's: every
    // read from it fails, as on a failing disk.
    std::string text;
    // The rows fill more than two of the reader's 2048-byte buffers, so many are still unread in
    // the file when the descriptor is swapped.
    for (int i = 0; i < 50; i++) {
        text += "K:" + std::string(98, 'a' + i % 26) + "\n";  // 5000 bytes
    }
    OpenFile f(text);
    char key[CCD_KEY_SIZE];
    char value[CCD_VALUE_SIZE];
    ASSERT_EQ(do_read(f.db(), key, value), 0);  // served from the first buffer
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // dup2 puts the directory under the number the stream already holds, so the stream's own state
    // does not change and it meets the failure at its next refill. Closing dir afterwards drops
    // the spare descriptor and leaves the duplicate open.
    ASSERT_GE(dup2(dir, f.db()->stream->fd), 0);
    close(dir);
    int r;
    // Starts at 1 for the row read before the swap.
    int rows = 1;
    while ((r = do_read(f.db(), key, value)) == 0) {
        rows++;
    }
    // 62 and not 18: a caller must be able to tell a file that could not be read from one that has
    // ended. The row count below 50 confirms that the loop stopped short of the real end.
    EXPECT_EQ(r, 62);
    EXPECT_LT(rows, 50);
    char *v = nullptr;
    EXPECT_EQ(ccdmatch(f.db(), "K", &v), 62);  // the rewind's read fails too
    EXPECT_EQ(v, nullptr);
    char out[16];
    int len = -1;
    // The query passes on the reader's 62 and does not report 61, which would claim that no row
    // matched.
    EXPECT_EQ(ccdquery(f.db(), "K", "", 15, out, &len), 62);
}

// "AB:0" stands first to show that a key is compared whole and not as a prefix, and "a:3" that
// case counts. With two rows for "A" the first one wins. The value belongs to the caller, who
// gives it back with ccd_free.
TEST(Match, FindsFirstExactKey) {
    OpenFile f("AB:0\nA:1\nA:2\na:3\n");
    char *v = nullptr;
    ASSERT_EQ(ccdmatch(f.db(), "A", &v), 0);
    EXPECT_STREQ(v, "1");
    ccd_free(v, "VAL");
    ASSERT_EQ(ccdmatch(f.db(), "a", &v), 0);  // every lookup starts at the top
    EXPECT_STREQ(v, "3");
    ccd_free(v, "VAL");
    // v still holds the pointer freed above, so the null after this call shows that a failed
    // lookup clears it.
    EXPECT_EQ(ccdmatch(f.db(), "B", &v), 18);
    EXPECT_EQ(v, nullptr);
}

// B's rows stand together; B:5 comes after another key and is never read.
const char kABC[] = "A:1\nB:2\nB:3\nC:4\nB:5\n";

// One query on its own small file. The limit counts characters without the terminating NUL, and
// length is what the whole answer needs even when the output was cut: "B:2\nB:3" with limit 6
// gives result 12, output "B:2" and length 7, from which a caller can size a second try.
struct QueryCase {
    const char *name;
    std::string text;
    std::string key;
    std::string search;
    int limit;
    int result;
    std::string output;
    int length;  // -1: not checked
};

// Once a row does not fit, nothing more is appended, but the length goes on counting. With
// "B:2222" and "B:3" and limit 5 the first row needs 6, so the output stays empty although "B:3"
// would fit, and the length is 6 + 1 + 3 = 10.
TEST(Query, TooSmallBufferProtocolAndStops) {
    // 66 colons make 67 empty columns. The search of that case has the same 67, so the counts
    // agree and it is the limit of 32 columns that gives the 5.
    const std::string many = "K:" + std::string(33 * 2, ':') + "\n";
    const QueryCase cases[] = {
        {"run of the key, later rows unread", kABC, "B", "", 100, 0, "B:2\nB:3", 7},
        {"one byte short", kABC, "B", "", 6, 12, "B:2", 7},
        {"exact fit", kABC, "B", "", 7, 0, "B:2\nB:3", 7},
        {"nothing fits", kABC, "B", "", 2, 12, "", 7},
        {"a later row that would fit is not appended", "B:2222\nB:3\n", "B", "", 5, 12, "", 10},
        {"matching rows only", "K:a:1\nK:b:2\nK:a:3\n", "K", "a:", 100, 0, "K:a:1\nK:a:3", 11},
        {"no row matches", "K:a:1\n", "K", "b:", 100, 61, "", 0},
        {"key without rows", kABC, "D", "", 100, 61, "", 0},
        {"column count differs", "K:a:b:c\n", "K", ":", 100, 5, "", -1},
        {"empty value fits nothing", "K:\n", "K", "", 100, 5, "", -1},
        {"more than 32 columns", many, "K", std::string(33 * 2, ':'), 100000, 5, "", -1},
        {"reader failure inside the run", "K:1\nK" + std::string(1100, 'x') + "\n", "K", "", 100, 2,
         "K:1", -1},
        {"rows beyond the run are never read", "K:1\nX:1\nbroken\n", "K", "", 100, 0, "K:1", 3},
        {"comment inside the run is invisible", "K:1\n#K:9\nK:2\n", "K", "", 100, 0, "K:1\nK:2", 7},
    };
    for (const auto &c : cases) {
        OpenFile f(c.text);
        // One byte more than the limit, for the NUL. The fill of 'Z' means that the cases
        // expecting an empty output pass only if ccdquery writes the terminator itself.
        std::vector<char> out(static_cast<size_t>(c.limit) + 1, 'Z');
        int len = -1;
        EXPECT_EQ(ccdquery(f.db(), c.key.c_str(), c.search.c_str(), c.limit, out.data(), &len),
                  c.result)
            << c.name;
        EXPECT_EQ(std::string(out.data()), c.output) << c.name;
        if (c.length >= 0) {
            EXPECT_EQ(len, c.length) << c.name;
        }
    }
}

// The results are 1 for a match, 0 for no match and -1 when row and search cannot be compared, as
// with differing column counts. A wildcard counts at the start or end of a search column and
// stands for any run of characters, also an empty one: "ab" followed by it matches "ab". An empty
// search is one empty column, so it fits "a" but not "a:b".
TEST(Query, WildcardElements) {
    static const struct {
        std::string row;
        std::string search;
        int result;
    } cases[] = {
        {"abc", "ab" + W, 1},
        {"ab", "ab" + W, 1},
        {"xab", "ab" + W, 0},
        {"abc", W + "bc", 1},
        {"abd", W + "bc", 0},
        {"c", W + "bc", 0},
        {"abc", W + "b" + W, 1},
        {"acc", W + "b" + W, 0},
        {"abc", W, 1},
        {"abc", W + W, 1},
        {"abc", "", 1},
        {"a::c", "a:x:c", 1},  // an empty row column matches everything
        {"abc", "abc", 1},
        {"abc", "ab", 0},
        {"a" + W + "c", "a" + W + "c", 1},  // an inner wildcard is an ordinary byte
        {"abc", "a" + W + "c", 0},
        {"a:b", "a:" + W, 1},
        {"a:b", "a:c", 0},
        {"a:b:c", "a:b", -1},
        {"a:b", "a:b:c", -1},
        {"", "", -1},
        {"a", "", 1},
        {"a:b", "", -1},
        {"a:" + std::string(1034, 'b'), "a:", -1},
        {std::string(40, 'x') + ":" + std::string(40, 'y') + ":z", W + "x:" + W + "y" + W + ":z",
         1},
        {std::string(31, ':'), std::string(31, ':'), 1},   // 32 empty columns
        {std::string(32, ':'), std::string(32, ':'), -1},  // 33 columns
        {std::string(64, 'q') + ":" + std::string(64, 'r'), ":r", 0},
    };
    // A query selects a row exactly when col_wild_exist says it matches.
    for (const auto &c : cases) {
        EXPECT_EQ(col_wild_exist(c.row.c_str(), c.search.c_str()), c.result)
            << c.row << " / " << c.search;
        // The 1036-character row could not pass through a file: with its key it would exceed the
        // 1024 characters the reader takes from a line. Such a row is checked by the direct call
        // alone.
        if (c.row.size() > CCD_MAX_TEXT) {
            continue;
        }
        // A file with a single row makes the query's result depend on that row and nothing else.
        OpenFile one("K:" + c.row + "\n");
        char out[CCD_LINEBUF_SIZE];
        int len = -1;
        // The query's codes for the three answers: 1 becomes 0, 0 becomes 61 (no row matches) and
        // -1 becomes 5 (the columns do not fit).
        int want = c.result == 1 ? 0 : c.result == 0 ? 61 : 5;
        EXPECT_EQ(ccdquery(one.db(), "K", c.search.c_str(), sizeof out - 1, out, &len), want)
            << c.row << " / " << c.search;
    }
}

TEST(Query, ColumnsCountedAtEveryOffset) {
    // One ':' at every position of rows of up to 40 characters, and two: the
    // scan counts and splits columns a word at a time, so every offset
    // against the word boundaries is a case of its own. One file per length,
    // one key per row.
    const std::string searches[] = {":", "::", "x" + W + ":", W + "x:" + W, ":x", "::x" + W};
    // Lengths up to 40 cover five 8-byte words, so a colon lands on both sides of several word
    // boundaries.
    for (size_t len = 1; len <= 40; len++) {
        std::vector<std::string> rows;
        for (size_t p = 0; p < len; p++) {
            std::string r(len, 'x');
            r[p] = ':';
            rows.push_back(r);
            // The second row keeps one character between its two colons: length 5 and p = 0 give
            // ":xxxx" and ":x:xx". It is left out where p + 2 would run past the end of the row.
            if (p + 2 < len) {
                r[p + 2] = ':';
                rows.push_back(r);
            }
        }
        std::string text;
        for (size_t i = 0; i < rows.size(); i++) {
            text += "K" + std::to_string(i) + ":" + rows[i] + "\n";
        }
        OpenFile f(text);
        for (size_t i = 0; i < rows.size(); i++) {
            // Each row has its own key, so a query sees one row even though all rows of a length
            // share a file. It relies on whole-key comparison: K1 must not pick up K10.
            std::string key = "K" + std::to_string(i);
            for (const std::string &search : searches) {
                // col_wild_exist serves as the reference, its own answers being pinned by hand in
                // the test above. The two must agree for each row and search.
                int m = col_wild_exist(rows[i].c_str(), search.c_str());
                int want = m == 1 ? 0 : m == 0 ? 61 : 5;
                char out[64];
                int n = -1;
                EXPECT_EQ(ccdquery(f.db(), key.c_str(), search.c_str(), 63, out, &n), want)
                    << rows[i] << " / " << search;
            }
        }
    }
}

// fmtcol_exist turns names and values into a search with one column per format column. For
// "a:b:c", names "c:a" and values "x:y" put y under a and x under c, which gives "y::x" with b
// left empty to match anything. A name given twice keeps its first value.
TEST(Query, SearchListFromColumnsAndValues) {
    static const struct {
        std::string fmt, cols, vals;
        // With strict set, two names for three columns give 5, while two names for two columns are
        // accepted in either order.
        int strict;
        int result;
        std::string search;
        // The number of columns in the format. It is expected after most failures too, so it has
        // to be set before names and values are judged; -1 marks the one case where it is not
        // checked.
        int count;
    } cases[] = {
        {"a:b:c", "c:a", "x:y", 0, 0, "y::x", 3},
        {"a:b:c", "", "", 0, 0, "::", 3},
        {"a:b:c", "b", "", 0, 0, "::", 3},  // one name without value
        {"a:b:c", "a:b", "1", 0, 77, "", 3},
        {"a:b:c", "", "1", 0, 77, "", 3},
        {"a:b:c", "d", "1", 0, 5, "", 3},
        {"a", "a:a", "1:2", 0, 5, "", 1},  // more names than columns
        {"a:b:c", "a:a", "1:2", 0, 0, "1::", 3},
        {"a:b:c", "c:a", "x:y", 1, 5, "", 3},
        {"a:b", "b:a", "x:y", 1, 0, "y:x", 2},
        {"a", "a", "v", 0, 0, "v", 1},
        {std::string(33, ':'), "", "", 0, 2, "", -1},
        {"a:b", "a", std::string(1034, 'v'), 0, 2, "", 2},
        {"a:b", "a:b", std::string(1000, 'v') + ":" + std::string(1000, 'w'), 0, 2, "", 2},
    };
    for (const auto &c : cases) {
        char search[CCD_SEARCH_SIZE];
        // No case expects -7, so a count that was never written shows up as a mismatch.
        int count = -7;
        EXPECT_EQ(
            fmtcol_exist(c.fmt.c_str(), c.cols.c_str(), c.vals.c_str(), search, c.strict, &count),
            c.result)
            << c.fmt << " / " << c.cols << " / " << c.vals;
        // The search text is compared on success only; after a failure its contents are not relied
        // on.
        if (c.result == 0) {
            EXPECT_EQ(std::string(search), c.search) << c.fmt << " / " << c.cols;
        }
        if (c.count >= 0) {
            EXPECT_EQ(count, c.count) << c.fmt;
        }
    }
    char search[CCD_SEARCH_SIZE];
    int count = 0;
    EXPECT_EQ(fmtcol_exist("a:b", nullptr, nullptr, search, 0, &count), 0);  // NULL is empty
    EXPECT_STREQ(search, ":");
}

// Three keys in different states: NETDISK has its format rows and data, EMPTY has format rows but
// no data, and LAST has a format row alone, without a newline after it.
const char kNetdisk[] =
    "NETDISK_fmt:dev_name:nodes\n"
    "NETDISK_idx:1\n"
    "NETDISK_sync:ccd_nofreeze\n"
    "NETDISK:nd2:0,1\n"
    "NETDISK:nd1:1\n"
    "\n"
    "EMPTY_fmt:x\n"
    "EMPTY_idx:1\n"
    "EMPTY_sync:ccd_nofreeze\n"
    "\n"
    "LAST_fmt:a:b";  // a format row as the file's last line

TEST(Query, FormatKeysAnsweredDirectly) {
    OpenFile f(kNetdisk);
    char out[64];
    int len = -1, status = -1;
    // 39 says that the key is not a format key and the caller has to run an ordinary query. A
    // return of 0 means that the request was dealt with here, and status then carries the result
    // of the query.
    EXPECT_EQ(check_query_fmt(f.db(), "NETDISK", 63, out, &len, &status), 39);
    ASSERT_EQ(check_query_fmt(f.db(), "NETDISK_fmt", 63, out, &len, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(out, "NETDISK_fmt:dev_name:nodes");
    EXPECT_EQ(len, 26);
    // The row has 26 characters, so a limit of 25 is one short. The call still returns 0; the 12
    // for the small buffer is in status and the length tells what is needed.
    ASSERT_EQ(check_query_fmt(f.db(), "NETDISK_fmt", 25, out, &len, &status), 0);
    EXPECT_EQ(status, 12);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(len, 26);
    // A format key that is absent from the file is still dealt with here: the return is 0 and
    // status is 18, the reader's end of file.
    ASSERT_EQ(check_query_fmt(f.db(), "OTHER_sync", 63, out, &len, &status), 0);
    EXPECT_EQ(status, 18);
    EXPECT_EQ(len, 0);
    ASSERT_EQ(check_query_fmt(f.db(), "LAST_fmt", 63, out, &len, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(out, "LAST_fmt:a:b");
}

// The whole sequence of a client's query: format keys are answered directly, other keys have their
// names and values checked against the _fmt row before the data is searched. A key without a _fmt
// row gives 8, and one with a _fmt row but no data gives 61.
TEST(Query, Sequence) {
    OpenFile f(kNetdisk);
    static const struct {
        // An octal escape takes at most three digits, so "\0131" is the wildcard byte followed by
        // the character 1. It matches both "0,1" and "1".
        const char *key, *cols, *vals;
        int result;
        const char *output;
    } cases[] = {
        {"NETDISK", "dev_name", "nd1", 0, "NETDISK:nd1:1"},
        {"NETDISK", "", "", 0, "NETDISK:nd2:0,1\nNETDISK:nd1:1"},
        {"NETDISK", nullptr, nullptr, 0, "NETDISK:nd2:0,1\nNETDISK:nd1:1"},
        {"NETDISK", "dev_name", "nd\013", 0, "NETDISK:nd2:0,1\nNETDISK:nd1:1"},
        {"NETDISK", "nodes", "\0131", 0, "NETDISK:nd2:0,1\nNETDISK:nd1:1"},
        {"NETDISK", "dev_name", "nd9", 61, ""},
        {"NETDISK", "size", "1", 5, ""},
        {"NETDISK", "dev_name:nodes", "nd1", 5, ""},  // 77 from the format check
        {"NETDISK_fmt", "", "", 0, "NETDISK_fmt:dev_name:nodes"},
        {"NETDISK_sync", "", "", 0, "NETDISK_sync:ccd_nofreeze"},
        {"EMPTY", "", "", 61, ""},
        {"LAST", "a", "1", 61, ""},
        {"NOPE", "", "", 8, ""},
    };
    for (const auto &c : cases) {
        char out[256];
        int len = -1;
        EXPECT_EQ(ccdd_query_seq(f.db(), c.key, c.cols, c.vals, 255, out, &len), c.result)
            << c.key << " " << (c.vals ? c.vals : "(null)");
        // Compared after failures as well: the output must then be an empty string.
        EXPECT_STREQ(out, c.output) << c.key;
    }
}

TEST(Query, EveryAllocationFailureGivesMallocError) {
    OpenFile f(kNetdisk);
    SyslogCapture log;
    testsupport::StderrCapture err;
    // The two keys take different paths, one through the names, values and data rows and one
    // through the direct answer, and each path has allocations of its own.
    for (const char *key : {"NETDISK", "NETDISK_fmt"}) {
        char out[256];
        int len = -1;
        long failures = testsupport::walk_allocations(
            ccddtest::kCcdSeam, [] {},
            [&] { return ccdd_query_seq(f.db(), key, "dev_name", "nd1", 255, out, &len); },
            [&](const testsupport::AllocPoint &p, int r) {
                // The run in which no allocation fails must succeed, which shows that the earlier
                // failures left the database usable.
                if (!p.failed) {
                    EXPECT_EQ(r, 0) << key;
                    return;
                }
                EXPECT_EQ(r, 19) << key << " " << p;
                EXPECT_STREQ(out, "") << key;
            });
        // Without at least one failed allocation the checks for 19 would never have run.
        EXPECT_GE(failures, 1) << key;
    }
    char *v = nullptr;
    // Makes the next allocation fail, which is the one for the value that ccdmatch hands out. It
    // is switched off with 0 right after the call.
    ccd_alloc_fail_at(1);
    EXPECT_EQ(ccdmatch(f.db(), "NETDISK", &v), 19);
    ccd_alloc_fail_at(0);
    EXPECT_EQ(v, nullptr);
    EXPECT_NE(err.text().find("memory allocation error - valp"), std::string::npos);
}

// The suffix must end the key, so "K_fmtx" does not count. A bare "_fmt" or "_idx" with nothing
// before it is refused, while a bare "_sync" is accepted.
TEST(RowText, KeyIsFmt) {
    static const struct {
        const char *key;
        int result;
    } cases[] = {
        {"_fmt", 0},   {"a_fmt", 1}, {"_idx", 0}, {"a_idx", 1},  {"_sync", 1},
        {"K_sync", 1}, {"K", 0},     {"", 0},     {"K_fmtx", 0}, {"NETDISK", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(key_is_fmt(c.key), c.result) << c.key;
    }
}

// Compares whole rows, key included. An empty column on either side matches, and differing column
// counts give -1. Two empty texts match here, whereas col_wild_exist gives -1 for them.
TEST(RowText, ColExist) {
    static const struct {
        const char *row, *cols;
        int result;
    } cases[] = {
        {"K:a:b", "K:a:b", 1}, {"K:a:b", "K::", 1},  {"K::b", "K:x:b", 1},
        {"K:a:b", "K:a:c", 0}, {"K:a:b", "K:a", -1}, {"", "", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(col_exist(c.row, c.cols), c.result) << c.row << " / " << c.cols;
    }
}

TEST(RowText, SeparateElements) {
    static const struct {
        std::string text;
        int slots;
        int result;
        // Its size is also the expected count. Where there are more lines than slots, "?" stands
        // for a line that is counted but not stored.
        std::vector<std::string> rows;
    } cases[] = {
        {"", 4, 0, {""}},
        {"a\nb", 4, 0, {"a", "b"}},
        {"a\n", 4, 0, {"a", ""}},
        {"a\n\nb", 4, 0, {"a", "", "b"}},
        {"a\nb\nc", 2, 2, {"a", "b", "?"}},
        {std::string(1034, 'x') + "\nb", 4, 2, {std::string(1033, 'x'), "b"}},
    };
    for (const auto &c : cases) {
        std::vector<char> mem(static_cast<size_t>(c.slots) * CCD_ELEM_SIZE, '\0');
        auto rows = reinterpret_cast<char(*)[CCD_ELEM_SIZE]>(mem.data());
        int count = -1;
        // Result 2 reports that something was lost, but the work goes on: "a\nb\nc" with two slots
        // still counts 3, and a line of 1034 characters is cut to 1033 with the next line stored
        // as usual.
        EXPECT_EQ(separate_elements(c.text.c_str(), static_cast<int>(c.text.size()), &count, rows,
                                    c.slots),
                  c.result)
            << c.text;
        EXPECT_EQ(count, static_cast<int>(c.rows.size())) << c.text;
        for (int i = 0; i < count && i < c.slots; i++) {
            EXPECT_EQ(std::string(rows[i]), c.rows[static_cast<size_t>(i)]) << c.text << " " << i;
        }
    }
}

// next_format_key rewrites the key in place, from _fmt to _idx to _sync, then returns 1 and leaves
// the text alone. The buffer must have room for the longer _sync ending.
TEST(RowText, NextFormatKeyAndFields) {
    char key[CCD_KEY_SIZE] = "K_fmt";
    EXPECT_EQ(next_format_key("K", key, 5), 0);
    EXPECT_STREQ(key, "K_idx");
    EXPECT_EQ(next_format_key("K", key, 5), 0);
    EXPECT_STREQ(key, "K_sync");
    EXPECT_EQ(next_format_key("K", key, 5), 1);
    EXPECT_STREQ(key, "K_sync");
    char shortkey[8] = "ab";
    EXPECT_EQ(next_format_key("a", shortkey, 6), 1);  // length beyond the text

    int start = -1, end = -1;
    // The start skips leading white space and the end is the index of the colon, one past the
    // value: 1 and 3 enclose "12". Without a colon the result is 20 and the end is at the
    // terminator; equal indexes mean an empty value.
    EXPECT_EQ(find_nextvalue(" 12:34", &start, &end), 0);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
    EXPECT_EQ(find_nextvalue("12", &start, &end), 20);
    EXPECT_EQ(end, 2);
    EXPECT_EQ(find_nextvalue(":", &start, &end), 0);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
}

}  // namespace
