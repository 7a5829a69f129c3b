// The harness's own child processes: what a test sees of a child is never
// lost to the way the child ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "test_support.h"

namespace {

// A child that exits without reading its input leaves the harness writing
// into a pipe no one reads: the write fails, and the test process goes on,
// with no SIGPIPE left pending for later.
TEST(Subprocess, AChildThatLeavesItsInputUnreadDoesNotEndTheCaller) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    const std::string input(1 << 20, 'x');  // far more than a pipe holds
    const struct {
        const char *what;
        std::vector<std::string> argv;
        int exit_code;
    } cases[] = {
        {"exits at once", {"/bin/true"}, 0},
        {"reads a little, then fails", {"/bin/sh", "-c", "head -c 10 >/dev/null; exit 3"}, 3},
        {"closes its input and goes on", {"/bin/sh", "-c", "exec 0<&-; sleep 0.2; echo done"}, 0},
    };
    for (const auto &c : cases) {
        for (int round = 0; round < 5; ++round) {
            testsupport::RunResult r = testsupport::run(c.argv, input);
            EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
            EXPECT_EQ(r.signal, 0) << c.what;
        }
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << c.what;
    }
    // What the child read and wrote is still there.
    testsupport::RunResult r = testsupport::run({"/bin/sh", "-c", "head -c 5; exit 0"}, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "xxxxx");
}

}  // namespace
