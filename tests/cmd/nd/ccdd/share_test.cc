// The two-node shared CCD directory check and its sync file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_share.h"
#include "ccdd_support.h"
#include "ccdd_test_util.h"
#include "test_support.h"

namespace {

using testsupport::exists;
using testsupport::read_file;

// One node's view of the cluster. up_count is the number of nodes that are up, and written tells
// whether the sync file must exist after the check.
struct ShareCase {
    const char *what;
    int node_count, node_id, shared_ccd;
    unsigned up_count;
    bool written;
};

// Node 0 of a two-node cluster writes the file even with both nodes up; node 1 writes it when it
// is alone. With three nodes, or with the shared CCD switched off, no file appears, and the check
// succeeds all the same.
TEST(SharedDir, WritesTheSyncFileOnlyWhenThisNodeMust) {
    static const ShareCase cases[] = {
        {"node 0 of 2", 2, 0, 1, 2, true},        {"node 1 of 2, both up", 2, 1, 1, 2, false},
        {"node 1 of 2, alone", 2, 1, 1, 1, true}, {"node 0 of 3", 3, 0, 1, 3, false},
        {"shared CCD off", 2, 0, 0, 1, false},
    };
    for (const ShareCase &c : cases) {
        testsupport::TempRoot root;
        testsupport::SyslogCapture log;
        std::string dir = root.path() + "/shared/ccd";
        // mkdir makes one level at a time, so the parent has to come first.
        ASSERT_EQ(mkdir((root.path() + "/shared").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // shared_dir names a file inside the directory, and the directory to check is the part
        // before the last slash. The file itself is not created here and need not exist.
        std::string shared = dir + "/ccd.database";
        ccd_db db{};
        db.shared_dir = shared.c_str();
        db.node_count = static_cast<int16_t>(c.node_count);
        db.node_id = static_cast<int16_t>(c.node_id);
        db.shared_ccd = c.shared_ccd;
        db.up_count = c.up_count;
        EXPECT_EQ(ccdd_check_shared_dir(&db), CCD_R_SUCCEED) << c.what;
        std::string sync = shared + ".sync_" + std::to_string(c.node_id);
        EXPECT_EQ(exists(sync), c.written) << c.what;
        if (c.written) {
            // The content is the node's number alone, without a newline.
            EXPECT_EQ(read_file(sync), std::to_string(c.node_id)) << c.what;
        }
        // Leaving the file unwritten is a normal outcome and must not be logged.
        EXPECT_TRUE(log.records().empty()) << c.what;
    }
}

TEST(SharedDir, MissingDirectoryGives55WithMessage4303) {
    testsupport::TempRoot root;
    testsupport::StderrCapture err;
    testsupport::SyslogCapture log;
    // Three ways to have no usable directory: one that does not exist, a path without any slash,
    // and a path whose only slash is the first character, which leaves nothing before it.
    for (std::string shared : {root.path() + "/nodir/ccd.database", std::string("ccd.database"),
                               std::string("/ccd.database")}) {
        ccd_db db{};
        db.shared_dir = shared.c_str();
        db.shared_ccd = 0;  // the check runs whether or not a file is written
        EXPECT_EQ(ccdd_check_shared_dir(&db), CCD_R_NOSHAREDDIR) << shared;
    }
    auto recs = log.records();
    // One record for each of the three paths.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].text, "the directory for the 2-node shared CCD does not exist: " +
                                root.path() + "/nodir/ccd.database");
    EXPECT_NE(err.text().find("ID[QUAMcluster.ccd.ccdd.4303]"), std::string::npos);
}

TEST(SharedDir, PathEndingInSlashPutsTheFileInside) {
    testsupport::TempRoot root;
    // Nothing follows the last slash, so the suffix alone becomes the file name: ".sync_0". The 0
    // is the node_id that db{} leaves at zero.
    std::string shared = root.path() + "/";
    ccd_db db{};
    db.shared_dir = shared.c_str();
    db.shared_ccd = 1;
    db.node_count = 2;
    EXPECT_EQ(ccdd_check_shared_dir(&db), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(root.path() + "/.sync_0"), "0");
}

// The sync file lies in a directory the other node writes too: a symbolic
// link planted at its name is not followed, a hard link is not truncated, and
// a FIFO does not hang the check (an alarm ends the test if it does). Each
// gives 10 and is left as it was.
TEST(SharedDir, UnopenableSyncFileGives10AndAPlantedOneIsLeftAlone) {
    testsupport::TempRoot root;
    testsupport::StderrCapture err;
    std::string shared = root.path() + "/ccd.database";
    std::string sync = shared + ".sync_0";
    std::string victim = root.path() + "/victim";
    ccd_db db{};
    db.shared_dir = shared.c_str();
    db.shared_ccd = 1;
    db.node_count = 2;
    struct Case {
        const char *what;
        // Lambdas without captures convert to this plain function pointer. Each returns 0 on
        // success like the system call it wraps, and the FIFO has no use for the victim.
        int (*plant)(const char *victim, const char *sync);
        // The file type expected at the name afterwards, as proof that the check did not replace
        // what it found.
        mode_t kind;
    } cases[] = {
        {"symbolic link", [](const char *v, const char *s) { return symlink(v, s); }, S_IFLNK},
        {"hard link", [](const char *v, const char *s) { return link(v, s); }, S_IFREG},
        {"FIFO", [](const char *, const char *s) { return mkfifo(s, 0600); }, S_IFIFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::SyslogCapture log;
        // Clears what the previous case planted. The first time there is nothing to remove, so the
        // result is not checked.
        unlink(sync.c_str());
        ASSERT_TRUE(testsupport::write_file(victim, "precious"));
        ASSERT_EQ(c.plant(victim.c_str(), sync.c_str()), 0);
        // Opening a FIFO for writing can block until a reader comes. The default action of SIGALRM
        // then ends the process after ten seconds.
        alarm(10);
        EXPECT_EQ(ccdd_check_shared_dir(&db), CCD_R_NOFILE);
        // Cancels the alarm, which would otherwise go off during a later test.
        alarm(0);
        // The hard link shares its inode with the victim, so a truncation through the sync name
        // would show here.
        EXPECT_EQ(read_file(victim), "precious");
        struct stat st;
        // lstat looks at the link itself; stat would follow it and report the victim's type.
        ASSERT_EQ(lstat(sync.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].text, "cannot open the shared CCD sync file: " + sync);
    }
    // A sync file of its own from an earlier check is written anew.
    ASSERT_EQ(unlink(sync.c_str()), 0);
    // Longer than the new text on purpose: writing "0" over "0000" without truncating would leave
    // "0000" and go unnoticed in a file of one character.
    ASSERT_TRUE(testsupport::write_file(sync, "0000"));
    EXPECT_EQ(ccdd_check_shared_dir(&db), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(sync), "0");
}

TEST(SharedDir, FailedWriteGives62AndLeavesTheFile) {
    testsupport::TempRoot root;
    std::string shared = root.path() + "/ccd.database";
    // A file size limit of 0 makes the one write fail (SIGXFSZ ignored).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ kills the process. With the signal ignored, the write returns an
        // error that the check can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {0, 0};
        setrlimit(RLIMIT_FSIZE, &lim);
        ccd_db db{};
        db.shared_dir = shared.c_str();
        db.shared_ccd = 1;
        db.node_count = 2;
        // _exit skips the destructors and exit handlers, so the child does not clean up the
        // directory that the parent still needs. The result travels as the exit status, which has
        // room for 62.
        _exit(ccdd_check_shared_dir(&db));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to compare, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CCD_R_FILEIO);
    // A size limit of 0 still lets an empty file be created. The check leaves it in place when the
    // write fails.
    EXPECT_TRUE(exists(shared + ".sync_0"));
}

// Each run finds the sync file that earlier runs may have left, so the check must also cope with a
// file from an attempt that failed halfway.
TEST(SharedDir, EveryAllocationFailingInTurn) {
    testsupport::TempRoot root;
    testsupport::StderrCapture err;
    testsupport::SyslogCapture log;
    std::string shared = root.path() + "/ccd.database";
    ccd_db db{};
    db.shared_dir = shared.c_str();
    db.shared_ccd = 1;
    db.node_count = 2;
    testsupport::walk_allocations(
        ccddtest::kCcdSeam, [] {}, [&] { return ccdd_check_shared_dir(&db); },
        [](const testsupport::AllocPoint &p, int r) {
            if (!p.failed) {
                EXPECT_EQ(r, CCD_R_SUCCEED);
                return;
            }
            // The stream cannot be made (10), or the text cannot be formatted (62).
            EXPECT_TRUE(r == CCD_R_NOFILE || r == CCD_R_FILEIO) << p << ": " << r;
        },
        100);
    // Read after the walk has ended, to show that the failed attempts left no damaged text behind
    // the successful run.
    EXPECT_EQ(read_file(shared + ".sync_0"), "0");
}

}  // namespace
