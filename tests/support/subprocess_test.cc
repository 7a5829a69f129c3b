// The harness's own child processes: what a test sees of a child is never
// lost to the way the child ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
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

// A daemon started for a test is either ready or gone: one that exits, or
// never says "ready" on a line of its own, is not taken for ready and is not
// left running (nor a reaped pid signalled).
TEST(Spawn, ReadyOrGoneNeverLeftRunning) {
    testsupport::TempRoot root;
    const std::string log = root.path() + "/daemon.log";
    const struct {
        const char *what;
        const char *script;
        bool ready;
    } cases[] = {
        {"says ready", "echo starting; echo ready; exec sleep 30", true},
        {"exits before it is ready", "echo starting; exit 3", false},
        {"never ready", "exec sleep 30", false},
        {"ready only inside a word", "echo already; exec sleep 30", false},
        {"ready with no end of line", "printf ready; exec sleep 30", false},
    };
    for (const auto &c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = testsupport::spawn_ready({"/bin/sh", "-c", c.script}, log, 500);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(pid > 0, c.ready) << c.what << ": " << testsupport::read_file(log);
        EXPECT_LT(took, std::chrono::seconds(5)) << c.what;
        if (pid > 0) {
            EXPECT_EQ(testsupport::stop(pid), -1) << c.what << ": ended by SIGTERM";
        }
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what << ": a child is left";
        EXPECT_EQ(errno, ECHILD) << c.what;
    }
}
