// ccdfile's write commands and recover, run as the real program; and a real
// writer killed at each of its file-system steps in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_lock.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using testsupport::exists;
using testsupport::read_file;
using testsupport::ref_checksum;
using testsupport::run;
using testsupport::RunResult;
using testsupport::write_file;

std::string with_record(const std::string &body, int gennum, const std::string &date,
                        const std::string &restore_members = "4:") {
    return body + "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" +
           std::to_string(body.size()) + ":" + restore_members + ":" +
           std::to_string(ref_checksum(body)) + ":\n";
}

const char kFormatK[] = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n";

struct WriteFixture : ::testing::Test {
    testsupport::TempRoot root;
    std::string file = root.path() + "/ccd.database";
    std::string shadow = file + ".shadow";
    std::string lock = root.at(CL_UPDLOCK_FILE);

    RunResult ccdfile(std::vector<std::string> args, const std::string &input = "") {
        std::vector<std::string> argv = {CCDFILE_PATH, "--root", root.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, input);
    }
    void start(const std::string &body, int gennum = 1) {
        ASSERT_TRUE(write_file(file, with_record(body, gennum, "D0")));
    }
};

struct CommandCase {
    const char *what;
    std::vector<std::string> args;  // FILE stands for the CCD file
    const char *input;
    const char *after;  // body after the command; the record has gennum 5, date D5
};

TEST_F(WriteFixture, EachCommandIsOneUpdate) {
    const std::string base = std::string(kFormatK) + "K:a:1\n\n";
    const CommandCase cases[] = {
        {"format",
         {"format", "FILE", "L", "2", "ccd_nofreeze", "x", "y"},
         "",
         "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:1\n\nL_fmt:x:y\nL_idx:2\nL_sync:ccd_"
         "nofreeze\n\n"},
        {"add",
         {"add", "FILE", "K", "b:2"},
         "",
         "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:b:2\nK:a:1\n\n"},
        {"remove with an empty value",
         {"remove", "FILE", "K", "", "1"},
         "",
         "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n\n"},
        // The line after the _sync row goes with the format, whatever it holds.
        {"rmformat", {"rmformat", "FILE", "K"}, "", "\n"},
        {"restore-key",
         {"restore-key", "FILE", "K"},
         "K:c:3\nK:d:4\n",
         "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:c:3\nK:d:4\n"},
        {"restore", {"restore", "FILE"}, "A:1\n", "A:1\n"},
        {"reconfig",
         {"reconfig", "FILE"},
         "",
         "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:1\n\n"},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.what);
        start(base);
        std::vector<std::string> args = {c.args[0], "--gennum", "5", "--date", "D5"};
        for (size_t i = 1; i < c.args.size(); ++i)
            args.push_back(c.args[i] == "FILE" ? file : c.args[i]);
        RunResult r = ccdfile(args, c.input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(file), with_record(c.after, 5, "D5"));
        EXPECT_FALSE(exists(lock));
    }
}

TEST_F(WriteFixture, OptionDefaultsAndMembers) {
    start(kFormatK, 41);
    // The file's generation plus one, and the engine's date form.
    RunResult r = ccdfile({"add", file, "K", "a:1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string text = read_file(file);
    std::string rec = text.substr(text.find("CCD_CHK:"));
    EXPECT_EQ(rec.substr(8 + 20, 4), ":42:") << rec;
    EXPECT_EQ(rec.find(':', 8), 8u + 20u) << "a 20-character date: " << rec;
    EXPECT_EQ(rec[8 + 13], 'h') << rec;
    // Without a verifying record the generation is 1.
    ASSERT_TRUE(write_file(file, kFormatK));
    r = ccdfile({"restore", "--date", "D", file}, "A:1\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(file), with_record("A:1\n", 1, "D"));
    // Nor without a file, and looking for one is no error to report.
    std::string fresh = root.path() + "/fresh";
    r = ccdfile({"restore", "--date", "D", fresh}, "A:1\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(fresh), with_record("A:1\n", 1, "D"));
    // Members 0 and 2 of 4 configured nodes: restore flag 3.
    r = ccdfile({"add", "--members", "0,2", "--nodes", "4", "--date", "D", file, "K", "v"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(file), with_record("A:1\nK:v\n", 2, "D", "3:0,2"));
    // --nodes defaults to one more than the highest member: all up, flag 4.
    r = ccdfile({"add", "--members", "1,0", "--date", "D", file, "K", "w"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(file), with_record("A:1\nK:v\nK:w\n", 3, "D", "4:0,1"));
}

TEST_F(WriteFixture, UsageErrorsExit2AndTouchNothing) {
    start(kFormatK);
    std::string old = read_file(file);
    const std::vector<std::vector<std::string>> cases = {
        {"format", file, "K", "1", "s"},
        {"remove", file, "K"},
        {"add", file, "K"},
        {"add", file, "K", "a", "b"},
        {"add", "--date", std::string(21, 'd'), file, "K", "a"},
        {"add", "--date", "a:b", file, "K", "a"},
        {"add", "--date", "a\nb", file, "K", "a"},
        {"add", "--date", " a", file, "K", "a"},
        {"add", "--gennum", "x", file, "K", "a"},
        {"add", "--gennum", "2147483648", file, "K", "a"},
        {"add", "--members", "0,,1", file, "K", "a"},
        {"add", "--members", "0,", file, "K", "a"},
        {"add", "--members", "1", "--nodes", "1", file, "K", "a"},
        {"add", "--bogus", "1", file, "K", "a"},
        {"add", "--gennum"},
        {"recover"},
        {"recover", "--gennum", "3", file},  // recover takes no write option
        {"restore", file, "extra"},
        // Texts the request cannot carry: they would be read back as other
        // elements or lines, and another key or value would be changed.
        {"rmformat", file, "K:x"},
        {"restore-key", file, "K:x"},
        {"add", file, "K:x", "a"},
        {"remove", file, "K:x", "a"},
        {"format", file, "K:x", "1", "s", "c"},
        {"format", file, "K", "1:2", "s", "c"},
        {"format", file, "K", "1", "s:t", "c"},
        {"add", file, "K", "a\nb"},
    };
    for (const auto &args : cases) {
        RunResult r = ccdfile(args);
        EXPECT_EQ(r.exit_code, 2) << args[0] << " " << (args.size() > 2 ? args[2] : "");
        EXPECT_NE(r.err.find("usage: ccdfile"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(file), old);
    }
}

TEST_F(WriteFixture, FailuresExit1WithTheResultText) {
    start(kFormatK);
    std::string old = read_file(file);
    RunResult r = ccdfile({"remove", file, "K", "nothing"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ccdfile: " + file + ": error during CCD update (32)\n");
    EXPECT_EQ(read_file(file), old);
    EXPECT_TRUE(exists(lock));  // a failed update leaves the lock
    r = ccdfile({"rmformat", file, "Q"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ccdfile: " + file + ": error during CCD update (32)\n");
    // No file at all.
    r = ccdfile({"reconfig", root.path() + "/none"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no CCD file was found (17)"), std::string::npos) << r.err;
    // The update lock's directory is missing: named, not the CCD file.
    testsupport::remove_tree(root.path() + "/var/opt/QUAMcluster/ccd");
    r = ccdfile({"add", file, "K", "a"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ccdfile: " + root.path() +
                         "/var/opt/QUAMcluster/ccd: the update lock's folder is missing (No such "
                         "file or directory)\n");
    EXPECT_EQ(read_file(file), old);
}

TEST_F(WriteFixture, RecoverPutsTheFileInOrder) {
    std::string good = with_record(kFormatK, 1, "D0");
    struct Case {
        const char *what;
        const char *file;    // nullptr: missing
        const char *shadow;  // nullptr: missing
        bool lock;
        int exit_code;
        bool file_is_good;
        bool lock_after;
    } cases[] = {
        {"file verifies, stale lock", "GOOD", nullptr, true, 0, true, false},
        {"file missing, shadow verifies", nullptr, "GOOD", true, 0, true, false},
        {"half-written file, shadow verifies", "K_fmt:name", "GOOD", true, 0, true, false},
        {"nothing to do", "GOOD", "GOOD", false, 0, true, false},
        {"neither verifies: the lock stays", "K_fmt:name", "bad", true, 1, false, true},
        {"no file and no shadow", nullptr, nullptr, false, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        unlink(shadow.c_str());
        unlink(lock.c_str());
        auto put = [&](const std::string &path, const char *what) {
            if (what != nullptr) {
                ASSERT_TRUE(write_file(path, std::string(what) == "GOOD" ? good : what));
            }
        };
        put(file, c.file);
        put(shadow, c.shadow);
        if (c.lock) {
            ASSERT_TRUE(write_file(lock, ""));
        }
        RunResult r = ccdfile({"recover", file});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        if (c.file_is_good) {
            EXPECT_EQ(read_file(file), good);
            EXPECT_NE(r.out.find(file + ": verifies"), std::string::npos) << r.out;
        }
        EXPECT_EQ(exists(lock), c.lock_after);
        if (c.exit_code == 0 && c.lock) {
            EXPECT_NE(r.out.find("removed stale update lock"), std::string::npos) << r.out;
        }
    }
}

TEST_F(WriteFixture, RecoverLeavesALiveUpdateAlone) {
    ASSERT_TRUE(write_file(file, "half"));
    ASSERT_TRUE(write_file(shadow, with_record(kFormatK, 1, "D0")));
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = ccdfile({"recover", file});
    close(fd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("an update is in progress"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(file), "half");
    EXPECT_TRUE(exists(shadow));
}

bool have_strace() {
    return access("/usr/bin/strace", X_OK) == 0;
}

// Whether a process other than this one has path open.
bool open_elsewhere(const std::string &path) {
    DIR *procs = opendir("/proc");
    if (procs == nullptr)
        return false;
    bool seen = false;
    std::string self = std::to_string(getpid());
    while (dirent *p = readdir(procs)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name)
            continue;
        std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR *d = opendir(fds.c_str());
        if (d == nullptr)
            continue;
        while (dirent *f = readdir(d)) {
            char target[4096];
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
                seen = true;
        }
        closedir(d);
    }
    closedir(procs);
    return seen;
}

// strace with its own arguments, then the traced command. The leak checker
// cannot run under a tracer, so the traced process goes without it.
std::vector<std::string> traced(std::vector<std::string> args,
                                const std::vector<std::string> &cmd) {
    const char *asan = getenv("ASAN_OPTIONS");
    std::string env = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    args.insert(args.begin(), {"/usr/bin/strace", "-E", env});
    args.insert(args.end(), cmd.begin(), cmd.end());
    return args;
}

// recover opens the lock file, and before its flock the update that held it
// finishes and the next one starts under a new lock file. The lock recover
// then gets is on the removed file: it must see that the name has moved on and
// leave the next update alone, not take its half-written file for the remains
// of a crash.
TEST_F(WriteFixture, RecoverRechecksTheLockItTook) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::string v1 = with_record(kFormatK, 1, "D0");
    ccdd_updlock first;
    ASSERT_EQ(ccdd_lock_acquire(&first), CCD_R_SUCCEED);
    ASSERT_TRUE(write_file(file, "K_fmt:na"));  // the first update, copying
    ASSERT_TRUE(write_file(shadow, v1));
    std::string log = root.path() + "/recover.log";
    pid_t pid = testsupport::spawn(traced({"-f", "-o", "/dev/null", "-e", "trace=flock", "-e",
                                           "inject=flock:delay_enter=1500000:when=1"},
                                          {CCDFILE_PATH, "--root", root.path(), "recover", file}),
                                   log);
    ASSERT_GT(pid, 0);
    bool opened = false;
    for (int i = 0; i < 500 && !(opened = open_elsewhere(lock)); ++i)
        usleep(2000);
    ASSERT_TRUE(opened) << "recover never opened the lock";
    // The first update finishes; the next one moves the file aside and copies.
    const std::string v2 = with_record(std::string(kFormatK) + "K:a\n", 2, "D1");
    ASSERT_TRUE(write_file(file, v2));
    ccdd_lock_release(&first, 1);
    ccdd_updlock next;
    ASSERT_EQ(ccdd_lock_acquire(&next), CCD_R_SUCCEED);
    ASSERT_EQ(rename(file.c_str(), shadow.c_str()), 0);
    ASSERT_TRUE(write_file(file, "K_fmt:name:value\nK_i"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string out = read_file(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("an update is in progress"), std::string::npos) << out;
    EXPECT_EQ(read_file(file), "K_fmt:name:value\nK_i");
    EXPECT_EQ(read_file(shadow), v2);
    ccdd_lock_release(&next, 0);
}

// A failed update moves the shadow back while it still holds the lock: an
// update that ran in between would otherwise be committed, then overwritten
// by that move (its row lost although it reported success).
TEST_F(WriteFixture, AFailedUpdateHoldsTheLockUntilTheShadowIsBack) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    start(std::string(kFormatK) + "K:a:1\n\n");
    std::string log = root.path() + "/remove.log";
    // The second rename is the move back of the shadow.
    pid_t pid = testsupport::spawn(
        traced({"-o", "/dev/null", "-e", "trace=rename", "-e",
                "inject=rename:delay_enter=1500000:when=2"},
               {CCDFILE_PATH, "--root", root.path(), "remove", file, "K", "nope", ""}),
        log);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && !exists(shadow); ++i)
        usleep(2000);
    ASSERT_TRUE(exists(shadow)) << "the update never moved the file aside";
    usleep(200000);  // the copy has failed; the move back is being delayed
    RunResult other = ccdfile({"add", file, "K", "b:2"});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read_file(log);
    RunResult v = ccdfile({"verify", file});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    if (other.exit_code == 0)
        EXPECT_NE(read_file(file).find("K:b:2\n"), std::string::npos)
            << "a committed row was lost:\n"
            << read_file(file);
    else
        EXPECT_NE(other.err.find("(4)"), std::string::npos) << other.err;
}

// The new file and its directory reach the disk before the lock goes.
TEST_F(WriteFixture, UpdateSyncsBeforeTheLockIsRemoved) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    start(kFormatK);
    std::string trace = root.path() + "/trace";
    RunResult r = run(traced({"-o", trace, "-e", "trace=fsync,unlink,rename"},
                             {CCDFILE_PATH, "--root", root.path(), "add", file, "K", "a"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string t = read_file(trace);
    size_t first = t.find("fsync(");
    size_t second = t.find("fsync(", first + 1);
    size_t unlock = t.find("unlink(\"" + lock + "\")");
    ASSERT_NE(second, std::string::npos) << t;
    ASSERT_NE(unlock, std::string::npos) << t;
    EXPECT_LT(t.find("rename("), first) << t;
    EXPECT_LT(second, unlock) << t;
}

// A real writer killed on entry to each of its file-system calls in turn;
// recover then leaves exactly the old or the new version, and the next update
// goes through. The writers: an update, which copies the file under the lock;
// a restore, which writes a whole new text; and a reconfiguration, which gives
// the same text a new record, run after an update that left the version
// before it in the shadow: that older version must never come back.
TEST_F(WriteFixture, KilledWriterIsRecoveredAtEveryStep) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::string old_v = with_record(std::string(kFormatK) + "K:a:1\n\n", 1, "D0");
    const std::string older_v = with_record(kFormatK, 1, "D0");
    const struct {
        std::vector<std::string> args;
        const char *input;
        std::string new_v;
        bool shadow_before = false;  // the shadow holds older_v when the writer starts
    } writers[] = {
        {{"add", "--gennum", "2", "--date", "D1", file, "K", "b:2"},
         "",
         with_record(std::string(kFormatK) + "K:b:2\nK:a:1\n\n", 2, "D1")},
        {{"restore", "--gennum", "2", "--date", "D1", file},
         "B:1\n",
         with_record("B:1\n", 2, "D1")},
        {{"reconfig", "--gennum", "2", "--date", "D1", file},
         "",
         with_record(std::string(kFormatK) + "K:a:1\n\n", 2, "D1"),
         true},
    };
    for (const auto &writer : writers) {
        int points = 0, old_seen = 0, new_seen = 0;
        for (const char *sys : {"openat", "flock", "unlink", "rename", "write", "fsync", "close"}) {
            for (int k = 1;; ++k) {
                std::string where = writer.args[0] + " " + sys + " #" + std::to_string(k);
                ASSERT_TRUE(write_file(file, old_v));
                unlink(shadow.c_str());
                if (writer.shadow_before) {
                    ASSERT_TRUE(write_file(shadow, older_v));
                }
                unlink(lock.c_str());
                std::vector<std::string> cmd = {CCDFILE_PATH, "--root", root.path()};
                cmd.insert(cmd.end(), writer.args.begin(), writer.args.end());
                RunResult w = run(
                    traced(
                        {"-o", "/dev/null", "-e", std::string("trace=") + sys, "-e",
                         std::string("inject=") + sys + ":signal=KILL:when=" + std::to_string(k)},
                        cmd),
                    writer.input);
                if (w.exit_code == 0) {  // no k-th call: the writer ran to its end
                    EXPECT_EQ(read_file(file), writer.new_v) << where;
                    break;
                }
                ASSERT_TRUE(w.signal == SIGKILL || w.exit_code == 128 + SIGKILL)
                    << where << " " << w.err;
                ++points;
                RunResult rec = ccdfile({"recover", file});
                EXPECT_EQ(rec.exit_code, 0) << where << rec.out << rec.err;
                std::string now = read_file(file);
                EXPECT_TRUE(now == old_v || now == writer.new_v) << where << ":\n" << now;
                (now == writer.new_v ? new_seen : old_seen)++;
                EXPECT_FALSE(exists(lock)) << where;
                EXPECT_FALSE(exists(file + ".new")) << where;
                RunResult next = ccdfile({"add", file, "K", "c:3"});
                EXPECT_EQ(next.exit_code, 0) << where << next.err;
                ASSERT_LT(k, 200) << where;
            }
        }
        std::printf("crash points of %s walked: %d (old version after recover: %d, new: %d)\n",
                    writer.args[0].c_str(), points, old_seen, new_seen);
        EXPECT_GT(new_seen, 0);
        EXPECT_GT(old_seen, 0);
    }
}

}  // namespace
