// vrel as a process: argument handling and the failures of the open, which
// need no daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "cluster_paths.h"
#include "cluster_version.h"
#include "test_support.h"
#include "vrel_fixture.h"

namespace {

using testsupport::TempRoot;
using vreltest::run_vrel;

struct ArgCase {
    std::vector<std::string> args;
    int status;
    const char *out;
    const char *err;
};

// Usage errors (status 2, the reason on standard error) and the two answers
// given alone; nothing is opened or logged for any of them.
TEST(VrelArgs, UsageErrorsAndAnswersDoNothingElse) {
    TempRoot root;
    testsupport::write_file(root.at(CL_DEFAULT_CLUSTERNAME_FILE), "c1\n");
    const std::string usage = "usage: vrel N member... device...\n";
    const std::string version = std::string("vrel ") + CLUSTER_ADMIN_VERSION + "\n";
    const ArgCase cases[] = {
        {{}, 2, "", "vrel: no member count\n"},
        {{"-1", "a", "nd1"}, 2, "", "vrel: the member count is negative\n"},
        {{"-5"}, 2, "", "vrel: the member count is negative\n"},
        {{"--version"}, 0, version.c_str(), ""},
        {{"--help"}, 0, nullptr, ""},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        vreltest::VrelRun v = run_vrel(root.path(), c.args);
        EXPECT_EQ(v.r.exit_code, c.status);
        if (c.out != nullptr)
            EXPECT_EQ(v.r.out, c.out);
        else
            EXPECT_EQ(v.r.out.rfind(usage, 0), 0u) << v.r.out;
        EXPECT_EQ(v.r.err, c.status == 2 ? c.err + usage : std::string(c.err));
        EXPECT_TRUE(v.log.empty());
    }
}

struct OpenCase {
    const char *what;
    const char *name_file;  // nullptr: no file
    const char *text;
    const char *why;  // the reason told on standard error
};

const char kEmptyName[] =
    "the default cluster name file " CL_DEFAULT_CLUSTERNAME_FILE " is empty or holds no name";

// The default cluster name file decides the pair of message 3000 before
// anything else is tried; N of any form is accepted first.
TEST(VrelArgs, OpenFailuresLogMessage3000) {
    const OpenCase cases[] = {
        {"missing file", nullptr, "Subsystem: 10, Internal Error: -1, ndlib_open",
         "the default cluster name file " CL_DEFAULT_CLUSTERNAME_FILE " is missing"},
        {"empty file", "", "Subsystem: 10, Internal Error: 0, ndlib_open", kEmptyName},
        {"no end in 16 bytes", "abcdefghijklmnop", "Subsystem: 10, Internal Error: 0, ndlib_open",
         kEmptyName},
        {"a name with '/'", "../../x\n", "Subsystem: 10, Internal Error: 0, ndlib_open",
         kEmptyName},
        // An empty name goes to the attach, which refuses it before it sends.
        {"empty first line", "\n", "Subsystem: 1, Internal Error: 3, ndlib_open",
         "CCD error 3: non-ASCII or null string argument"},
        {"a byte above 127", "c\xe9\n", "Subsystem: 1, Internal Error: 3, ndlib_open",
         "CCD error 3: non-ASCII or null string argument"},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        if (c.name_file != nullptr)
            testsupport::write_file(root.at(CL_DEFAULT_CLUSTERNAME_FILE), c.name_file);
        for (const char *n : {"0", "x", "99999999999", "3"}) {
            vreltest::VrelRun v = run_vrel(root.path(), {n, "a", "nd1", "nd2"});
            EXPECT_EQ(v.r.exit_code, 1) << v.r.err;
            EXPECT_EQ(v.r.out, "");
            ASSERT_EQ(v.log.size(), 1u) << n;
            EXPECT_EQ(v.log[0].ident, "ID[QUAMcluster.vrel.3000]");
            EXPECT_EQ(v.log[0].facility, LOG_LOCAL0);
            EXPECT_EQ(v.log[0].priority, 3);
            EXPECT_EQ(v.log[0].text, c.text);
            EXPECT_EQ(v.r.err,
                      std::string("vrel: cannot open the netdisk handle: ") + c.why + "\n");
        }
    }
}

TEST(VrelArgs, StandardDescriptorsClosed) {
    TempRoot root;
    vreltest::VrelRun v = run_vrel(root.path(), {"0", "nd1"}, "012");
    EXPECT_EQ(v.r.exit_code, 1);
    ASSERT_EQ(v.log.size(), 1u);
    EXPECT_EQ(v.log[0].text, "Subsystem: 10, Internal Error: -1, ndlib_open");
}

// A FIFO or a directory where the default cluster name file belongs is not
// read (and does not block the command): the pair (10, -1).
TEST(VrelArgs, NameFileThatIsNoFile) {
    TempRoot root;
    std::string path = root.at(CL_DEFAULT_CLUSTERNAME_FILE);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    vreltest::VrelRun v = run_vrel(root.path(), {"0", "nd1"});
    EXPECT_EQ(v.r.exit_code, 1);
    ASSERT_EQ(v.log.size(), 1u);
    EXPECT_EQ(v.log[0].text, "Subsystem: 10, Internal Error: -1, ndlib_open");
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    v = run_vrel(root.path(), {"0", "nd1"});
    ASSERT_EQ(v.log.size(), 1u);
    EXPECT_EQ(v.log[0].text, "Subsystem: 10, Internal Error: -1, ndlib_open");
}

}  // namespace
