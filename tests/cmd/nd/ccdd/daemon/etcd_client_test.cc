// The etcd client against a real local etcd: the calls the daemon makes, and
// what each gives when etcd is away, stalled, without quorum or answering
// nonsense.
#include "etcd_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "etcd_fixture.h"

namespace {

using ccdd_etcd::Client;
using ccdd_etcd::Result;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

#define NEED_ETCD()                             \
    if (!testsupport::EtcdCluster::available()) \
    GTEST_SKIP() << testsupport::EtcdCluster::why_not()

TEST(EtcdClient, PutRangeTxnStatusOnOneMember) {
    NEED_ETCD();
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(1)) << etcd.log(0);
    Client c(etcd.endpoints());

    // Values are bytes: a NUL, 0xff and a value of several megabytes.
    std::string bin("a\0b\xff", 4);
    std::string big(5u << 20, 'x');
    int64_t rev = 0;
    ASSERT_EQ(c.put("/t/a", bin, 2000, &rev), Result::kOk) << c.error();
    EXPECT_GT(rev, 0);
    ASSERT_EQ(c.put("/t/b", big, 5000), Result::kOk) << c.error();
    ASSERT_EQ(c.put("/u", "other", 2000), Result::kOk) << c.error();

    ccdd_etcd::RangeReply r;
    ASSERT_EQ(c.range("/t/", ccdd_etcd::prefix_end("/t/"), 0, false, 2000, &r), Result::kOk);
    ASSERT_EQ(r.kvs.size(), 2u);
    EXPECT_EQ(r.kvs[0].key, "/t/a");
    EXPECT_EQ(r.kvs[0].value, bin);
    EXPECT_EQ(r.kvs[0].mod_revision, rev);
    EXPECT_EQ(r.kvs[1].value.size(), big.size());
    EXPECT_FALSE(r.more);
    ASSERT_EQ(c.range("/t/", ccdd_etcd::prefix_end("/t/"), 1, true, 2000, &r), Result::kOk);
    EXPECT_EQ(r.kvs.size(), 1u);
    EXPECT_TRUE(r.more);
    ASSERT_EQ(c.range("/none", "", 0, false, 2000, &r), Result::kOk);
    EXPECT_TRUE(r.kvs.empty());
    // keys_only: the keys and their revisions, no value (the big one too).
    for (bool serializable : {false, true}) {
        ASSERT_EQ(c.range("/t/", ccdd_etcd::prefix_end("/t/"), 0, serializable, 2000, &r, true),
                  Result::kOk)
            << c.error();
        ASSERT_EQ(r.kvs.size(), 2u);
        EXPECT_EQ(r.kvs[0].key, "/t/a");
        EXPECT_EQ(r.kvs[0].mod_revision, rev);
        EXPECT_EQ(r.kvs[1].key, "/t/b");
        EXPECT_GT(r.kvs[1].mod_revision, rev);
        EXPECT_TRUE(r.kvs[0].value.empty());
        EXPECT_TRUE(r.kvs[1].value.empty());
    }

    // Compare-and-swap on mod_revision: 0 means "absent".
    ccdd_etcd::TxnReply t;
    ASSERT_EQ(c.txn({{"/h", 0}}, {{"/h", "1"}, {"/l/1", "one"}}, {"/h"}, 2000, &t), Result::kOk);
    EXPECT_TRUE(t.succeeded);
    int64_t h_rev = t.revision;
    ASSERT_EQ(c.txn({{"/h", 0}}, {{"/h", "2"}}, {"/h"}, 2000, &t), Result::kOk);
    EXPECT_FALSE(t.succeeded);
    ASSERT_EQ(t.kvs.size(), 1u);
    EXPECT_EQ(t.kvs[0].value, "1");
    EXPECT_EQ(t.kvs[0].mod_revision, h_rev);
    ASSERT_EQ(c.txn({{"/h", h_rev}}, {{"/h", "2"}}, {}, 2000, &t), Result::kOk);
    EXPECT_TRUE(t.succeeded);
    // Ranges removed with the puts, only when the compares hold.
    ASSERT_EQ(c.put("/l/2", "two", 2000), Result::kOk);
    ASSERT_EQ(c.txn({{"/h", h_rev}}, {}, {}, 2000, &t, {{"/l/", "/l/2"}}), Result::kOk);
    EXPECT_FALSE(t.succeeded);
    ASSERT_EQ(c.range("/l/", ccdd_etcd::prefix_end("/l/"), 0, false, 2000, &r), Result::kOk);
    EXPECT_EQ(r.kvs.size(), 2u);
    ASSERT_EQ(c.range("/h", "", 0, false, 2000, &r), Result::kOk);
    ASSERT_EQ(r.kvs.size(), 1u);
    int64_t h2_rev = r.kvs[0].mod_revision;
    ASSERT_EQ(c.txn({{"/h", h2_rev}}, {{"/h", "3"}}, {}, 2000, &t, {{"/l/", "/l/2"}}), Result::kOk);
    EXPECT_TRUE(t.succeeded);
    ASSERT_EQ(c.range("/l/", ccdd_etcd::prefix_end("/l/"), 0, false, 2000, &r), Result::kOk);
    ASSERT_EQ(r.kvs.size(), 1u);
    EXPECT_EQ(r.kvs[0].key, "/l/2");

    ASSERT_EQ(c.delete_range("/t/", ccdd_etcd::prefix_end("/t/"), 2000), Result::kOk);
    ASSERT_EQ(c.range("/t/", ccdd_etcd::prefix_end("/t/"), 0, false, 2000, &r), Result::kOk);
    EXPECT_TRUE(r.kvs.empty());

    ccdd_etcd::StatusReply s;
    ASSERT_EQ(c.status(2000, &s), Result::kOk) << c.error();
    EXPECT_NE(s.leader, 0u);
    EXPECT_EQ(s.leader, s.member_id);
    std::vector<std::string> names;
    ASSERT_EQ(c.member_list(2000, &names), Result::kOk);
    EXPECT_EQ(names, std::vector<std::string>{"m0"});

    // A reply over the client's bound is cut off, never buffered whole.
    ASSERT_EQ(c.put("/t/b", big, 5000), Result::kOk);
    Client small(etcd.endpoints(), 1u << 20);
    EXPECT_EQ(small.range("/t/b", "", 0, false, 2000, &r), Result::kBadReply);
    EXPECT_NE(small.error().find("larger"), std::string::npos) << small.error();
}

TEST(EtcdClient, DeadEndpointsPassToTheNextAndFailFast) {
    NEED_ETCD();
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(1)) << etcd.log(0);
    std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::free_port());

    Client c({dead, etcd.endpoint(0)});
    ASSERT_EQ(c.put("/k", "v", 2000), Result::kOk) << c.error();

    Client none({dead});
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(none.put("/k", "v", 2000), Result::kUnreachable);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_NE(none.error().find(dead), std::string::npos) << none.error();
}

TEST(EtcdClient, StalledMemberAndLostQuorumEndAtTheDeadline) {
    NEED_ETCD();
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(3)) << etcd.log(0);
    Client c({etcd.endpoint(0)});
    ASSERT_EQ(c.put("/k", "v", 3000), Result::kOk) << c.error();

    // A member that takes the connection and never answers.
    etcd.pause(0);
    Clock::time_point t0 = Clock::now();
    ccdd_etcd::RangeReply r;
    EXPECT_EQ(c.range("/k", "", 0, true, 700, &r), Result::kTimeout) << c.error();
    long took = ms_since(t0);
    EXPECT_GE(took, 600);
    EXPECT_LT(took, 2500);
    etcd.resume(0);

    // Two of three members gone: a put and a linearizable read wait for a
    // quorum that does not come, and end at their deadline; a serializable
    // read still answers from the member.
    etcd.kill(1);
    etcd.kill(2);
    t0 = Clock::now();
    EXPECT_EQ(c.put("/k", "w", 1000), Result::kTimeout) << c.error();
    took = ms_since(t0);
    EXPECT_LT(took, 2500);
    EXPECT_EQ(c.range("/k", "", 0, false, 1000, &r), Result::kTimeout) << c.error();
    ASSERT_EQ(c.range("/k", "", 0, true, 1000, &r), Result::kOk) << c.error();
    ASSERT_EQ(r.kvs.size(), 1u);
    EXPECT_EQ(r.kvs[0].value, "v");
}

// A server that answers every request with one fixed reply.
class FakeServer {
  public:
    explicit FakeServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_)
                    break;
                char buf[65536];
                std::string got;
                // Read the head and a body of Content-Length bytes.
                while (got.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, n);
                }
                std::string resp =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
                (void)!write(c, resp.data(), resp.size());
                close(c);
            }
        });
    }
    ~FakeServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(EtcdClient, MalformedRepliesAreRefused) {
    const char *replies[] = {
        "not json",
        "[1,2]",
        R"({"header":{"revision":"x"}})",
        R"({"header":{"revision":"1"},"kvs":[{"key":"!!notbase64","value":"YQ=="}]})",
        R"({"header":{"revision":"1"},"kvs":[{"key":"YQ==","mod_revision":"12a"}]})",
        R"({"header":{"revision":"1"},"kvs":{"key":"YQ=="}})",
        R"({"header":{"revision":"1"},"kvs":[{"key":"YQ=","value":"YQ=="}]})",
        R"({"header":{"revision":"1"},"kvs":[7]})",
        R"({"header":{"revision":"1"},"more":"yes"})",
        R"({"header":"h"})",
    };
    for (const char *reply : replies) {
        FakeServer fake(reply);
        Client c({fake.url()});
        ccdd_etcd::RangeReply r;
        EXPECT_EQ(c.range("a", "", 0, false, 2000, &r), Result::kBadReply) << reply;
    }
    FakeServer bad_txn(R"({"header":{"revision":"3"},"responses":[{"response_range":[]}]})");
    Client c({bad_txn.url()});
    ccdd_etcd::TxnReply t;
    EXPECT_EQ(c.txn({{"a", 0}}, {}, {"a"}, 2000, &t), Result::kBadReply);
}

}  // namespace
