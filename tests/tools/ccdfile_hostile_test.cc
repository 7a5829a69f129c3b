// ccdfile run the way an outsider may run it: with standard descriptors
// closed, with FIFOs and links where its files are expected, on files of other
// owners, beside a live update and after a writer that died. Whatever it
// meets, it ends with a clear result and leaves the CCD file whole, and never
// loses a version that was committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccd_reference.h"
#include "cluster_paths.h"
#include "test_support.h"

using testsupport::exists;
using testsupport::read_file;
using testsupport::ref_checksum;
using testsupport::RunResult;
using testsupport::write_file;

namespace {

std::string with_record(const std::string &body, int gennum, const std::string &date = "D0") {
    return body + "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" +
           std::to_string(body.size()) + ":4::" + std::to_string(ref_checksum(body)) + ":\n";
}

const char kFormatK[] = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n";

// The file holds exactly want; on a difference only the sizes are shown.
::testing::AssertionResult holds(const std::string &path, const std::string &want) {
    std::string have = read_file(path);
    if (have == want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path << " holds " << have.size() << " bytes, not the " << want.size() << " expected"
           << (have.size() < 200 ? ": " + have : "");
}

struct Hostile : ::testing::Test {
    testsupport::TempRoot root;
    std::string file = root.path() + "/ccd.database";
    std::string shadow = file + ".shadow";
    std::string lock = root.at(CL_UPDLOCK_FILE);

    std::vector<std::string> argv(const std::vector<std::string> &args) {
        std::vector<std::string> v = {CCDFILE_PATH, "--root", root.path()};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    RunResult ccdfile(const std::vector<std::string> &args, const std::string &input = "") {
        return testsupport::run(argv(args), input);
    }
    // ccdfile started with descriptor fd closed, as a daemon or a cron job
    // may start it.
    RunResult ccdfile_without(int fd, const std::vector<std::string> &args) {
        std::vector<std::string> v = {"/bin/sh", "-c", "exec \"$@\" " + std::to_string(fd) + ">&-",
                                      "sh"};
        std::vector<std::string> a = argv(args);
        v.insert(v.end(), a.begin(), a.end());
        return testsupport::run(v);
    }
};

// A file opened on a closed standard descriptor would take in the program's
// answer or its messages. Each of 0, 1, 2 closed in turn, for reads whose
// answer fills the output buffer or ends in a message, and for an update.
TEST_F(Hostile, ClosedStandardDescriptorsNeverReachTheFile) {
    std::string body = kFormatK;
    for (int i = 0; i < 40; ++i)
        body += "K:" + std::to_string(i) + ":" + std::string(300, 'v') + "\n";
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        std::string v1 = with_record(body, 1);
        ASSERT_TRUE(write_file(file, v1));
        RunResult r = ccdfile_without(fd, {"query", file, "K"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(holds(file, v1));
        r = ccdfile_without(fd, {"query", file, "NOKEY"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_TRUE(holds(file, v1));
        r = ccdfile_without(fd, {"verify", file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(holds(file, v1));

        r = ccdfile_without(fd, {"add", "--gennum", "2", "--date", "D1", file, "K", "new"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string v2 =
            with_record(std::string(kFormatK) + "K:new\n" + body.substr(strlen(kFormatK)), 2, "D1");
        EXPECT_TRUE(holds(file, v2));
        ASSERT_TRUE(write_file(lock, ""));
        r = ccdfile_without(fd, {"recover", file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(holds(file, v2));
        EXPECT_FALSE(exists(lock));
        EXPECT_EQ(ccdfile({"verify", file}).exit_code, 0);
    }
}

bool is_fifo(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A FIFO where a file is expected: a blocking open would wait for a writer
// forever. Each command ends at once with a clear result and leaves the FIFO
// and the files as they were.
TEST_F(Hostile, FifosWhereFilesAreExpectedHangNothing) {
    const std::string v1 = with_record(kFormatK, 1);
    const std::string out = root.path() + "/ckpt";
    const std::string nxio = ": cannot access file (13): No such device or address\n";
    struct Case {
        const char *what;
        std::string fifo;
        std::vector<std::string> args;
        int exit_code;
        std::string err_end;  // how the standard error stream ends
    } cases[] = {
        {"verify", file, {"verify", file}, 1, file + nxio},
        {"checksum", file, {"checksum", file}, 1, file + nxio},
        {"query", file, {"query", file, "K"}, 2, file + nxio},
        {"checkpoint of it", file, {"checkpoint", file, out}, 1, file + nxio},
        {"add", file, {"add", file, "K", "a"}, 1, file + nxio},
        {"reconfig", file, {"reconfig", file}, 1, file + nxio},
        {"recover", file, {"recover", file}, 1, ""},
        {"checkpoint into it", out, {"checkpoint", file, out}, 1, out + nxio},
        {"recover from it", shadow, {"recover", file}, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        unlink(shadow.c_str());
        unlink(out.c_str());
        unlink(lock.c_str());
        if (c.fifo != file) {
            ASSERT_TRUE(write_file(file, c.fifo == shadow ? "half" : v1));
        }
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0);
        RunResult r = testsupport::run(argv(c.args), "", 10);
        EXPECT_EQ(r.signal, 0) << "killed: it waited on the FIFO";
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (!c.err_end.empty()) {
            ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end);
        }
        EXPECT_TRUE(is_fifo(c.fifo));
        if (c.fifo != file) {
            EXPECT_TRUE(holds(file, c.fifo == shadow ? "half" : v1));
        }
    }
    // An update over a FIFO left at the shadow's name: the old shadow goes,
    // as any old shadow does.
    ASSERT_TRUE(write_file(file, v1));
    unlink(shadow.c_str());
    ASSERT_EQ(mkfifo(shadow.c_str(), 0600), 0);
    RunResult r =
        testsupport::run(argv({"add", "--gennum", "2", "--date", "D1", file, "K", "a"}), "", 10);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(holds(file, with_record(std::string(kFormatK) + "K:a\n", 2, "D1")));
    EXPECT_TRUE(holds(shadow, v1));
}

// An output named by the caller is never written through a link, and never
// replaces a file that is not the caller's own.
TEST_F(Hostile, CheckpointNeverWritesThroughALink) {
    const std::string v1 = with_record(std::string(kFormatK) + "K:a\n", 1);
    ASSERT_TRUE(write_file(file, v1));
    const std::string out = root.path() + "/ckpt";
    const std::string victim = root.path() + "/victim";
    struct Case {
        const char *what;
        void (*plant)(const std::string &out, const std::string &victim);
        std::string reason;
        bool needs_root = false;  // to give a file to another user
    } cases[] = {
        {"symbolic link",
         [](const std::string &o, const std::string &v) {
             ASSERT_EQ(symlink(v.c_str(), o.c_str()), 0);
         },
         "Too many levels of symbolic links"},
        {"hard link",
         [](const std::string &o, const std::string &v) {
             ASSERT_EQ(link(v.c_str(), o.c_str()), 0);
         },
         "Too many links"},
        {"another user's file",
         [](const std::string &o, const std::string &) {
             ASSERT_TRUE(write_file(o, "theirs"));
             ASSERT_EQ(chown(o.c_str(), 65534, 65534), 0);
         },
         "Operation not permitted", true},
    };
    std::string not_run;
    for (const Case &c : cases) {
        if (c.needs_root && geteuid() != 0) {
            not_run += std::string(not_run.empty() ? "" : ", ") + c.what;
            continue;
        }
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        ASSERT_TRUE(write_file(victim, "precious"));
        c.plant(out, victim);
        std::string before = read_file(out);
        RunResult r = ccdfile({"checkpoint", file, out});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(out + ": cannot access file (13): " + c.reason), std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_EQ(read_file(out), before);
    }
    // The caller's own earlier checkpoint is replaced; a new one is made.
    unlink(out.c_str());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(write_file(out, round == 0 ? "an older, longer checkpoint\n" : ""));
        if (round == 1)
            unlink(out.c_str());
        RunResult r = ccdfile({"checkpoint", file, out});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(out), std::string(kFormatK) + "K:a\n");
    }
    if (!not_run.empty())
        GTEST_SKIP() << "needs root to give a file to another user: not run: " << not_run;
}

// A file this user may not read, or may read but not write: static access
// (query, checkpoint) and a reconfiguration say why, not that there is none.
TEST_F(Hostile, FilesThatCannotBeUsedGive13WithTheReason) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run ccdfile as another user on files of others";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed";
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    const std::string v1 = with_record(std::string(kFormatK) + "K:a\n", 1);
    const std::string out = root.path() + "/ckpt";
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
        std::vector<std::string> args;
        int exit_code;
        bool lock_blamed = false;  // the update lock cannot be made first
    } cases[] = {
        {"unreadable: query", 0600, 0, {"query", file, "K"}, 2},
        {"unreadable: checkpoint", 0600, 0, {"checkpoint", file, out}, 1},
        {"unreadable: reconfig", 0600, 0, {"reconfig", file}, 1, true},
        {"unreadable: verify", 0600, 0, {"verify", file}, 1},
        {"read-only: query", 0444, 65534, {"query", file, "K"}, 2},
        {"read-only: checkpoint", 0444, 65534, {"checkpoint", file, out}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(file, v1));
        ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        std::vector<std::string> v = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups"};
        std::vector<std::string> a = argv(c.args);
        v.insert(v.end(), a.begin(), a.end());
        RunResult r = testsupport::run(v);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        std::string blamed = c.lock_blamed ? root.path() + CL_UPDLOCK_FILE : file;
        EXPECT_EQ(r.err, "ccdfile: " + blamed + ": cannot access file (13): Permission denied\n");
        EXPECT_TRUE(holds(file, v1));
    }
}

// The update lock held as a live update holds it, until destroyed.
struct LiveUpdate {
    int fd;
    explicit LiveUpdate(const std::string &lock) {
        fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
    }
    ~LiveUpdate() { close(fd); }
};

// Every rewrite takes the update lock: beside a live update a reconfiguration
// and a restore are turned away with 4 like an update, and touch nothing.
TEST_F(Hostile, ALiveUpdateTurnsEveryRewriteAway) {
    const std::string v1 = with_record(std::string(kFormatK) + "K:a\n", 1);
    const std::string older = with_record(kFormatK, 0);
    const std::vector<std::vector<std::string>> rewrites = {
        {"reconfig", "--gennum", "9", file},
        {"restore", "--gennum", "9", file},
        {"add", "--gennum", "9", file, "K", "b"},
    };
    for (const auto &args : rewrites) {
        SCOPED_TRACE(args[0]);
        ASSERT_TRUE(write_file(file, v1));
        ASSERT_TRUE(write_file(shadow, older));
        LiveUpdate live(lock);
        RunResult r = ccdfile(args, "R:1\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("(4)"), std::string::npos) << r.err;
        EXPECT_TRUE(holds(file, v1));
        EXPECT_TRUE(holds(shadow, older));
        EXPECT_FALSE(exists(file + ".new"));
    }
}

// A writer died and left the lock, with the last committed version V1 in the
// shadow and the file missing or half-written. The next rewrite, run before
// any recovery, starts from V1: it neither removes the shadow that holds it
// nor builds on the half. (The reconfiguration, which ccdfile runs only on a
// file that verifies, is walked through the engine's tests.)
TEST_F(Hostile, ARewriteAfterADeadOneStartsFromTheLastCommittedVersion) {
    const std::string body = std::string(kFormatK) + "K:a\n";
    const std::string v1 = with_record(body, 1);
    struct Writer {
        std::vector<std::string> args;
        const char *input;
        std::string after;
    } writers[] = {
        {{"add", "--gennum", "2", "--date", "D2", file, "K", "b"},
         "",
         with_record(std::string(kFormatK) + "K:b\nK:a\n", 2, "D2")},
        {{"restore", "--gennum", "2", "--date", "D2", file},
         "R:1\n",
         with_record("R:1\n", 2, "D2")},
    };
    for (const char *left : {"no file", "half a file"}) {
        for (const Writer &w : writers) {
            SCOPED_TRACE(std::string(left) + ", then " + w.args[0]);
            unlink(file.c_str());
            ASSERT_TRUE(write_file(shadow, v1));
            if (std::string(left) == "half a file") {
                ASSERT_TRUE(write_file(file, std::string(kFormatK) + "K:"));
            }
            ASSERT_TRUE(write_file(lock, ""));
            RunResult r = ccdfile(w.args, w.input);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(holds(file, w.after));
            EXPECT_FALSE(exists(lock));
            EXPECT_TRUE(holds(shadow, v1));
        }
    }
    // Without a generation given, the next one is that of the committed V1
    // plus one, not that of a file that was not whole.
    unlink(file.c_str());
    ASSERT_TRUE(write_file(shadow, with_record(body, 5)));
    ASSERT_TRUE(write_file(lock, ""));
    RunResult r = ccdfile({"add", "--date", "D6", file, "K", "b"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(holds(file, with_record(std::string(kFormatK) + "K:b\nK:a\n", 6, "D6")));
}

// An update committed V1 and left V0 in the shadow; then the file was
// damaged without any rewrite under way (no lock). Recovery must not put the
// older V0 back over the newer text: it says so and leaves both alone.
TEST_F(Hostile, RecoverNeverBringsBackAnOlderShadow) {
    const std::string v0 = with_record(kFormatK, 1);
    ASSERT_TRUE(write_file(file, v0));
    RunResult r = ccdfile({"add", file, "K", "committed"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string v1 = read_file(file);
    // The newest text without its record, as the in-place reconfiguration
    // left it when it died.
    std::string damaged = v1.substr(0, v1.find("CCD_CHK:"));
    ASSERT_TRUE(write_file(file, damaged));
    r = ccdfile({"recover", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("holds the version before the last committed one: left alone"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(holds(file, damaged));
    EXPECT_TRUE(holds(shadow, v0));
}

// A stale lock that recovery may not remove (its directory is read-only to
// this user) is not reported as removed: static readers would wait on it.
TEST_F(Hostile, RecoverSaysSoWhenTheStaleLockStays) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run ccdfile as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed";
    const std::string dir = lock.substr(0, lock.rfind('/'));
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(write_file(file, with_record(kFormatK, 1)));
    ASSERT_TRUE(write_file(lock, ""));
    for (const std::string &p : {file, lock, dir})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    std::vector<std::string> v = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups"};
    std::vector<std::string> a = argv({"recover", file});
    v.insert(v.end(), a.begin(), a.end());
    RunResult r = testsupport::run(v);
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("removed stale update lock"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(lock + ": the stale update lock could not be removed: Permission denied"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(exists(lock));
}

// Every rewrite replaces the file by a new one: that one keeps the owner and
// the permission bits of the file it replaces (a 0600 file of another user
// must not become root's and readable by all), and a first file gets the
// permission its writer gives (a restore: 0700).
TEST_F(Hostile, ARewrittenFileKeepsItsOwnerAndMode) {
    const std::string v1 = with_record(std::string(kFormatK) + "K:a\n", 1);
    // Only root can give the file to another user; anyone else checks the
    // mode on a file of its own.
    const bool as_root = geteuid() == 0;
    const uid_t owner = as_root ? 65534 : geteuid();
    const gid_t group = as_root ? 65534 : getegid();
    const std::vector<std::vector<std::string>> rewrites = {
        {"add", file, "K", "b"},
        {"remove", file, "K", "a"},
        {"restore", file},
        {"reconfig", file},
    };
    for (const auto &args : rewrites) {
        SCOPED_TRACE(args[0]);
        ASSERT_TRUE(write_file(file, v1));
        ASSERT_EQ(chown(file.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        RunResult r = ccdfile(args, "R:1\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    unlink(file.c_str());
    mode_t mask = umask(0);
    umask(mask);
    RunResult r = ccdfile({"restore", file}, "R:1\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u & ~mask);
    EXPECT_EQ(st.st_uid, geteuid());
    if (!as_root)
        GTEST_SKIP() << "needs root to give a file to another user: checked on a file of this user";
}

// A rewrite that the file system refuses says why: a file size limit (the
// file grows past it) and a full file system (a small tmpfs in a mount
// namespace of its own, where the kernel allows one).
TEST_F(Hostile, ARefusedWriteSaysWhy) {
    std::string body = kFormatK;
    for (int i = 0; i < 100; ++i)
        body += "K:" + std::to_string(i) + ":" + std::string(100, 'v') + "\n";
    const std::string v1 = with_record(body, 1);
    struct Case {
        const char *what;
        std::string setup;  // shell commands run before ccdfile
        std::vector<std::string> args;
        const char *input;
        std::string report;
    } cases[] = {
        {"file size limit, add",
         "ulimit -f 8",
         {"add", file, "K", "b"},
         "",
         "error during CCD update (32): File too large"},
        {"file size limit, restore",
         "ulimit -f 8",
         {"restore", file},
         nullptr,
         "failed (1): File too large"},
    };
    std::string big_input = body + body;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(file, v1));
        unlink(lock.c_str());
        std::vector<std::string> v = {"/bin/sh", "-c", "trap '' XFSZ; " + c.setup + "; exec \"$@\"",
                                      "sh"};
        std::vector<std::string> a = argv(c.args);
        v.insert(v.end(), a.begin(), a.end());
        RunResult r = testsupport::run(v, c.input != nullptr ? c.input : big_input);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        std::string want = "ccdfile: " + file + ": " + c.report + "\n";
        ASSERT_GE(r.err.size(), want.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
        EXPECT_TRUE(holds(file, v1));
    }

    // A full file system: the file lives on a small tmpfs of its own.
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed";
    std::string dir = root.path() + "/small";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string small = dir + "/ccd.database";
    // unshare itself fails for a user who may not make a mount namespace.
    RunResult probe = testsupport::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                        "mount -t tmpfs -o size=64k tmpfs '" + dir + "'"});
    if (probe.exit_code != 0)
        GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here: " << probe.err;
    std::string script = "mount -t tmpfs -o size=64k tmpfs '" + dir + "' || exit 99; cat > '" +
                         small + "' && exec \"$@\"";
    std::vector<std::string> v = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh"};
    std::vector<std::string> a = argv({"add", small, "K", "b"});
    v.insert(v.end(), a.begin(), a.end());
    std::string filled = with_record(body + body + body + body + body, 1);  // about 55 KB
    RunResult r = testsupport::run(v, filled);
    if (r.exit_code == 99)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("error during CCD update (32): No space left on device"),
              std::string::npos)
        << r.err;
}

}  // namespace
