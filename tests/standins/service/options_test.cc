// The stand-ins' command-line conventions, one table for the three: --help
// and --version on standard output with status 0, usage errors on standard
// error with their reason and status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ccdd_standin.h"
#include "clustd_standin.h"
#include "cluster_version.h"
#include "test_support.h"

namespace {

TEST(StandinOptions, HelpVersionAndUsageErrors) {
    const std::pair<std::string, std::string> programs[] = {
        {"ccdd", testsupport::CcddStandin::program()},
        {"ndsd", NDSD_PATH},
        {"clustd", testsupport::ClustdStandin::program()},
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;  // what standard output begins with; null: empty
        const char *err;  // what standard error holds; null: empty
    } cases[] = {
        {{"--help"}, 0, "usage: ", nullptr},
        {{"-h"}, 0, "usage: ", nullptr},
        {{"--version"}, 0, "PROG " CLUSTER_ADMIN_VERSION "\n", nullptr},
        {{"--bogus"}, 2, nullptr, "unknown option --bogus"},
        {{"-x"}, 2, nullptr, "unknown option -x"},
        {{"--root"}, 2, nullptr, "option --root needs a value"},
        {{"--root", "/", "stray"}, 2, nullptr, "unexpected argument 'stray'"},
        {{"--record=" + std::string(5000, 'r'), "--bogus"}, 2, nullptr, "unknown option"},
    };
    for (const auto &[name, path] : programs) {
        for (const Case &c : cases) {
            std::vector<std::string> argv = {path};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            testsupport::RunResult r = testsupport::run(argv, "", 10);
            std::string what = name + " " + c.args[0];
            EXPECT_EQ(r.exit_code, c.status) << what << ": " << r.err;
            if (c.out == nullptr) {
                EXPECT_EQ(r.out, "") << what;
            } else {
                std::string want = c.out;
                if (want.rfind("PROG ", 0) == 0)
                    want = name + want.substr(4);
                EXPECT_EQ(r.out.substr(0, want.size()), want) << what;
            }
            if (c.err == nullptr) {
                EXPECT_EQ(r.err, "") << what;
            } else {
                EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
                EXPECT_NE(r.err.find("usage: " + name), std::string::npos) << what << ": " << r.err;
            }
        }
    }
}

// A script that names itself (through a second one) is refused with its
// reason, not followed until the stack runs out.
TEST(StandinOptions, ScriptsThatNameEachOtherAreRefused) {
    testsupport::TempRoot root;
    std::string a = root.path() + "/a", b = root.path() + "/b";
    ASSERT_TRUE(testsupport::write_file(a, "script " + b + "\n"));
    ASSERT_TRUE(testsupport::write_file(b, "# the other way round\nscript " + a + "\n"));
    const std::vector<std::string> commands[] = {
        {NDSD_PATH, "--script", a},
        {testsupport::ClustdStandin::program(), "--cluster", "c1", "--script", a},
    };
    for (const std::vector<std::string> &argv : commands) {
        testsupport::RunResult r = testsupport::run(argv, "", 10);
        EXPECT_EQ(r.signal, 0) << argv[0];
        EXPECT_EQ(r.exit_code, 2) << argv[0] << ": " << r.err;
        EXPECT_NE(r.err.find("scripts nested deeper than"), std::string::npos) << r.err;
    }
}

}  // namespace
