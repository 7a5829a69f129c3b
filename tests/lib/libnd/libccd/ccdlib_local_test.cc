// What the client library decides without a daemon: the control table, calls
// refused before connecting, and which result files it takes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "ccdd_stream.h"
#include "ccdlib.h"
#include "ccdlib_test_util.h"
#include "ccdlibu.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using ccdlibtest::count_of;
using testsupport::StderrCapture;
using testsupport::TempRoot;

// A daemon handle as attach leaves it, made by hand (no daemon needed).
struct HandFixture : ::testing::Test {
    // Declared before h because member initialisers run in declaration order and h is built from
    // this array. "clu" and its terminator fill the four bytes exactly.
    char name[4] = "clu";
    // The refused rows of the control table check that these start values survive: wildcard '*',
    // time-out 120, one attempt, flag 1 and no membership wait.
    ccd_handle h{name, nullptr, nullptr, '*', 0, 1, 120, 1, 0};
};

TEST_F(HandFixture, ControlTable) {
    // Each row gives a setting, a value, the expected code and a check on the handle afterwards. A
    // refused value must leave the old one standing. The wildcard is judged by its low byte: 0x13A
    // ends in 0x3A, which is ':', and is refused, while 0x125 ends in 0x25 and is stored as '%'.
    // Retry -1 becomes ~0u, the largest attempt count.
    struct {
        int op, value, result;
        std::function<bool(const ccd_handle &)> holds;
    } cases[] = {
        {CCD_CTL_TIMEOUT, 4, CCD_R_BADSTRING, [](auto &x) { return x.timeout == 120; }},
        {CCD_CTL_TIMEOUT, -1, CCD_R_BADSTRING, [](auto &x) { return x.timeout == 120; }},
        {CCD_CTL_TIMEOUT, 5, 0, [](auto &x) { return x.timeout == 5; }},
        {CCD_CTL_RETRY, 0, CCD_R_BADSTRING, [](auto &x) { return x.attempts == 1; }},
        {CCD_CTL_RETRY, -1, 0, [](auto &x) { return x.attempts == ~0u; }},
        {CCD_CTL_RETRY, 3, 0, [](auto &x) { return x.attempts == 3; }},
        {CCD_CTL_WILDCHAR, ':', CCD_R_BADSEPARATOR, [](auto &x) { return x.wildchar == '*'; }},
        {CCD_CTL_WILDCHAR, '\n', CCD_R_BADSEPARATOR, [](auto &x) { return x.wildchar == '*'; }},
        {CCD_CTL_WILDCHAR, '\v', CCD_R_BADSEPARATOR, [](auto &x) { return x.wildchar == '*'; }},
        {CCD_CTL_WILDCHAR, 0x13A, CCD_R_BADSEPARATOR, [](auto &x) { return x.wildchar == '*'; }},
        {CCD_CTL_WILDCHAR, '#', 0, [](auto &x) { return x.wildchar == '#'; }},
        {CCD_CTL_WILDCHAR, 0x125, 0, [](auto &x) { return x.wildchar == '%'; }},
        {CCD_CTL_FLAG, 2, CCD_R_BADSTRING, [](auto &x) { return x.flag == 1; }},
        {CCD_CTL_FLAG, 0, 0, [](auto &x) { return x.flag == 0; }},
        {CCD_CTL_WAIT, -1, CCD_R_BADSTRING, [](auto &x) { return x.wait_reconfig == 0; }},
        {CCD_CTL_WAIT, 1, 0, [](auto &x) { return x.wait_reconfig == 1; }},
        {6, 1, CCD_R_UNDEFCODE, [](auto &) { return true; }},
        {0, 1, CCD_R_UNDEFCODE, [](auto &) { return true; }},
    };
    for (const auto &c : cases) {
        // A copy per row keeps an accepted value, such as time-out 5, from reaching a later row
        // that expects 120.
        ccd_handle fresh = h;
        EXPECT_EQ(ccd_control(&fresh, c.op, c.value), c.result) << c.op << " " << c.value;
        EXPECT_TRUE(c.holds(fresh)) << c.op << " " << c.value;
    }
    EXPECT_EQ(ccd_control(nullptr, CCD_CTL_FLAG, 1), CCD_R_NOFILE);
    EXPECT_EQ(ccd_wildchar(&h, ':'), CCD_R_BADSEPARATOR);
    // 0xE9 is negative where char is signed, so the stored wildcard is compared as unsigned char
    // below.
    EXPECT_EQ(ccd_wildchar(&h, static_cast<char>(0xE9)), 0);
    EXPECT_EQ(static_cast<unsigned char>(h.wildchar), 0xE9);
}

TEST_F(HandFixture, UnknownLibraryCallOpensNothing) {
    StderrCapture err;
    // Zeroed, so that a cluster name filled in by the call would show up as a non-null pointer.
    ccdd_trans_req req{};
    // An address that cannot be read: a refused call that followed the reply pointer would crash
    // here.
    ccdd_trans_res *reply = reinterpret_cast<ccdd_trans_res *>(8);
    // 9 and 11 lie on either side of the attach's 10, and 18 is just past the restore's 17, so a
    // check of the range alone would let some of them through.
    for (int call : {9, 0, 1, 11, 18, -1})
        EXPECT_EQ(ccd_libcall(&h, call, &req, &reply), CCD_R_UNKNOWNCALL) << call;
    EXPECT_EQ(req.clustname, nullptr) << "the header is filled only for a known call";
    EXPECT_EQ(err.text(), "");
}

TEST(CallCodes, RetryableAndReplyless) {
    // The sweep checks the codes outside both sets too, so adding a code to either set in the
    // library fails here until the lists below follow.
    for (int code = -1; code <= 85; ++code) {
        bool retry = code == 4 || code == 28 || code == 34 || code == 54 || code == 70;
        // A reply counts as received even when it carries a refusal: 4 is retryable and still
        // makes rpc_succeeded true. Only these four stand for a call without a reply.
        bool noreply = code == 1 || code == 14 || code == 30 || code == 35;
        EXPECT_EQ(ccd_retry_error(code) != 0, retry) << code;
        EXPECT_EQ(rpc_succeeded(code) != 0, !noreply) << code;
    }
}

TEST(CallCodes, NullArgumentsBeforeAnyCall) {
    char name[4] = "clu";
    ccd_handle h{name, nullptr, nullptr, '*', 0, 1, 120, 1, 0};
    char buf[4];
    unsigned int len = 3;
    // A null buffer or length gives CCD_R_BADARG, whereas a null key is a string fault and gives
    // CCD_R_BADSTRING. Neither refusal touches len, which must still be 3.
    EXPECT_EQ(ccd_query(&h, "K", buf, nullptr, nullptr, nullptr), CCD_R_BADARG);
    EXPECT_EQ(ccd_query(&h, "K", nullptr, &len, nullptr, nullptr), CCD_R_BADARG);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(ccd_query(&h, nullptr, buf, &len, nullptr, nullptr), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_restore(&h, nullptr, nullptr), CCD_R_BADSTRING) << "null text before the key";
    // An empty column name, in the middle or in front, is a bad string; a name given twice has its
    // own code, CCD_R_COLEXISTS.
    EXPECT_EQ(ccd_format(&h, "K", "a::b", 1, "s"), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_format(&h, "K", ":a", 1, "s"), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_format(&h, "K", "a:b:a", 1, "s"), CCD_R_COLEXISTS);
    EXPECT_EQ(ccd_format(&h, "K", "a", 1, nullptr), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_add_unique(&h, "K", "", "a"), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_add_unique(&h, "K", "1", ""), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_remove(&h, "K", "1", "a:a"), CCD_R_COLEXISTS);
    EXPECT_EQ(ccd_remove_format(&h, "\x80"), CCD_R_BADSTRING);
    // A marker that is neither null nor a real handle, to tell an output that was cleared from one
    // left alone.
    ccd_handle *out = reinterpret_cast<ccd_handle *>(8);
    EXPECT_EQ(ccd_attach(nullptr, &out), CCD_R_NOFILE);
    EXPECT_EQ(out, nullptr);
    // Set again because the null name cleared it. Names refused for their content leave the output
    // untouched, so a caller must go by the result and not by the pointer.
    out = reinterpret_cast<ccd_handle *>(8);
    EXPECT_EQ(ccd_attach("", &out), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_attach("a:a", &out), CCD_R_COLEXISTS);
    EXPECT_EQ(ccd_attach(std::string(1025, 'c').c_str(), &out), CCD_R_STRTOOLONG);
    EXPECT_EQ(out, reinterpret_cast<ccd_handle *>(8)) << "left as it was";
    EXPECT_EQ(ccd_deattach(nullptr), CCD_R_NOFILE);
}

// The owner of a connection's other end on this host, over either family;
// sockets that are no TCP connection have none.
TEST(PeerOwner, BothFamiliesAndOtherSockets) {
    const struct {
        int family;
        const char *address;
    } ends[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
    for (const auto &e : ends) {
        SCOPED_TRACE(e.address);
        // The zeroed port makes bind pick a free one; getsockname then writes it back into ss, so
        // that connect finds the listener.
        sockaddr_storage ss = {};
        socklen_t len;
        if (e.family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, e.address, &a->sin_addr);
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, e.address, &a->sin6_addr);
            len = sizeof *a;
        }
        int listener = socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A host without IPv6 ends up here as well: if socket gave -1, bind fails on it and the
        // family is passed over.
        if (bind(listener, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            close(listener);
            continue;  // no such loopback address here
        }
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &len), 0);
        int fd = socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Completes without an accept, since the kernel finishes the handshake for a listening
        // socket; one thread can therefore hold both ends.
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&ss), len), 0);
        unsigned int uid = 12345;
        EXPECT_EQ(ccdlib_peer_uid(fd, &uid), 0);
        EXPECT_EQ(uid, geteuid());
        // The function returns the error number itself. A listening socket has no other end, hence
        // ENOTCONN.
        EXPECT_EQ(ccdlib_peer_uid(listener, &uid), ENOTCONN);
        close(fd);
        close(listener);
    }
    int pair[2];
    // Connected, but not over TCP, so the family is what gets refused, and uid must keep its start
    // value.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    unsigned int uid = 12345;
    EXPECT_EQ(ccdlib_peer_uid(pair[0], &uid), EAFNOSUPPORT);
    EXPECT_EQ(uid, 12345u);
    close(pair[0]);
    close(pair[1]);
}

// Result files: only a regular file with one link, owned by root or this
// user, at a result name, is read and removed.
struct ResultFileFixture : ::testing::Test {
    // Declared first, as the paths below are built from it.
    TempRoot root;
    std::string dir = root.at("/var/tmp");
    std::string name = root.at(CL_QUERY_RESULT_PREFIX) + "7";
    std::string victim = root.path() + "/victim";
    // Ten characters, matching the length of 10 that the rows ask for.
    static constexpr char kAnswer[] = "ABCDEFGHIJ";
};

TEST_F(ResultFileFixture, WhatIsTakenAndWhatIsRefused) {
    struct Case {
        const char *what;
        std::function<void(ResultFileFixture &)> plant;
        std::string name;  // "" for the fixture's name
        unsigned int len;
        int result;
        const char *message;      // in the console text
        bool removed;             // the name, if it was there, is gone afterwards
        bool needs_root = false;  // to give a file to another user
    };
    const Case cases[] = {
        {"a result file", [](auto &f) { testsupport::write_file(f.name, kAnswer); }, "", 10, 0,
         nullptr, true},
        {"one byte short", [](auto &f) { testsupport::write_file(f.name, "ABCDEFGHI"); }, "", 10,
         CCD_R_BADFILESIZE, nullptr, true},
        {"one byte long", [](auto &f) { testsupport::write_file(f.name, "ABCDEFGHIJK"); }, "", 10,
         CCD_R_BADFILESIZE, nullptr, true},
        {"missing", [](auto &) {}, "", 10, CCD_R_FAILED, "ccdlib.4205", false},
        {"a planted link",
         [](auto &f) {
             testsupport::write_file(f.victim, kAnswer);
             EXPECT_EQ(symlink(f.victim.c_str(), f.name.c_str()), 0);
         },
         "", 10, CCD_R_FAILED, "symbolic link", false},
        {"a FIFO", [](auto &f) { mkfifo(f.name.c_str(), 0600); }, "", 10, CCD_R_FAILED,
         "not a regular file", false},
        {"a directory", [](auto &f) { mkdir(f.name.c_str(), 0700); }, "", 10, CCD_R_FAILED,
         "not a regular file", false},
        {"a second link",
         [](auto &f) {
             testsupport::write_file(f.victim, kAnswer);
             EXPECT_EQ(link(f.victim.c_str(), f.name.c_str()), 0);
         },
         "", 10, CCD_R_FAILED, "more than one link", false},
        {"owned by another user",
         [](auto &f) {
             testsupport::write_file(f.name, kAnswer);
             ASSERT_EQ(chown(f.name.c_str(), 65534, 65534), 0);
         },
         "", 10, CCD_R_FAILED, "owned by another user", false, true},
        {"a name outside the prefix", [](auto &f) { testsupport::write_file(f.victim, kAnswer); },
         "victim", 10, CCD_R_FAILED, "not a query result file name", false},
        {"digits then more", [](auto &f) { testsupport::write_file(f.name + "x", kAnswer); }, "7x",
         10, CCD_R_FAILED, "not a query result file name", false},
        {"a climb out", [](auto &f) { testsupport::write_file(f.victim, kAnswer); },
         "7/../../victim", 10, CCD_R_FAILED, "not a query result file name", false},
        {"no digits", [](auto &) {}, "-", 10, CCD_R_FAILED, "not a query result file name", false},
    };
    std::string not_run;
    for (const Case &c : cases) {
        if (c.needs_root && geteuid() != 0) {
            not_run += std::string(not_run.empty() ? "" : ", ") + c.what;
            continue;
        }
        std::string path = c.name.empty() ? name
                           : c.name == "victim"
                               ? victim
                               : root.at(CL_QUERY_RESULT_PREFIX) + (c.name == "-" ? "" : c.name);
        c.plant(*this);
        if (HasFatalFailure())
            return;
        struct stat st;
        bool existed = lstat(path.c_str(), &st) == 0;
        char buf[16];
        memset(buf, '#', sizeof buf);
        StderrCapture err;
        int r = ccdlib_take_result_file(path.c_str(), c.len, buf);
        std::string text = err.text();
        EXPECT_EQ(r, c.result) << c.what << ": " << text;
        if (r == 0) {
            EXPECT_EQ(std::string(buf, 10), kAnswer) << c.what;
        } else {
            EXPECT_EQ(buf[0], '#') << c.what << ": buffer written";
        }
        if (c.message != nullptr) {
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        } else {
            EXPECT_EQ(text, "") << c.what;
        }
        EXPECT_EQ(lstat(path.c_str(), &st) == 0, existed && !c.removed) << c.what;
        if (testsupport::exists(victim)) {
            EXPECT_EQ(testsupport::read_file(victim), kAnswer) << c.what << ": victim changed";
        }
        unlink(victim.c_str());
        unlink(name.c_str());
        rmdir(name.c_str());
        unlink((name + "x").c_str());
    }
    if (!not_run.empty())
        GTEST_SKIP() << "needs root to give a file to another user: not run: " << not_run;
}

// A name that comes to refer to another file while the answer is read is
// left alone: the file read is not the one the name now names.
TEST_F(ResultFileFixture, ANameReplacedWhileReadIsLeftAlone) {
    // Right size, type and owner, so that the replacement is the only thing left to refuse.
    ASSERT_TRUE(testsupport::write_file(name, kAnswer));
    ccd_filetobuf_hook([](const char *path) {
        std::string other = std::string(path) + ".other";
        testsupport::write_file(other, "other");
        // rename swaps the name to a new file in one step, while a descriptor already open still
        // refers to the old one.
        rename(other.c_str(), path);
    });
    StderrCapture err;
    char buf[16];
    int r = ccdlib_take_result_file(name.c_str(), 10, buf);
    // The hook outlives the call, so it is taken out before another test can run into it.
    ccd_filetobuf_hook(nullptr);
    EXPECT_EQ(r, CCD_R_FAILED);
    EXPECT_NE(err.text().find("name changed"), std::string::npos) << err.text();
    // The newcomer's content survives, which shows that the removal step did not act on the name
    // alone.
    EXPECT_EQ(testsupport::read_file(name), "other");
    EXPECT_EQ(count_of(err.text(), "ccdlib.4206"), 0);
}

}  // namespace
