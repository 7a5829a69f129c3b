// The shared-disk daemon client against a hostile daemon of the tests' own:
// an answer text declared far beyond a path, a reply that trickles, and the
// daemon's address kept from rpcbind and looked up again when it moved.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "hostile_rpcd.h"
#include "ndshared.h"
#include "test_support.h"

namespace {

using testsupport::HostileRpcd;
using testsupport::StderrCapture;

constexpr unsigned long kNdsdProg = 100251;

std::string word(unsigned int v) {
    char b[10];
    snprintf(b, sizeof b, "%08x ", v);
    return b;
}

// status 0, aux 0, errno 0 and the text "ab".
const std::string kDone = word(0) + word(0) + word(0) + word(2) + "61620000\n";

std::string host_name() {
    char h[256];
    gethostname(h, sizeof h);
    h[sizeof h - 1] = '\0';
    return h;
}

long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void two_seconds(CLIENT *c, unsigned long) {
    struct timeval tv = {2, 0};
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
}

// A text declared at 256 MB and followed by 64 MB: refused at its length.
TEST(NdsharedHostile, HugeTextAllocatesNothing) {
    HostileRpcd d;
    ASSERT_TRUE(d.start(kNdsdProg,
                        "zeros 67108864 " + word(0) + word(0) + word(0) + word(256u << 20) + "\n"))
        << d.log();
    std::string host = host_name();
    long before = peak_rss_kb();
    StderrCapture err;
    EXPECT_EQ(ndshared_slink_1_client(host.c_str(), "p"), nullptr);
    EXPECT_LT(peak_rss_kb() - before, 16 * 1024) << "kB more at the peak";
    EXPECT_NE(err.text().find("slink rpc failed"), std::string::npos) << err.text();
}

// One byte every 300 ms would take 6 s: the call ends at its time-out
// (shortened to 2 s here), whatever arrives meanwhile.
TEST(NdsharedHostile, TrickleEndsAtTheTimeOut) {
    HostileRpcd d;
    ASSERT_TRUE(d.start(kNdsdProg, "trickle 300 " + kDone)) << d.log();
    std::string host = host_name();
    ndshared_client_hook = two_seconds;
    StderrCapture err;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ndshared_unlink_1_client(host.c_str(), "p"), -1);
    auto took = std::chrono::steady_clock::now() - begin;
    ndshared_client_hook = nullptr;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_NE(err.text().find("unlink failed"), std::string::npos) << err.text();
}

// rpcbind is asked once per host; a daemon that moved is found again.
TEST(NdsharedHostile, AddressKeptThenLookedUpAgain) {
    std::string host = host_name();
    HostileRpcd d;
    ASSERT_TRUE(d.start(kNdsdProg, kDone)) << d.log();
    EXPECT_EQ(ndshared_touch_1_client(host.c_str(), "p"), 0);
    ASSERT_TRUE(d.unregister()) << d.log();
    EXPECT_EQ(ndshared_touch_1_client(host.c_str(), "p"), 0);
    EXPECT_EQ(d.calls(), 2);
    d.stop();
    HostileRpcd moved;
    ASSERT_TRUE(moved.start(kNdsdProg, kDone)) << moved.log();
    EXPECT_EQ(ndshared_touch_1_client(host.c_str(), "p"), 0);
    EXPECT_EQ(moved.calls(), 1);
}

}  // namespace
