// The client library against a hostile daemon of the tests' own, a separate
// process registered with rpcbind for the CCD program: replies that trickle,
// that declare lengths of gigabytes, lengths and codes out of range; the
// daemon's address kept from rpcbind and looked up again when it fails; the
// connection kept across calls, replaced when the daemon closes it, and
// updates never sent twice; no memory kept per call. Built without the RPC
// library's leak suppressions. The daemon serves one connection at a time:
// a test that holds the kept connection open gets no other served.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ccdlib.h"
#include "ccdlib_test_util.h"
#include "cluster_paths.h"
#include "hostile_rpcd.h"
#include "test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLUSTER_HAS_ASAN 1
#endif
#endif

namespace {

using ccdlibtest::count_of;
using testsupport::HostileRpcd;
using testsupport::StderrCapture;
using testsupport::TempRoot;

constexpr unsigned long kCcddProg = 1049159;

std::string word(unsigned int v) {
    char b[10];
    snprintf(b, sizeof b, "%08x ", v);
    return b;
}

// An XDR string or byte array: its length, its bytes, zero padding.
std::string text(const std::string &s) {
    std::string out = word(static_cast<unsigned int>(s.size()));
    std::string padded = s + std::string((4 - s.size() % 4) % 4, '\0');
    for (unsigned char c : padded) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out + " ";
}

const std::string kAttachOk = word(0) + word(10) + word(3) + "\n";

// A query answer: result, generation 3, length, file name, data.
std::string query_reply(unsigned int ret, unsigned int len, const std::string &file = "",
                        const std::string &data = "") {
    return word(ret) + word(6) + word(3) + word(len) + text(file) + text(data);
}

long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

long rss_kb() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct HostileDaemon : ::testing::Test {
    TempRoot root;
    HostileRpcd daemon;
    ccd_handle *h = nullptr;

    // Starts the daemon with the attach answered and then the given lines,
    // and attaches.
    void start(const std::string &lines) {
        ASSERT_TRUE(daemon.start(kCcddProg, kAttachOk + lines)) << daemon.log();
        ASSERT_EQ(ccd_attach("clu", &h), 0) << daemon.log();
    }
    void TearDown() override {
        if (h != nullptr)
            ccd_deattach(h);
    }
};

// A reply sent one byte every 400 ms would take 20 s: the whole call ends
// within the time-out plus 5 s, with 35 and message 4404.
// The stream, out of step, is never used again: the next query goes over a
// new connection and gets its own answer.
TEST_F(HostileDaemon, TrickledReplyEndsWithinTheTimeOutPlusFive) {
    start("trickle 400 " + query_reply(0, 2, "", "ab") + "\n" + query_reply(0, 2, "", "cd") + "\n");
    ASSERT_EQ(ccd_control(h, CCD_CTL_TIMEOUT, 5), 0);
    StderrCapture err;
    char buf[8];
    unsigned int len = sizeof buf;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_RPCERR);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(len, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::milliseconds(11500));
    EXPECT_NE(err.text().find("ccdlib.4404]"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("Timed out"), std::string::npos) << err.text();

    len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf, len), "cd");
    EXPECT_EQ(daemon.connections(), 2);
}

// Strings and byte arrays declared far beyond what the request allows, each
// followed by 64 MB that would fill them: refused at the declared length, so
// the client's memory does not grow by what the daemon sends. (256 MB is
// declared: an allocation of 4 GB may fail by itself.)
TEST_F(HostileDaemon, HugeDeclaredLengthsAllocateNothing) {
    const unsigned int k256M = 256u << 20;
    struct {
        const char *what;
        std::string body;
        unsigned int offer;
    } cases[] = {
        {"file name of 256 MB", word(0) + word(6) + word(3) + word(8) + word(k256M), 8},
        {"file name of 4 GB", word(0) + word(6) + word(3) + word(8) + word(0xffffffff), 8},
        {"data of 256 MB", word(0) + word(6) + word(3) + word(8) + text("") + word(k256M), 8},
        {"data beyond a 10 MB offer",
         word(0) + word(6) + word(3) + word(10485760) + text("") + word(k256M), 10485760},
        {"data of 4 GB", word(0) + word(6) + word(3) + word(8) + text("") + word(0xffffffff), 8},
        {"restore text of 256 MB", word(0) + word(1) + word(k256M), 8},
        {"integrity text of 256 MB", word(0) + word(3) + word(k256M), 8},
    };
    std::vector<char> buf(10485760);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start("zeros 67108864 " + c.body + "\n");
        long before = peak_rss_kb();
        StderrCapture err;
        unsigned int len = c.offer;
        EXPECT_EQ(ccd_query(h, "NETDISK", buf.data(), &len, nullptr, nullptr), CCD_R_RPCERR);
        EXPECT_EQ(len, 0u);
        EXPECT_LT(peak_rss_kb() - before, 16 * 1024) << "kB more at the peak";
        EXPECT_NE(err.text().find("ccdlib.4404]"), std::string::npos) << err.text();
        ccd_deattach(h);
        h = nullptr;
    }
}

// What *len holds after each kind of failure (and each odd success).
TEST_F(HostileDaemon, LengthAfterEachAnswer) {
    const std::string short_file = root.at(CL_QUERY_RESULT_PREFIX) + "7";
    struct {
        const char *what;
        std::string reply;
        unsigned int offer;
        int result;
        unsigned int len;
    } cases[] = {
        {"no match with length 4294967295", query_reply(61, 0xffffffff), 8, CCD_R_NOMATCH, 0},
        {"no match with a length", query_reply(61, 5), 8, CCD_R_NOMATCH, 5},
        {"too small, needing 4294967295", query_reply(12, 0xffffffff), 8, CCD_R_RPCERR, 0},
        {"too small, needing 100", query_reply(12, 100), 8, CCD_R_BUFSMALL, 100},
        {"a failure with length 4294967295", query_reply(8, 0xffffffff), 8, CCD_R_NOFORMAT, 0},
        {"a failure without an answer arm", word(13) + word(0), 8, CCD_R_NOACCESS, 0},
        {"a refused result file", query_reply(0, 10485760, "/etc/passwd"), 10485760, CCD_R_FAILED,
         0},
        {"a short result file", query_reply(0, 10485760, short_file), 10485760, CCD_R_BADFILESIZE,
         0},
        {"more announced than offered", query_reply(0, 9, "", "abcd"), 8, CCD_R_RPCERR, 0},
        {"less carried than announced", query_reply(0, 6, "", "abcd"), 8, CCD_R_RPCERR, 0},
        {"a code beyond 84", query_reply(85, 2, "", "ab"), 8, CCD_R_RPCERR, 0},
        {"a negative code", query_reply(0xffffffff, 2, "", "ab"), 8, CCD_R_RPCERR, 0},
        {"no reply at all", "none\n", 8, CCD_R_RPCERR, 0},
        {"the answer", query_reply(0, 4, "", "abcd"), 8, CCD_R_SUCCEED, 4},
    };
    std::vector<char> buf(10485761);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testsupport::write_file(short_file, "short"));
        start(c.reply + "\n");
        std::fill(buf.begin(), buf.begin() + 16, '#');
        unsigned int len = c.offer;
        StderrCapture err;
        EXPECT_EQ(ccd_query(h, "NETDISK", buf.data(), &len, nullptr, nullptr), c.result)
            << err.text();
        EXPECT_EQ(len, c.len);
        if (c.result != CCD_R_SUCCEED)
            EXPECT_EQ(std::string(buf.data(), 16), std::string(16, '#'));
        else
            EXPECT_EQ(std::string(buf.data(), 4), "abcd");
        ccd_deattach(h);
        h = nullptr;
    }
}

// rpcbind is asked once: with the registration gone the kept address still
// serves. A daemon gone from it is looked up again and found at its new
// address; with nothing registered any more the call makes no client (1,
// message 4403).
TEST_F(HostileDaemon, AddressKeptThenLookedUpAgain) {
    start(query_reply(0, 2, "", "ab") + "\n");
    ASSERT_TRUE(daemon.unregister()) << daemon.log();
    char buf[8];
    unsigned int len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), 0);
    EXPECT_EQ(daemon.calls(), 2);

    HostileRpcd moved;
    daemon.stop();
    ASSERT_TRUE(moved.start(kCcddProg, query_reply(0, 2, "", "cd") + "\n")) << moved.log();
    len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf, len), "cd");
    EXPECT_EQ(moved.calls(), 1);

    moved.stop();
    StderrCapture err;
    len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_FAILED);
    EXPECT_NE(err.text().find("ccdlib.4403]"), std::string::npos) << err.text();
    EXPECT_EQ(count_of(err.text(), "ccdlib.4403]"), 1u) << err.text();
}

// The daemon gone from its kept address, and the program registered again
// by a process of another user: the new address is found, and refused by
// the owner check (1, message 4403 naming the user), nothing sent to it.
TEST_F(HostileDaemon, ReplacedByAnotherUsersDaemonIsRefused) {
    struct passwd *pw = getpwnam("nobody");
    if (geteuid() != 0 || pw == nullptr || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root, the user nobody and setpriv to run a daemon as another user";
    start(query_reply(0, 2, "", "ab") + "\n");
    daemon.stop();
    HostileRpcd squatter;
    ASSERT_TRUE(squatter.start(kCcddProg, query_reply(0, 2, "", "xx") + "\n", pw->pw_uid))
        << squatter.log();
    StderrCapture err;
    char buf[8];
    unsigned int len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_FAILED);
    EXPECT_EQ(len, 0u);
    EXPECT_NE(err.text().find("belongs to user " + std::to_string(pw->pw_uid)), std::string::npos)
        << err.text();
    EXPECT_EQ(squatter.calls(), 0) << "nothing was sent";
}

// Every query and attach of the process's handles goes over one connection,
// which the last deattach closes.
TEST_F(HostileDaemon, OneConnectionUntilTheLastDeattach) {
    int fds = testsupport::open_descriptors();
    start(query_reply(0, 2, "", "ab") + "\n");
    ccd_handle *second = nullptr;
    ASSERT_EQ(ccd_attach("clu", &second), 0);
    for (ccd_handle *x : {h, second, h}) {
        char buf[8];
        unsigned int len = sizeof buf;
        EXPECT_EQ(ccd_query(x, "NETDISK", buf, &len, nullptr, nullptr), 0);
    }
    EXPECT_EQ(daemon.calls(), 5);
    EXPECT_EQ(daemon.connections(), 1);
    EXPECT_EQ(testsupport::open_descriptors(), fds + 1);
    EXPECT_EQ(ccd_deattach(second), 0);
    EXPECT_EQ(testsupport::open_descriptors(), fds + 1) << "a handle is still attached";
    EXPECT_EQ(ccd_deattach(h), 0);
    h = nullptr;
    EXPECT_EQ(testsupport::open_descriptors(), fds);
}

// The daemon closes the kept connection while it is idle: the next query
// goes over a new one. It closes it on reading a query, without a byte of
// answer: the query is sent once more on a new connection. A new connection
// closed unanswered is not tried again: 35.
TEST_F(HostileDaemon, KeptConnectionClosedByTheDaemonIsReplaced) {
    ASSERT_TRUE(daemon.start(kCcddProg, "close " + kAttachOk + query_reply(0, 2, "", "ab") +
                                            "\nnone\n" + query_reply(0, 2, "", "cd") + "\nnone\n"))
        << daemon.log();
    ASSERT_EQ(ccd_attach("clu", &h), 0) << daemon.log();
    char buf[8];
    unsigned int len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf, len), "ab");
    len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buf, len), "cd");
    EXPECT_EQ(daemon.calls(), 4);
    EXPECT_EQ(daemon.connections(), 3);

    StderrCapture err;
    len = sizeof buf;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_RPCERR);
    EXPECT_EQ(count_of(err.text(), "ccdlib.4404]"), 1u) << err.text();
    EXPECT_EQ(daemon.calls(), 6) << "sent twice, once on a new connection";
    EXPECT_EQ(daemon.connections(), 4);
}

// An update goes over a connection of its own and is never sent twice: its
// retry (after answer 4), on that connection which answered before, is closed
// unanswered: 35, and the daemon saw the try and the retry, nothing more.
// (The daemon closes the kept connection after the attach, so that it serves
// the update's own.)
TEST_F(HostileDaemon, UpdatesAreNeverSentAgain) {
    struct {
        const char *what;
        int (*op)(ccd_handle *);
    } cases[] = {
        {"format", [](ccd_handle *x) { return ccd_format(x, "K", "a:b", 1, "ccd_nofreeze"); }},
        {"add_unique", [](ccd_handle *x) { return ccd_add_unique(x, "K", "1:2", "a:b"); }},
        {"remove", [](ccd_handle *x) { return ccd_remove(x, "K", "1", "a"); }},
        {"remove_format", [](ccd_handle *x) { return ccd_remove_format(x, "K"); }},
        {"restore", [](ccd_handle *x) { return ccd_restore(x, "K", "K:1:2"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(daemon.start(
            kCcddProg, "close " + kAttachOk + word(CCD_R_INPROGRESS) + word(0) + "\nnone\n"))
            << daemon.log();
        ASSERT_EQ(ccd_attach("clu", &h), 0) << daemon.log();
        ASSERT_EQ(ccd_control(h, CCD_CTL_RETRY, 3), 0);
        StderrCapture err;
        EXPECT_EQ(c.op(h), CCD_R_RPCERR) << err.text();
        EXPECT_EQ(daemon.calls(), 3);
        EXPECT_EQ(daemon.connections(), 2);
        ccd_deattach(h);
        h = nullptr;
    }
}

// Ten thousand calls: the process does not grow (and LeakSanitizer, in the
// sanitizer build, finds nothing at its end).
TEST_F(HostileDaemon, RepeatedCallsKeepNoMemory) {
    start(query_reply(0, 2, "", "ab") + "\n");
    char buf[8];
    unsigned int len = 0;
    for (int i = 0; i < 200; ++i) {
        len = sizeof buf;
        ASSERT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), 0);
    }
    long before = rss_kb();
    for (int i = 0; i < 10000; ++i) {
        len = sizeof buf;
        ASSERT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), 0) << i;
    }
    // AddressSanitizer keeps freed memory in its quarantine: there
    // LeakSanitizer is the check.
#if !defined(__SANITIZE_ADDRESS__) && !defined(CLUSTER_HAS_ASAN)
    EXPECT_LT(rss_kb() - before, 1024) << "kB more after 10,000 calls";
#else
    (void)before;
#endif
}

}  // namespace
