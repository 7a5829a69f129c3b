// Message log writer: system-log and console forms, identifiers, errno.
#include "errorlog.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <syslog.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>

#include "cl_message.h"
#include "cluster_paths.h"
#include "test_support.h"

using testsupport::StderrCapture;
using testsupport::SyslogCapture;

namespace {
// Every test in the process shares this flag, so a test that sets it must clear it again, or later
// console lines would carry the fallback host text.
bool uname_fails = false;  // makes the host-name query below fail
}  // namespace

// The host-name query, failing on request.
extern "C" int uname(struct utsname *u) {
    if (uname_fails) {
        errno = EFAULT;
        return -1;
    }
    using Fn = int (*)(struct utsname *);
    // RTLD_NEXT finds the definition after this one in the search order, so the call reaches the C
    // library instead of recursing. The lookup runs once, on the first call that is not told to
    // fail.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "uname"));
    return real(u);
}

TEST(LogError, OpensSendsAndClosesAroundEachMessage) {
    SyslogCapture cap;
    log_error(3, "QUAMcluster.vrel.3000", "device %s: %d%% used %s", "nd1", 50, "%d%s");
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ident, "ID[QUAMcluster.vrel.3000]");
    EXPECT_EQ(recs[0].option, 0);
    EXPECT_EQ(recs[0].facility, LOG_LOCAL0);
    // The facility is recorded apart from the priority, which stays the bare 3 that the caller
    // gave.
    EXPECT_EQ(recs[0].priority, 3);
    EXPECT_TRUE(recs[0].open);
    // A '%' in the finished text reaches the log literally.
    EXPECT_EQ(recs[0].text, "device nd1: 50% used %d%s");
    EXPECT_EQ(cap.opens(), 1);
    EXPECT_EQ(cap.closes(), 1);
}

TEST(LogError, PriorityOutOfRangePassesUnchangedAndLongTextIsCut) {
    SyslogCapture cap;
    std::string big(5000, 'x');
    // Priority 9 lies beyond LOG_DEBUG (7) and is neither clamped nor refused. Of the 5000
    // characters 1023 arrive, as many as 1024 bytes hold with a terminator.
    log_error(9, "id", "%s", big.c_str());
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].priority, 9);
    EXPECT_EQ(recs[0].text, std::string(1023, 'x'));
}

TEST(LogError, IdentityIsBoundedForLongIdentifiers) {
    SyslogCapture cap;
    std::string id(300, 'i');
    log_error(3, id.c_str(), "t");
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    // The three characters of "ID[" and 96 of the identifier make 99. The cut falls on the
    // finished form, so the closing bracket is lost too.
    EXPECT_EQ(recs[0].ident, "ID[" + std::string(96, 'i'));
}

TEST(ShowError, ConsoleLineForm) {
    struct Case {
        int prio;
        const char *name;
    } cases[] = {{0, "emerg"},         {1, "alert"},         {2, "crit"},          {3, "error"},
                 {4, "warning"},       {5, "notice"},        {6, "info"},          {7, "debug"},
                 {8, "unknown error"}, {9, "unknown error"}, {-1, "unknown error"}};
    char host[256];
    // The expected host comes from the same query that the console line depends on, so the test
    // holds on any machine.
    ASSERT_EQ(cl_sysinfo_hostname(host, sizeof host), 0);
    for (const Case &c : cases) {
        StderrCapture cap;
        show_error(c.prio, "QUAMcluster.ccd.ccdd.4200", "open %s failed %s", "/x", "%s");
        std::string line = cap.text();
        // The day must have two digits, so the first of a month is "01". The last group has to end
        // at the newline, which ties each message to exactly one line.
        std::regex re(
            "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*) ID\\[(.*)\\]: \\((.*)\\) "
            "(.*)\n$");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << c.prio << ": " << line;
        EXPECT_EQ(m[1], host);
        EXPECT_EQ(m[2], "QUAMcluster.ccd.ccdd.4200");
        EXPECT_EQ(m[3], c.name) << c.prio;
        EXPECT_EQ(m[4], "open /x failed %s");
    }
}

TEST(ShowError, HostNameThatCannotBeHad) {
    char host[256] = "unset";
    uname_fails = true;
    EXPECT_EQ(cl_sysinfo_hostname(host, sizeof host), -1);
    std::string line;
    {
        StderrCapture cap;
        // The failing host query sets EFAULT inside the call. A different number here shows that
        // show_error puts the caller's errno back rather than merely not touching it.
        errno = 5;
        show_error(4, "QUAMcluster.ccd.ccdd.3001", "x");
        EXPECT_EQ(errno, 5);
        line = cap.text();
    }
    // Nothing above can leave the test early, since EXPECT checks carry on after a failure, so
    // this reset is always reached.
    uname_fails = false;
    EXPECT_NE(line.find(" (sysinfo_error) ID[QUAMcluster.ccd.ccdd.3001]: (warning) x\n"),
              std::string::npos)
        << line;
}

TEST(Errno, KeptByBothWriters) {
    SyslogCapture scap;
    {
        StderrCapture cap;
        errno = 1234;
        show_error(3, "id", "x");
        EXPECT_EQ(errno, 1234);
    }
    errno = 4321;
    log_error(3, "id", "x");
    EXPECT_EQ(errno, 4321);
    // Writing to a closed standard error stream fails inside; errno still kept.
    StderrCapture cap;
    int saved = dup(2);
    close(2);
    // Set after dup and close, because either of them could change errno. Descriptor 2 is put back
    // afterwards so that later output has a stream again.
    errno = 77;
    show_error(3, "id", "x");
    EXPECT_EQ(errno, 77);
    dup2(saved, 2);
    close(saved);
}

TEST(MsgId, PrefixAndNumberBounded) {
    char buf[MSGID_LEN];
    EXPECT_STREQ(make_msgid(buf, VREL_MSGID_PREFIX, "3000"), "QUAMcluster.vrel.3000");
    EXPECT_STREQ(make_msgid_num(buf, CCDLIB_MSGID_PREFIX, -12), "QUAMcluster.ccd.ccdlib.-12");
    std::string prefix = VREL_MSGID_PREFIX;
    // This number fills the identifier to exactly 63 characters. Two more digits give the same
    // result, and a prefix of 100 characters leaves no room for the number at all.
    std::string exact(63 - prefix.size(), '7');
    EXPECT_EQ(std::string(make_msgid(buf, VREL_MSGID_PREFIX, exact.c_str())), prefix + exact);
    std::string longer = exact + "89";
    EXPECT_EQ(std::string(make_msgid(buf, VREL_MSGID_PREFIX, longer.c_str())), prefix + exact);
    std::string huge_prefix(100, 'p');
    EXPECT_EQ(std::string(make_msgid(buf, huge_prefix.c_str(), "1")), std::string(63, 'p'));
}

// The shared mechanics of a numbered form: the caller's text formatted first and
// cut, its frame cut, errno as the caller left it throughout and afterwards.
static void form(std::string *text, std::string *done, int *seen, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static void form(std::string *text, std::string *done, int *seen, const char *fmt, ...) {
    // Has to come before errno is overwritten: this step formats the caller's arguments and takes
    // the errno that saved_errno() and the frame report later.
    CL_MESSAGE_TEXT(m, fmt);
    errno = EIO;  // what the reason of a form might leave
    *text = m.text();
    *done = m.frame("%s: why %d", m.text(), m.saved_errno());
    *seen = m.saved_errno();
}

TEST(MessageText, FormatsCutsAndKeepsErrno) {
    std::string text, done;
    int seen = 0;
    errno = ENOENT;
    form(&text, &done, &seen, "%s %d", "a", 7);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(text, "a 7");
    // The frame sees ENOENT and not the EIO set inside form, so a reason can be worked out between
    // the two steps without spoiling the number.
    EXPECT_EQ(done, "a 7: why " + std::to_string(ENOENT));
    EXPECT_EQ(seen, ENOENT);

    std::string long_text(300, 'x');
    // errno is not set again before this call, so the last check covers both calls. The text alone
    // fills the 255 characters, which leaves nothing of ": why" in the frame.
    form(&text, &done, &seen, "%s", long_text.c_str());
    EXPECT_EQ(text, std::string(255, 'x'));
    EXPECT_EQ(done, std::string(255, 'x'));  // the frame is cut as well
    EXPECT_EQ(errno, ENOENT);
}

// A string literal cannot be a template argument, but an array with static storage can.
constexpr char kTestPrefix[] = "QUAMcluster.test.";

TEST(MessageText, IdentifierBufferPerThread) {
    char *mine = cl::thread_msgid<kTestPrefix>(1);
    std::string other_text;
    char *other = nullptr;
    std::thread t([&] {
        other = cl::thread_msgid<kTestPrefix>(2);
        // The text is copied while the thread still runs, because its buffer may end with it.
        // After the join only the address is compared.
        other_text = other;
    });
    t.join();
    EXPECT_NE(mine, other);
    EXPECT_STREQ(mine, "QUAMcluster.test.1");  // untouched by the other thread
    EXPECT_EQ(other_text, "QUAMcluster.test.2");
    EXPECT_EQ(cl::thread_msgid<kTestPrefix>(3), mine);  // the next call reuses it
    EXPECT_STREQ(mine, "QUAMcluster.test.3");
}

TEST(LogPrio, NumberRanges) {
    // Numbers in the 1000s give 6, in the 2000s 5 and in the 3000s 4. The cases outside these
    // ranges, zero and negative numbers among them, give 3.
    struct {
        int number, prio;
    } cases[] = {{999, 3},  {1000, 6}, {1999, 6}, {2000, 5}, {2999, 5}, {3000, 4},
                 {3999, 4}, {4000, 3}, {0, 3},    {-5, 3},   {7000, 3}};
    for (auto c : cases)
        EXPECT_EQ(log_prio(c.number), c.prio) << c.number;
}

TEST(Paths, RootPrefixAndBounds) {
    ASSERT_EQ(cl_set_root("/tmp/r"), 0);
    char buf[CL_PATH_MAX];
    ASSERT_EQ(cl_path(buf, sizeof buf, CL_UPDLOCK_FILE), 0);
    EXPECT_STREQ(buf, "/tmp/r/var/opt/QUAMcluster/ccd/updlock");
    ASSERT_EQ(cl_path_fmt(buf, sizeof buf, CL_CDB_FILE_FMT, "c1"), 0);
    EXPECT_STREQ(buf, "/tmp/r/etc/opt/QUAMcluster/conf/c1.cdb");
    std::string name(2000, 'n');
    EXPECT_EQ(cl_path_fmt(buf, sizeof buf, CL_CDB_FILE_FMT, name.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A path that does not fit leaves an empty string, so a caller that misses the -1 cannot open
    // a cut name.
    EXPECT_STREQ(buf, "");
    char small[8];
    EXPECT_EQ(cl_path(small, sizeof small, CL_UPDLOCK_FILE), -1);
    EXPECT_EQ(cl_set_root(std::string(CL_PATH_MAX, 'r').c_str()), -1);
    // The root is shared by the whole process. Null brings back the built-in prefix, so that later
    // tests do not inherit /tmp/r.
    cl_set_root(nullptr);
    EXPECT_STREQ(cl_root(), CLUSTER_ROOT_PREFIX);
}
