// Membership replies forged by another user through a private mount namespace:
// the forger mounts a file system of its own over the address directory, binds
// the daemon's name there and answers the client's request first. The client
// must take the true daemon's reply, never the forgery.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "cluster_paths.h"
#include "clustm.h"
#include "test_support.h"

namespace {

constexpr uid_t kForgerId = 65534;  // a user that owns nothing here

// What the forger child reports on its pipe: a step letter and an errno.
struct Report {
    char step = 0;
    int err = 0;
};

bool read_all(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void write_all(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        p += r;
        n -= static_cast<size_t>(r);
    }
}

bool write_text(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t n = strlen(text);
    bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

// The forger, in a child process: becomes kForgerId, enters a user and mount
// namespace of its own, mounts a tmpfs over dir and binds sock there (the
// daemon's name as its path text spells it), reports 'R', then for the request
// identifier it is given sends a 48-byte "no node up" reply to the client's
// address, and reports 'S'. Any failure is reported with its step and errno.
// Only system calls run here: everything it needs was prepared before fork.
[[noreturn]] void forger(const char *dir, const struct sockaddr_un &sock, socklen_t socklen,
                         const struct sockaddr_un &client, socklen_t clientlen, int in, int out) {
    auto fail = [out](char step) {
        Report r{step, errno};
        write_all(out, &r, sizeof r);
        _exit(1);
    };
    if (setgroups(0, nullptr) != 0 || setresgid(kForgerId, kForgerId, kForgerId) != 0 ||
        setresuid(kForgerId, kForgerId, kForgerId) != 0)
        fail('u');
    // Changing user made the process undumpable, which would leave its /proc
    // files (the maps below) to root; a program started by that user is
    // dumpable.
    if (prctl(PR_SET_DUMPABLE, 1) != 0)
        fail('u');
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        fail('n');
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 65534 1") ||
        !write_text("/proc/self/gid_map", "0 65534 1"))
        fail('w');
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("forged", dir, "tmpfs", 0, "mode=0755") != 0)
        fail('m');
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<const struct sockaddr *>(&sock), socklen) != 0)
        fail('b');
    Report ready{'R', 0};
    write_all(out, &ready, sizeof ready);
    int32_t reqid = 0;
    if (!read_all(in, &reqid, sizeof reqid))
        _exit(1);
    cm_reply forged;
    memset(&forged, 0, sizeof forged);
    forged.reqid = reqid;
    forged.status = CM_ST_DONE;
    forged.nnodes = 1;  // one node, and it is not up
    for (int i = 0; i < 3; ++i) {
        if (sendto(s, &forged, sizeof forged, 0, reinterpret_cast<const struct sockaddr *>(&client),
                   clientlen) != static_cast<ssize_t>(sizeof forged))
            fail('s');
    }
    Report sent{'S', 0};
    write_all(out, &sent, sizeof sent);
    _exit(0);
}

// Adds search permission for others to path and every directory above it up
// to and including top, so that the forger's user can reach it.
void let_others_search(const std::string &top, std::string path) {
    for (;;) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), (st.st_mode & 07777) | S_IXOTH), 0) << path;
        if (path == top)
            return;
        path = path.substr(0, path.rfind('/'));
        ASSERT_GE(path.size(), top.size()) << path;
    }
}

TEST(ClustmForgery, ReplyFromAPrivateMountOverTheAddressDirectoryIsDropped) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the forger must run as another user, which needs root";
    testsupport::TempRoot root;

    // The true daemon: this user's endpoint at the daemon's name, which also
    // makes the address directory.
    struct tli_netconfig *nc = tli_getnetconfigent(TLI_TICLTS);
    ASSERT_NE(nc, nullptr);
    int daemon = t_open(nc->nc_device, O_RDWR, nullptr);
    ASSERT_GE(daemon, 0);
    char name[] = CM_ADDR_PREFIX "-c1";
    struct tli_bind req = {{0, static_cast<unsigned int>(strlen(name)), name}, 0};
    ASSERT_EQ(t_bind(daemon, &req, nullptr), 0) << t_errno;
    std::string dir = root.at(CL_CLUSTD_ADDR_DIR);
    let_others_search(root.path(), dir);

    clustm_handle *h = cm_getclustmbyname("c1");
    ASSERT_NE(h, nullptr);
    cm_control(h, CM_SET_RETRY, reinterpret_cast<void *>(intptr_t{3000}));
    cm_control(h, CM_SET_TIMEOUT, reinterpret_cast<void *>(intptr_t{6000}));
    struct sockaddr_un client = {};
    socklen_t clientlen = sizeof client;
    ASSERT_EQ(getsockname(h->endpoint, reinterpret_cast<struct sockaddr *>(&client), &clientlen),
              0);

    struct sockaddr_un sock = {};
    sock.sun_family = AF_UNIX;
    std::string path = dir + "/" + name;
    ASSERT_LT(path.size(), sizeof sock.sun_path);
    memcpy(sock.sun_path, path.c_str(), path.size() + 1);
    socklen_t socklen =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
    int to_forger[2], from_forger[2];
    ASSERT_EQ(pipe2(to_forger, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_forger, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        forger(dir.c_str(), sock, socklen, client, clientlen, to_forger[0], from_forger[1]);
    close(to_forger[0]);
    close(from_forger[1]);
    auto finish = [&] {
        close(to_forger[1]);
        close(from_forger[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        cm_freeclustmh(h);
        t_close(daemon);
        tli_freenetconfigent(nc);
    };

    Report r;
    if (!read_all(from_forger[0], &r, sizeof r) || r.step != 'R') {
        finish();
        if (r.step == 'n' || r.step == 'm')
            GTEST_SKIP() << "the kernel lets no unprivileged user have a user and mount namespace "
                            "of its own here ("
                         << (r.step == 'n' ? "unshare" : "mount") << ": " << strerror(r.err)
                         << "): nobody can forge this way";
        FAIL() << "the forger failed at step " << r.step << ": " << strerror(r.err);
    }

    int result = -1;
    cm_state st = {};
    std::thread asker([&] { result = cm_getstate(h, &st); });

    // The request reaches the true daemon; the forger answers it first, then
    // the daemon does. (A failure here lets the client run to its deadline.)
    [&] {
        struct pollfd p = {daemon, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char from[TLI_ADDR_MAX];
        cm_request asked = {};
        struct t_unitdata ud = {};
        ud.addr = {sizeof from, 0, from};
        ud.udata = {sizeof asked, 0, reinterpret_cast<char *>(&asked)};
        int flags = 0;
        ASSERT_EQ(t_rcvudata(daemon, &ud, &flags), 0) << t_errno;
        ASSERT_EQ(ud.udata.len, static_cast<unsigned int>(CM_REQUEST_SIZE));
        write_all(to_forger[1], &asked.reqid, sizeof asked.reqid);
        ASSERT_TRUE(read_all(from_forger[0], &r, sizeof r));
        ASSERT_EQ(r.step, 'S') << strerror(r.err);

        cm_reply genuine = {};
        genuine.reqid = asked.reqid;
        genuine.status = CM_ST_DONE;
        genuine.nnodes = 3;
        genuine.mask_a = 7;
        genuine.mask_b = 7;
        struct t_unitdata answer = {};
        answer.addr = ud.addr;
        answer.udata = {sizeof genuine, sizeof genuine, reinterpret_cast<char *>(&genuine)};
        ASSERT_EQ(t_sndudata(daemon, &answer), 0);
    }();
    asker.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(st.nnodes, 3) << "the forged state was taken";
    if (result == 0)
        cm_freestate(&st);
    finish();
}

}  // namespace
