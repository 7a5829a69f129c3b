// Engine support: allocation and its failure seam, numbered reporting, the
// debug switch, settings, time and the text utilities.
#include <gtest/gtest.h>
#include <netconfig.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ccdd_support.h"
#include "clustm.h"
#include "test_support.h"
#include "tli.h"

using testsupport::StderrCapture;
using testsupport::SyslogCapture;

namespace {

// The text part of the one console line in out ("... ID[id]: (prio) text\n").
std::string console_text(const std::string &out, const std::string &id, const char *prio) {
    // The search text is rebuilt from both the id and the priority name, so a line reported under
    // another number or priority is not found, and the caller's comparison fails.
    std::string head = "ID[" + id + "]: (" + prio + ") ";
    size_t at = out.find(head);
    // A missing or unterminated line gives a marker holding the captured output, so the failed
    // comparison shows what was really printed.
    if (at == std::string::npos || out.empty() || out.back() != '\n')
        return "<no line: " + out + ">";
    // The text runs to the end of the capture, less the final newline. A second console line would
    // therefore end up in the result and break the comparison, which is how the callers also check
    // that just one line came out.
    return out.substr(at + head.size(), out.size() - at - head.size() - 1);
}

}  // namespace

// Each case makes one report, and the same finished text must reach both the system log and the
// console. Some forms put the system's error text after the caller's, while the netdir and netconf
// forms also lead with their own name.
TEST(Report, EveryLocalFormBuildsItsFinishedText) {
    struct Case {
        const char *form;
        void (*call)(void);
        std::string want;
    } cases[] = {
        {"err", [] { ccdd_err(4200, "open %s", "/a"); }, "open /a"},
        {"unix", [] { ccdd_unix_err(4204, ENOSPC, "write %d", 7); },
         std::string("write 7: ") + strerror(ENOSPC) + " (UNIX errno " + std::to_string(ENOSPC) +
             ")"},
        {"svr",
         [] {
             // This form takes no error number as an argument but reads errno, so the value has to
             // be set inside the lambda, directly before the call. The unix form differs: it is
             // handed ENOSPC.
             errno = EAGAIN;
             ccdd_svr_err(4000, "memory allocation error - %s", "x");
         },
         "memory allocation error - x: svr error: " + std::to_string(EAGAIN)},
        {"file",
         [] {
             errno = ENOENT;
             ccdd_file_err(4201, "error stat: %s", "/b");
         },
         "error stat: /b: CCD file: " + std::to_string(ENOENT)},
        {"cdb", [] { ccdd_cdb_err(4300, 7, "cdbopen %s", "c1"); },
         "cdbopen c1: cdb error: unknown error"},
        {"tli",
         [] {
             t_errno = TBADADDR;
             ccdd_tli_err(4300, "t_sndudata %s", "c1");
         },
         std::string("t_sndudata c1: tli error: ") + t_errlist[TBADADDR]},
        // A transport error number outside the table gets the layer's text
        // for unknown numbers, never a read past the table.
        {"tli unknown",
         [] {
             t_errno = 9999;
             ccdd_tli_err(4300, "x");
         },
         std::string("x: tli error: ") + t_strerror(9999)},
        {"netdir", [] { ccdd_netdir_err(4300, "addr %s", "c1"); },
         std::string("netdir error: addr c1: ") + netdir_sperror()},
        {"cm",
         [] {
             *__cm_errno() = 3;
             // The error number 3 set just before has to come out as words, "invalid parameter",
             // and not as digits as in the svr and file forms.
             ccdd_cm_err(4300, "cm_getstate %s", "c1");
         },
         "cm_getstate c1: cm error: invalid parameter"},
        {"nc", [] { ccdd_nc_err(4200, "no %s", "ticlts"); },
         std::string("netconf error: no ticlts: ") + nc_sperror()},
    };
    for (const Case &c : cases) {
        // New captures for each case keep the record count at one; they must exist before the call
        // to see its output.
        SyslogCapture log;
        StderrCapture err;
        c.call();
        auto recs = log.records();
        // This has to be an ASSERT, because the checks below index the first record.
        ASSERT_EQ(recs.size(), 1u) << c.form;
        // The netconf text depends on the RPC library's state; only its
        // leading part is fixed.
        EXPECT_EQ(recs[0].text.compare(0, c.want.size(), c.want), 0)
            << c.form << ": " << recs[0].text;
        EXPECT_EQ(recs[0].priority, LOG_ERR) << c.form;
        EXPECT_EQ(recs[0].facility, LOG_LOCAL0) << c.form;
        // The ident has the shape "ID[...]": three characters are skipped at the front, and the
        // length is four less to drop the closing bracket too.
        std::string id = recs[0].ident.substr(3, recs[0].ident.size() - 4);
        // Comparing with the logged text rather than with the expected one also covers the
        // variable end of the netconf message.
        EXPECT_EQ(console_text(err.text(), id, "error"), recs[0].text) << c.form;
    }
}

// The cases sit on both sides of the edges: 1999 goes to the console only and 2000 is also logged,
// 6999 is still logged and 7000 is not. Zero and negative numbers count as errors but stay out of
// the system log.
TEST(Report, NumberDecidesSystemLogAndPriority) {
    struct Case {
        int number;
        bool logged;
        int prio;
        const char *prio_name;
    } cases[] = {{1500, false, LOG_INFO, "info"},    {1999, false, LOG_INFO, "info"},
                 {2000, true, LOG_NOTICE, "notice"}, {3500, true, LOG_WARNING, "warning"},
                 {6999, true, LOG_ERR, "error"},     {7000, false, LOG_ERR, "error"},
                 {0, false, LOG_ERR, "error"},       {-5, false, LOG_ERR, "error"}};
    for (const Case &c : cases) {
        SyslogCapture log;
        StderrCapture err;
        ccdd_err(c.number, "n=%d", c.number);
        std::string id = "QUAMcluster.ccd.ccdd." + std::to_string(c.number);
        std::string want = "n=" + std::to_string(c.number);
        auto recs = log.records();
        if (c.logged) {
            ASSERT_EQ(recs.size(), 1u) << c.number;
            EXPECT_EQ(recs[0].ident, "ID[" + id + "]") << c.number;
            EXPECT_EQ(recs[0].priority, c.prio) << c.number;
            EXPECT_EQ(recs[0].text, want) << c.number;
        } else {
            EXPECT_TRUE(recs.empty()) << c.number;
        }
        // The console line is expected in every case, logged or not.
        EXPECT_EQ(console_text(err.text(), id, c.prio_name), want) << c.number;
    }
}

TEST(Report, PercentAndLongTextsStayLiteralAndBounded) {
    std::string big(600, 'x');
    struct Case {
        const char *what;
        // A plain function pointer accepts only lambdas without captures, so the long text has to
        // come in as an argument; the percent cases ignore it.
        void (*call)(const char *arg);
        std::string want;
    } cases[] = {
        // A '%' inside an argument must not be taken as a conversion later on.
        {"percent", [](const char *) { ccdd_err(4200, "%s", "50% %s %n %d"); }, "50% %s %n %d"},
        {"percent file form",
         [](const char *) {
             errno = 2;
             ccdd_file_err(4200, "error opening file: %s", "/a%s%n");
         },
         "error opening file: /a%s%n: CCD file: 2"},
        {"caller text cut", [](const char *a) { ccdd_err(4200, "%s", a); }, std::string(255, 'x')},
        // The caller's text fills its buffer: the suffix is cut away.
        {"suffix cut", [](const char *a) { ccdd_unix_err(4204, EIO, "%s", a); },
         std::string(255, 'x')},
        {"suffix partly cut",
         [](const char *a) {
             // The caller's text takes 250 of the 255 characters, leaving room for just the first
             // five of the suffix, ": svr".
             errno = 5;
             ccdd_svr_err(4000, "%.250s", a);
         },
         std::string(250, 'x') + ": svr"},
    };
    for (const Case &c : cases) {
        SyslogCapture log;
        StderrCapture err;
        c.call(big.c_str());
        auto recs = log.records();
        ASSERT_EQ(recs.size(), 1u) << c.what;
        EXPECT_EQ(recs[0].text, c.want) << c.what;
        std::string id = recs[0].ident.substr(3, recs[0].ident.size() - 4);
        EXPECT_EQ(console_text(err.text(), id, "error"), c.want) << c.what;
    }
}

TEST(Report, ErrnoIsKeptAndFormsReadTheCallersValue) {
    SyslogCapture log;
    StderrCapture err;
    // Set once and never again in this test: reporting writes to the log and the console, which
    // can change errno on the way, so each form has to put the caller's value back.
    errno = EACCES;
    ccdd_file_err(4200, "error opening file: %s", "/x");
    EXPECT_EQ(errno, EACCES);
    ccdd_svr_err(4000, "again");
    EXPECT_EQ(errno, EACCES);
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 2u);
    // The second form sees the errno the first one left, unchanged.
    EXPECT_EQ(recs[1].text, "again: svr error: " + std::to_string(EACCES));
}

// The silent part has to come first, since the test never switches debugging off again. The inner
// scope ends the first console capture before the second one starts. Debug lines carry number 0
// and priority "emerg".
TEST(Debug, SilentUntilSwitchedOnThenConsoleOnly) {
    SyslogCapture log;
    {
        StderrCapture err;
        ccdd_debug_msg("before %s", "on");
        EXPECT_EQ(err.text(), "");
    }
    ccdd_debug_on();
    StderrCapture err;
    ccdd_debug_msg("File opened '%s' current size %d", "/f%d", 3);
    EXPECT_EQ(console_text(err.text(), "QUAMcluster.ccd.ccdd.0", "emerg"),
              "File opened '/f%d' current size 3");
    EXPECT_TRUE(log.records().empty());
}

// The returned pointer refers to one shared buffer, so the second call also changes the text seen
// through the first pointer. A caller that needs an id beyond the next call must copy it.
TEST(MsgId, SharedBufferAndBound) {
    char *first = ccdd_msgid(4200);
    EXPECT_STREQ(first, "QUAMcluster.ccd.ccdd.4200");
    char *second = ccdd_msgid(5301);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "QUAMcluster.ccd.ccdd.5301");
    // INT_MIN gives the longest number, eleven characters with its sign, so the id is 21 + 11 = 32
    // characters long.
    EXPECT_STREQ(ccdd_msgid(INT_MIN), "QUAMcluster.ccd.ccdd.-2147483648");
    EXPECT_LE(strlen(ccdd_msgid(INT_MIN)), 63u);
}

TEST(Alloc, FailureReportsTagAndSizeAndSeamCounts) {
    ccd_alloc_init();
    SyslogCapture log;
    StderrCapture err;
    // Arms the seam so that the second allocation from here fails. The failed call and the one of
    // size zero count as well, which makes three calls below.
    ccd_alloc_fail_at(2);
    void *a = ccd_malloc(10, "VAL");
    void *b = ccd_malloc(77, "QUERY_BUF");
    void *c = ccd_malloc(0, "EMPTY");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(ccd_alloc_calls(), 3);
    // Zero disarms the seam and also resets the call counter.
    ccd_alloc_fail_at(0);
    EXPECT_EQ(ccd_alloc_calls(), 0);
    ccd_free(a, "VAL");
    ccd_free(c, "EMPTY");
    ccd_free(nullptr, "NONE");
    auto recs = log.records();
    // One record in all: neither the allocation of size zero nor freeing a null pointer reports
    // anything.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ident, "ID[QUAMcluster.ccd.ccdd.4000]");
    EXPECT_EQ(recs[0].priority, LOG_ERR);
    EXPECT_EQ(recs[0].text, "ccd_malloc error QUERY_BUF: size=77");
    EXPECT_EQ(console_text(err.text(), "QUAMcluster.ccd.ccdd.4000", "error"),
              "ccd_malloc error QUERY_BUF: size=77");
}

TEST(Settings, LastConfigAndTime) {
    // Any nonzero setting is meant to read back as 1, so 7 is used rather than 1.
    set_up_last_config(7);
    EXPECT_EQ(up_last_config(), 1);
    set_up_last_config(0);
    EXPECT_EQ(up_last_config(), 0);

    time_t before = time(nullptr);
    time_t now = ccd_abstime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
    std::string text = ccd_getcurtime();
    // The layout is that of ctime without its newline, as in "Thu Jan  1 00:00:00 1970": 24
    // characters, with a space at index 3 and colons at 13 and 16.
    ASSERT_EQ(text.size(), 24u) << text;
    EXPECT_EQ(text[3], ' ');
    EXPECT_EQ(text[13], ':');
    EXPECT_EQ(text[16], ':');
}

// 31 colons make 32 elements and just fit; 32 colons would make 33, so the result is an error with
// the count held at 32. An element of 1033 characters fits, while one of 1034 is cut and reported,
// yet the "z" after it is still split off.
TEST(ExtractElement, SplitsAtColonsWithinSlots) {
    struct Case {
        std::string text;
        int length;  // -1: the whole text
        int result;
        int count;
        std::vector<std::string> first;  // leading elements to check
    } cases[] = {
        {"", 0, 0, 0, {""}},
        {":", -1, 0, 2, {"", ""}},
        {"a:b", 1, 0, 1, {"a"}},
        {"a::b", -1, 0, 3, {"a", "", "b"}},
        {" x :y ", -1, 0, 2, {" x ", "y "}},
        // The length stops at a terminator inside the text.
        {std::string("ab\0:c", 5), 5, 0, 1, {"ab"}},
        {std::string(31, ':'), -1, 0, 32, {"", ""}},
        {std::string(32, ':') + "tail", -1, CCD_R_STRTOOLONG, 32, {"", ""}},
        {std::string(1033, 'e') + ":z", -1, 0, 2, {std::string(1033, 'e'), "z"}},
        {std::string(1034, 'e') + ":z", -1, CCD_R_STRTOOLONG, 2, {std::string(1033, 'e'), "z"}},
        {std::string(5000, 'e'), -1, CCD_R_STRTOOLONG, 1, {std::string(1033, 'e')}},
    };
    for (const Case &c : cases) {
        // One slot more than promised, filled with a marker, proves no write
        // goes past the caller's 32 slots.
        std::vector<char> mem((CCD_MAX_COLS + 1) * CCD_ELEM_SIZE, '#');
        // The vector is one flat block viewed as rows of CCD_ELEM_SIZE characters, so row
        // CCD_MAX_COLS is the extra marker slot.
        auto *elems = reinterpret_cast<char(*)[CCD_ELEM_SIZE]>(mem.data());
        // Starting at -1 proves that the count is written even for empty text, where 0 is
        // expected. The marker fill does the same for the terminator of the first slot.
        int count = -1;
        // The string's own size is used because strlen would stop at an embedded NUL.
        int len = c.length < 0 ? static_cast<int>(c.text.size()) : c.length;
        std::string label = c.text.substr(0, 40) + " len " + std::to_string(len);
        EXPECT_EQ(extract_element(c.text.data(), len, &count, elems), c.result) << label;
        EXPECT_EQ(count, c.count) << label;
        for (size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(elems[i], c.first[i]) << label << " element " << i;
        for (int i = 0; i < CCD_ELEM_SIZE; ++i)
            ASSERT_EQ(elems[CCD_MAX_COLS][i], '#') << label;
    }
}

// A key ends at the first colon or white space, or at the end of the text, so a leading separator
// gives length 0.
TEST(TextUtil, KeyLengthAndTrailingWhiteSpace) {
    struct {
        const char *text;
        int keylen;
    } keys[] = {{" key", 0}, {":x", 0},   {"key:v", 3}, {"key v", 3}, {"key", 3},
                {"k\tv", 1}, {"k\rv", 1}, {"k\vv", 1},  {"k\fv", 1},  {"", 0}};
    for (auto k : keys)
        EXPECT_EQ(getkeylen(k.text), k.keylen) << k.text;
    // Colons and blanks do not end a value, unlike a key.
    EXPECT_EQ(getvallen("a:b c"), 5);

    struct {
        const char *in, *out;
    } ws[] = {{"a b \t\n", "a b"}, {"   ", ""}, {"", ""}, {"x\r\v\f", "x"}, {" x", " x"}};
    for (auto w : ws) {
        // The trimming works in place, so it needs a writable copy of the literal. The string's
        // own size stays as it was, hence the comparison through c_str.
        std::string s = w.in;
        trailingws(s.data());
        EXPECT_STREQ(s.c_str(), w.out) << w.in;
    }
}

// The first append to a null buffer allocates exactly 3 + 1 = 4 bytes. Adding "d" needs 5, so the
// size doubles to 8.
TEST(SafeStrcat, GrowsByDoublingAndKeepsTextOnFailure) {
    char *buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(safe_strcat(&buf, "abc", &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(buf, "abc");
    ASSERT_EQ(safe_strcat(&buf, "d", &size), 0);
    EXPECT_EQ(size, 8u);
    ASSERT_EQ(safe_strcat(&buf, "efg", &size), 0);  // need 7 < 8: in place
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(buf, "abcdefg");

    SyslogCapture log;
    StderrCapture err;
    std::string more(100, 'm');
    // Only the next allocation fails. The old buffer, its text and its size must all survive,
    // because the caller still owns the buffer and appends to it again below.
    ccd_alloc_fail_at(1);
    char *old = buf;
    EXPECT_EQ(safe_strcat(&buf, more.c_str(), &size), CCD_R_MALLOC);
    ccd_alloc_fail_at(0);
    EXPECT_EQ(buf, old);
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(buf, "abcdefg");
    ASSERT_EQ(log.records().size(), 1u);
    // 7 + 100 characters and the terminator need 108 bytes, so the size doubles from 8 through 16,
    // 32 and 64 to 128.
    EXPECT_EQ(log.records()[0].text, "ccd_malloc error SRTCAT: size=128");

    // The same append succeeds once the seam is disarmed, which shows that the failure left the
    // buffer and size usable.
    ASSERT_EQ(safe_strcat(&buf, more.c_str(), &size), 0);
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(std::string(buf), "abcdefg" + more);
    ccd_free(buf, "SRTCAT");
}
