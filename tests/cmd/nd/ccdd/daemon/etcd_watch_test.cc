// The watch on one etcd key: what it tells from a real etcd (changes from its
// start revision, a compaction, members killed under it), and what it does
// with a stream that is not etcd's (refused, dropped, made again, nothing
// left open).
#include "etcd_watch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etcd_client.h"
#include "etcd_fixture.h"

namespace {

using ccdd_etcd::Result;
using ccdd_etcd::Watch;
using ccdd_etcd::WatchNotice;
using Clock = std::chrono::steady_clock;

#define NEED_ETCD()                             \
    if (!testsupport::EtcdCluster::available()) \
    GTEST_SKIP() << testsupport::EtcdCluster::why_not()

long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The notices a watch gave, with a wait for the one a test expects.
class Notices {
  public:
    Watch::Notice sink() {
        return [this](const WatchNotice &n) {
            std::lock_guard<std::mutex> g(mu_);
            all_.push_back(n);
            cv_.notify_all();
        };
    }
    // Waits until a notice after the first `after` ones matches; its index,
    // or -1 at the deadline.
    int wait(const std::function<bool(const WatchNotice &)> &match, size_t after = 0,
             int ms = 10000) {
        std::unique_lock<std::mutex> g(mu_);
        int found = -1;
        cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (size_t i = after; i < all_.size(); ++i)
                if (match(all_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    int wait_kind(WatchNotice::Kind k, size_t after = 0, int ms = 10000) {
        return wait([k](const WatchNotice &n) { return n.kind == k; }, after, ms);
    }
    int wait_change(int64_t revision, size_t after = 0) {
        return wait(
            [revision](const WatchNotice &n) {
                return n.kind == WatchNotice::kChanged && n.revision >= revision;
            },
            after);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu_);
        return all_.size();
    }
    std::vector<WatchNotice> all() {
        std::lock_guard<std::mutex> g(mu_);
        return all_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<WatchNotice> all_;
};

std::string text_of(const std::vector<WatchNotice> &all) {
    std::string t;
    for (const WatchNotice &n : all)
        t += std::to_string(n.kind) + "@" + std::to_string(n.revision) + " " + n.why + "\n";
    return t;
}

TEST(EtcdWatch, ChangesFromTheStartRevisionOnAndACompactionPastIt) {
    NEED_ETCD();
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(1)) << etcd.log(0);
    ccdd_etcd::Client c(etcd.endpoints());
    int64_t r1 = 0, r2 = 0, r3 = 0;
    ASSERT_EQ(c.put("/head", "1", 2000, &r1), Result::kOk);
    ASSERT_EQ(c.put("/head", "2", 2000, &r2), Result::kOk);

    // From r2: the put at r2 is told, the one at r1 is not; another key is
    // never told.
    std::atomic<int64_t> from{r2};
    Notices seen;
    Watch w(
        etcd.endpoints(), "/head", [&] { return from.load(); }, seen.sink());
    ASSERT_TRUE(w.start());
    ASSERT_GE(seen.wait_kind(WatchNotice::kCreated), 0) << text_of(seen.all());
    ASSERT_GE(seen.wait_change(r2), 0) << text_of(seen.all());
    ASSERT_EQ(c.put("/other", "x", 2000), Result::kOk);
    ASSERT_EQ(c.put("/head", "3", 2000, &r3), Result::kOk);
    ASSERT_GE(seen.wait_change(r3), 0) << text_of(seen.all());
    for (const WatchNotice &n : seen.all()) {
        if (n.kind == WatchNotice::kChanged) {
            EXPECT_TRUE(n.revision == r2 || n.revision == r3) << text_of(seen.all());
        }
        EXPECT_NE(n.kind, WatchNotice::kBroken) << text_of(seen.all());
    }
    w.stop();

    // History compacted past the start revision: said, and the watch goes on
    // from the compaction's revision, seeing what comes after.
    ASSERT_TRUE(etcd.compact(r3));
    from = r1;
    Notices again;
    Watch w2(
        etcd.endpoints(), "/head", [&] { return from.load(); }, again.sink());
    ASSERT_TRUE(w2.start());
    int at = again.wait_kind(WatchNotice::kCompacted);
    ASSERT_GE(at, 0) << text_of(again.all());
    EXPECT_EQ(again.all()[static_cast<size_t>(at)].revision, r3);
    ASSERT_GE(again.wait_kind(WatchNotice::kCreated, static_cast<size_t>(at) + 1), 0)
        << text_of(again.all());
    int64_t r4 = 0;
    ASSERT_EQ(c.put("/head", "4", 2000, &r4), Result::kOk);
    ASSERT_GE(again.wait_change(r4), 0) << text_of(again.all());
}

// The member under the watch is killed, then another: each time the stream
// breaks, is made again on the next endpoint, and a put made while it was
// down is told (the watch starts where its owner stands).
TEST(EtcdWatch, MembersKilledUnderItAreLeftForTheNext) {
    NEED_ETCD();
    testsupport::EtcdCluster etcd;
    ASSERT_TRUE(etcd.start(3)) << etcd.log(0);
    ccdd_etcd::Client c(etcd.endpoints());
    int64_t r0 = 0;
    ASSERT_EQ(c.put("/head", "0", 2000, &r0), Result::kOk);
    std::atomic<int64_t> from{r0 + 1};
    Notices seen;
    Watch w(
        etcd.endpoints(), "/head", [&] { return from.load(); },
        [&](const WatchNotice &n) {
            if (n.kind == WatchNotice::kChanged)
                from = n.revision + 1;
            seen.sink()(n);
        });
    ASSERT_TRUE(w.start());
    ASSERT_GE(seen.wait_kind(WatchNotice::kCreated), 0) << text_of(seen.all());
    for (int victim : {0, 1}) {
        size_t mark = seen.size();
        etcd.kill(victim);
        int64_t rev = 0;
        for (int i = 0;
             i < 50 && c.put("/head", "v" + std::to_string(victim), 2000, &rev) != Result::kOk; ++i)
            usleep(100 * 1000);
        ASSERT_GT(rev, 0) << c.error();
        ASSERT_GE(seen.wait_kind(WatchNotice::kBroken, mark), 0) << text_of(seen.all());
        ASSERT_GE(seen.wait_change(rev, mark), 0) << text_of(seen.all());
        ASSERT_TRUE(etcd.restart(victim)) << etcd.log(victim);
    }
    Clock::time_point t0 = Clock::now();
    w.stop();
    EXPECT_LT(ms_since(t0), 500);
}

size_t open_fds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr)
        closedir(d);
    return n;
}

const char kCreated[] = "{\"result\":{\"header\":{\"revision\":\"5\"},\"created\":true}}\n";

TEST(EtcdWatch, StreamsThatAreNotEtcdsAreRefusedAndMadeAgain) {
    // "/head" is "L2hlYWQ=" in base64, "/other" "L290aGVy".
    const std::string big(100000, 'x');
    struct Case {
        const char *what;
        const char *status;
        std::vector<std::string> chunks;
        const char *why;
    } cases[] = {
        {"not JSON", "200 OK", {"garbage\n"}, "refused: a message that is not JSON"},
        {"not an object", "200 OK", {kCreated, "[1,2]\n"}, "refused: a message that is not JSON"},
        {"no result", "200 OK", {"{\"x\":1}\n"}, "refused: a message without a watch result"},
        {"revision not a number",
         "200 OK",
         {"{\"result\":{\"header\":{\"revision\":\"5x\"}}}\n"},
         "refused: a watch result of the wrong shape"},
        {"events not a list",
         "200 OK",
         {kCreated, "{\"result\":{\"events\":{}}}\n"},
         "refused: a watch result of the wrong shape"},
        {"another key",
         "200 OK",
         {kCreated,
          "{\"result\":{\"events\":[{\"kv\":{\"key\":\"L290aGVy\",\"mod_revision\":\"6\"}}]}}\n"},
         "refused: an event for a key that is not watched"},
        {"one bad event among good ones",
         "200 OK",
         {"{\"result\":{\"events\":[{\"kv\":{\"key\":\"L2hlYWQ=\",\"mod_revision\":\"6\"}},"
          "{\"kv\":{\"key\":\"L2hlYWQ=\",\"value\":7,\"mod_revision\":\"7\"}}]}}\n"},
         "refused: an event of the wrong shape"},
        {"unknown event type",
         "200 OK",
         {"{\"result\":{\"events\":[{\"type\":\"MOVE\",\"kv\":{\"key\":\"L2hlYWQ=\",\"mod_"
          "revision\":\"6\"}}]}}\n"},
         "refused: an event of the wrong shape"},
        {"event without a revision",
         "200 OK",
         {"{\"result\":{\"events\":[{\"kv\":{\"key\":\"L2hlYWQ=\"}}]}}\n"},
         "refused: an event without a revision"},
        {"a message past the bound", "200 OK", {kCreated, big}, "refused: a message larger than"},
        {"the bound spread over chunks",
         "200 OK",
         {big.substr(0, 40000), big.substr(0, 40000)},
         "refused: a message larger than"},
        {"etcd's error",
         "200 OK",
         {"{\"error\":\"x\",\"message\":\"no leader\"}\n"},
         "etcd: no leader"},
        {"not found", "404 Not Found", {"nothing here"}, "HTTP 404"},
    };
    size_t fds = open_fds();
    for (const Case &c : cases) {
        for (bool hold : {false, true}) {
            testsupport::FakeWatchServer server(c.status, c.chunks, hold);
            Notices seen;
            ccdd_etcd::WatchOptions opt;
            opt.max_message = 65536;
            opt.backoff_min_ms = 5;
            opt.backoff_max_ms = 20;
            {
                Watch w(
                    {server.url()}, "/head", [] { return int64_t{6}; }, seen.sink(), opt);
                ASSERT_TRUE(w.start());
                // Broken, said with its reason, and made again, several times.
                int first = seen.wait([&](const WatchNotice &n) {
                    return n.kind == WatchNotice::kBroken && n.why.find(c.why) == 0;
                });
                EXPECT_GE(first, 0) << c.what << "\n" << text_of(seen.all());
                for (int i = 0; i < 100 && server.watches() < 4; ++i)
                    usleep(10 * 1000);
                EXPECT_GE(server.watches(), 4) << c.what;
            }
            for (const WatchNotice &n : seen.all())
                EXPECT_NE(n.kind, WatchNotice::kChanged) << c.what << "\n" << text_of(seen.all());
        }
    }
    EXPECT_EQ(open_fds(), fds);
}

// stop() cuts a stream that says nothing and a long back-off alike.
TEST(EtcdWatch, StopIsPromptWhateverTheWatchWaitsFor) {
    testsupport::FakeWatchServer quiet("200 OK", {kCreated}, true);
    std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
    for (const std::string &endpoint : {quiet.url(), dead}) {
        Notices seen;
        ccdd_etcd::WatchOptions opt;
        opt.backoff_min_ms = 60000;
        opt.backoff_max_ms = 60000;
        Watch w(
            {endpoint}, "/head", [] { return int64_t{0}; }, seen.sink(), opt);
        ASSERT_TRUE(w.start());
        ASSERT_GE(seen.wait_kind(endpoint == dead ? WatchNotice::kBroken : WatchNotice::kCreated),
                  0)
            << endpoint;
        Clock::time_point t0 = Clock::now();
        w.stop();
        EXPECT_LT(ms_since(t0), 500) << endpoint;
    }
}

}  // namespace
