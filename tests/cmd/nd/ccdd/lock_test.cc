// The update lock: taken, held across steps and let go; a live holder told
// from a lock left behind, across processes; and the objects an attacker may
// put at its name or around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ccd_codes.h"
#include "ccdd_lock.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

// A child process that runs take() and then waits to be killed: its pid once
// take() succeeded, or -1.
template <class Take>
pid_t start_holder(Take take) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        char c = take() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    bool ok = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void end_holder(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct LockFixture : ::testing::Test {
    testsupport::TempRoot root;
    testsupport::StderrCapture err;
    std::string lock = root.at(CL_UPDLOCK_FILE);
    std::string dir = root.path() + "/var/opt/QUAMcluster/ccd";
};

TEST_F(LockFixture, TakenHeldAndLetGo) {
    EXPECT_EQ(ccdd_lock_state(nullptr), CCDD_LOCK_NONE);
    ccdd_updlock a;
    ASSERT_EQ(ccdd_lock_acquire(&a), CCD_R_SUCCEED);
    EXPECT_EQ(a.found, 0);
    EXPECT_EQ(std::string(a.path), lock);
    unsigned long long id = 0;
    EXPECT_EQ(ccdd_lock_state(&id), CCDD_LOCK_LIVE);
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(id, static_cast<unsigned long long>(st.st_ino));
    // A second taker, even in this process, is turned away.
    ccdd_updlock b;
    EXPECT_EQ(ccdd_lock_acquire(&b), CCD_R_INPROGRESS);
    EXPECT_EQ(b.fd, -1);
    // Let go without removing: the lock stays, stale, and the next taker
    // finds it.
    ccdd_lock_release(&a, 0);
    EXPECT_EQ(a.fd, -1);
    EXPECT_TRUE(exists(lock));
    EXPECT_EQ(ccdd_lock_state(nullptr), CCDD_LOCK_STALE);
    ASSERT_EQ(ccdd_lock_acquire(&b), CCD_R_SUCCEED);
    EXPECT_EQ(b.found, 1);
    ccdd_lock_release(&b, 1);
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(ccdd_lock_state(nullptr), CCDD_LOCK_NONE);
    ccdd_lock_release(&b, 1);  // not held: nothing happens
    // A stale lock with content is emptied when taken.
    ASSERT_TRUE(write_file(lock, "left over"));
    ASSERT_EQ(ccdd_lock_acquire(&a), CCD_R_SUCCEED);
    EXPECT_EQ(read_file(lock), "");
    ccdd_lock_release(&a, 1);
    EXPECT_EQ(err.text(), "");
}

// A holder in another process is live while it runs and stale once it is
// gone, however it went.
TEST_F(LockFixture, LiveWhileTheHolderRuns) {
    pid_t pid = start_holder([] {
        ccdd_updlock l;
        return ccdd_lock_acquire(&l) == CCD_R_SUCCEED;
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ccdd_lock_state(nullptr), CCDD_LOCK_LIVE);
    ccdd_updlock l;
    EXPECT_EQ(ccdd_lock_acquire(&l), CCD_R_INPROGRESS);
    end_holder(pid);
    EXPECT_EQ(ccdd_lock_state(nullptr), CCDD_LOCK_STALE);
    ASSERT_EQ(ccdd_lock_acquire(&l), CCD_R_SUCCEED);
    EXPECT_EQ(l.found, 1);
    ccdd_lock_release(&l, 1);
}

// Probing the state never takes the lock: a writer that comes at any moment
// of a reader's probing gets it.
TEST_F(LockFixture, ProbingNeverTurnsAWriterAway) {
    ASSERT_TRUE(write_file(lock, ""));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (;;)
            ccdd_lock_state(nullptr);
    }
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        ccdd_updlock l;
        int r = ccdd_lock_acquire(&l);
        refused += r != CCD_R_SUCCEED;
        ccdd_lock_release(&l, 0);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(refused, 0);
}

// What may stand at the lock's name, or around it, in a directory others can
// reach. Each is refused with 13 and a message naming it, nothing is written
// through it, and nothing waits.
TEST_F(LockFixture, HostileObjectsAreRefused) {
    const std::string target = root.path() + "/target";
    struct Case {
        const char *what;
        void (*plant)(const std::string &lock, const std::string &dir, const std::string &target);
        const char *message;
    } cases[] = {
        {"a symbolic link",
         [](const std::string &l, const std::string &, const std::string &t) {
             ASSERT_EQ(symlink(t.c_str(), l.c_str()), 0);
         },
         "update lock is not a regular file with one link"},
        {"a hard link",
         [](const std::string &l, const std::string &, const std::string &t) {
             ASSERT_EQ(link(t.c_str(), l.c_str()), 0);
         },
         "update lock is not a regular file with one link"},
        {"a FIFO",
         [](const std::string &l, const std::string &, const std::string &) {
             ASSERT_EQ(mkfifo(l.c_str(), 0666), 0);
         },
         "update lock is not a regular file with one link"},
        {"a directory",
         [](const std::string &l, const std::string &, const std::string &) {
             ASSERT_EQ(mkdir(l.c_str(), 0755), 0);
         },
         "update lock is not a regular file with one link"},
        {"a world-writable lock directory",
         [](const std::string &, const std::string &d, const std::string &) {
             ASSERT_EQ(chmod(d.c_str(), 01777), 0);
         },
         "must be a directory owned by this user or root"},
        {"a group-writable lock directory",
         [](const std::string &, const std::string &d, const std::string &) {
             ASSERT_EQ(chmod(d.c_str(), 0775), 0);
         },
         "must be a directory owned by this user or root"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(target, "precious\n"));
        c.plant(lock, dir, target);
        ccdd_updlock l;
        EXPECT_EQ(ccdd_lock_acquire(&l), CCD_R_NOACCESS);
        EXPECT_EQ(l.fd, -1);
        EXPECT_NE(err.text().find(c.message), std::string::npos) << err.text();
        EXPECT_EQ(read_file(target), "precious\n");
        EXPECT_NE(ccdd_lock_state(nullptr), CCDD_LOCK_LIVE);
        chmod(dir.c_str(), 0755);
        unlink(lock.c_str());
        rmdir(lock.c_str());
    }
}

// A lock planted and held by another user in a world-writable directory:
// writers are refused with a message, not an endless 4, and readers do not
// wait for it.
TEST_F(LockFixture, ALockOfAnotherUserIsNeverObeyed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(root.path().c_str(), 0711), 0);  // the other user must reach the directory
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string path = lock;
    pid_t pid = start_holder([&path] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return false;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_len = 1;
        return fd >= 0 && flock(fd, LOCK_EX) == 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
    });
    ASSERT_GT(pid, 0);
    ccdd_updlock l;
    EXPECT_EQ(ccdd_lock_acquire(&l), CCD_R_NOACCESS);
    EXPECT_NE(err.text().find("must be a directory owned by this user or root"), std::string::npos)
        << err.text();
    EXPECT_EQ(ccdd_lock_state(nullptr), CCDD_LOCK_STALE);
    // Owned by another user, even without write rights for others.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ccdd_lock_acquire(&l), CCD_R_NOACCESS);
    end_holder(pid);
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
}

}  // namespace
