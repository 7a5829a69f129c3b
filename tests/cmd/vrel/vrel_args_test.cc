// vrel as a process: argument handling and the failures of the open, which
// need no daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "cluster_paths.h"
#include "test_support.h"
#include "vrel_fixture.h"

namespace {

using testsupport::TempRoot;
using vreltest::run_vrel;

TEST(VrelArgs, UsageErrorsDoNothingElse) {
    TempRoot root;
    testsupport::write_file(root.at(CL_DEFAULT_CLUSTERNAME_FILE), "c1\n");
    const std::vector<std::vector<std::string>> cases = {{}, {"-1", "a", "nd1"}, {"-5"}};
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        vreltest::VrelRun v = run_vrel(root.path(), args);
        EXPECT_EQ(v.r.exit_code, 1);
        EXPECT_EQ(v.r.out, "");
        EXPECT_EQ(v.r.err, "usage: vrel N member... device...\n");
        EXPECT_TRUE(v.log.empty());
    }
}

struct OpenCase {
    const char *what;
    const char *name_file;  // nullptr: no file
    const char *text;
};

// The default cluster name file decides the pair of message 3000 before
// anything else is tried; N of any form is accepted first.
TEST(VrelArgs, OpenFailuresLogMessage3000) {
    const OpenCase cases[] = {
        {"missing file", nullptr, "Subsystem: 10, Internal Error: -1, ndlib_open"},
        {"empty file", "", "Subsystem: 10, Internal Error: 0, ndlib_open"},
        {"no end in 16 bytes", "abcdefghijklmnop", "Subsystem: 10, Internal Error: 0, ndlib_open"},
        {"a name with '/'", "../../x\n", "Subsystem: 10, Internal Error: 0, ndlib_open"},
        // An empty name goes to the attach, which refuses it before it sends.
        {"empty first line", "\n", "Subsystem: 1, Internal Error: 3, ndlib_open"},
        {"a byte above 127", "c\xe9\n", "Subsystem: 1, Internal Error: 3, ndlib_open"},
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
