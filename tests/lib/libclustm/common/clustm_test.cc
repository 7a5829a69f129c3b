// Membership client against the membership daemon stand-in, over the real
// transport: request bytes, retry schedule, dropped datagrams, status numbers,
// state decoding, timing control and per-thread error numbers.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clustd_standin.h"
#include "cluster_paths.h"
#include "clustm.h"
#include "test_support.h"

namespace {

// Wall-clock time in microseconds. The tests use only differences of it, so a clock set during a
// test would distort the measured time.
long long now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

using Request = testsupport::ClustdRequest;

// The stand-in daemon of cluster "c1" under the test's root.
struct Daemon : testsupport::ClustdStandin {
    // The cluster name matches the default of Handle, so daemon and client meet at one address
    // without further setup.
    Daemon(const testsupport::TempRoot &root, const std::vector<std::string> &args)
        : ClustdStandin(root, "c1", args) {}
};

// Owns a client handle for one scope. A zero time keeps the library's default, and h stays null if
// the lookup fails, which the destructor passes on because freeing null is allowed. It must not be
// copied, since both copies would free the same handle.
struct Handle {
    clustm_handle *h;
    explicit Handle(const char *cluster = "c1", int retry_ms = 0, int timeout_ms = 0)
        : h(cm_getclustmbyname(cluster)) {
        // The set operations take the number itself in the pointer argument, while the get
        // operations take the address of an int. Going through intptr_t gives the number the width
        // of a pointer.
        if (h != nullptr && retry_ms > 0)
            cm_control(h, CM_SET_RETRY, reinterpret_cast<void *>(intptr_t{retry_ms}));
        if (h != nullptr && timeout_ms > 0)
            cm_control(h, CM_SET_TIMEOUT, reinterpret_cast<void *>(intptr_t{timeout_ms}));
    }
    ~Handle() { cm_freeclustmh(h); }
};

// The number belongs to the calling thread, so it has to be read in the thread that made the
// request.
int err() {
    return *__cm_errno();
}

// The time between two sends, by the stand-in's record of when each was sent:
// never less than the wait, to the microsecond the stamps carry, and at most
// slack_ms more.
void expect_wait(const Request &before, const Request &after, long long wait_ms,
                 long long slack_ms) {
    long long us = after.us - before.us;
    // One microsecond is allowed for the rounding of the two stamps. A wait of 2000 with a slack
    // of 150 passes from 1999999 up to, but not including, 2150000 microseconds.
    EXPECT_GE(us, wait_ms * 1000 - 1) << "wait of " << wait_ms;
    EXPECT_LT(us, (wait_ms + slack_ms) * 1000) << "wait of " << wait_ms;
}

TEST(ClustmRequest, BytesOfEveryCode) {
    testsupport::TempRoot root;
    // Eight nodes keep node 5 in range for stop_node. The status option is written as
    // command=status, and 1=0 makes abort_node succeed although it is sent for node -2.
    Daemon d(root, {"--nnodes", "8", "--status", "1=0"});
    ASSERT_TRUE(d.ready());
    Handle c;
    ASSERT_NE(c.h, nullptr);
    struct Case {
        const char *name;
        std::function<int(clustm_handle *)> op;
        int cmd;
        // Each string is built with an explicit length because its bytes include zeros. Node -2
        // appears as fe ff 00 00, so it is sixteen bits wide and not sign-extended, while
        // connectivity_change fills two 32-bit words, low byte first.
        std::string tail;  // bytes 12 to 19
    } cases[] = {
        {"stop_node", [](clustm_handle *h) { return cm_stop_node(h, 5); }, 0,
         std::string("\x05\0\0\0\0\0\0\0", 8)},
        {"abort_node", [](clustm_handle *h) { return cm_abort_node(h, -2); }, 1,
         std::string("\xfe\xff\0\0\0\0\0\0", 8)},
        {"stop_all", cm_stop_all, 2, std::string(8, '\0')},
        {"abort_all", cm_abort_all, 3, std::string(8, '\0')},
        {"reconfigure", cm_reconfigure, 4, std::string(8, '\0')},
        {"getstate",
         [](clustm_handle *h) {
             cm_state st;
             int r = cm_getstate(h, &st);
             cm_freestate(&st);
             return r;
         },
         5, std::string(8, '\0')},
        {"abortpartition", cm_abortpartition, 6, std::string(8, '\0')},
        {"continuepartition", cm_continuepartition, 7, std::string(8, '\0')},
        {"connectivity_change",
         [](clustm_handle *h) { return cm_connectivity_change(h, 0x01020304, -1); }, 8,
         std::string("\x04\x03\x02\x01\xff\xff\xff\xff", 8)},
    };
    size_t n = 0;
    for (const Case &k : cases) {
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        EXPECT_EQ(k.op(c.h), 0) << k.name;
        gettimeofday(&after, nullptr);
        EXPECT_EQ(err(), CM_ENOERR) << k.name;
        std::vector<Request> reqs = d.requests();
        // requests() returns everything received so far, so the count must grow by exactly one for
        // each operation. A resend or a stray request would show here.
        ASSERT_EQ(reqs.size(), ++n) << k.name;
        const Request &r = reqs.back();
        ASSERT_EQ(r.bytes.size(), 20u) << k.name;
        // The words at 0, 4 and 8 hold a constant 1, the command and the reqid, and the operands
        // follow from byte 12.
        EXPECT_EQ(r.word(0), 1) << k.name;
        EXPECT_EQ(r.word(4), k.cmd) << k.name;
        EXPECT_EQ(r.bytes.substr(12), k.tail) << k.name;
        // reqid: the clock's seconds XOR its microseconds at the start.
        uint32_t usec = static_cast<uint32_t>(r.word(8)) ^ static_cast<uint32_t>(before.tv_sec);
        // A second XOR with the same seconds gives back the microseconds: 100 ^ 5 is 97, and 97 ^
        // 100 is 5. If the second turned over during the call, the request may have used the later
        // one, so the range check is left out.
        if (before.tv_sec == after.tv_sec) {
            EXPECT_GE(usec, static_cast<uint32_t>(before.tv_usec)) << k.name;
            EXPECT_LE(usec, static_cast<uint32_t>(after.tv_usec)) << k.name;
        }
    }
}

TEST(ClustmRequest, StatusNumbers) {
    testsupport::TempRoot root;
    // Each pair is command=status, with the commands numbered as in the request test above. Status
    // 1 becomes error 4, 2 becomes 2 and 3 becomes 7, while the unlisted 7 and the negative -5
    // both become 8.
    Daemon d(root, {"--nnodes", "2", "--status", "2=1", "--status", "3=2", "--status", "4=3",
                    "--status", "6=7", "--status", "7=-5"});
    ASSERT_TRUE(d.ready());
    Handle c;
    struct Case {
        const char *name;
        std::function<int(clustm_handle *)> op;
        int number;
        const char *text;
    } cases[] = {
        {"negative status", cm_continuepartition, 8, "communication error"},
        {"perm", cm_stop_all, 4, "permission denied"},
        {"badnode", cm_abort_all, 2, "invalid nodeid"},
        {"version", cm_reconfigure, 7, "bad protocol version"},
        {"other", cm_abortpartition, 8, "communication error"},
        {"nodeid out of range", [](clustm_handle *h) { return cm_stop_node(h, 2); }, 2,
         "invalid nodeid"},
        {"ok", [](clustm_handle *h) { return cm_stop_node(h, 1); }, 0, "no error"},
    };
    // Nodes count from 0, so in a cluster of two stop_node is refused for 2 and accepted for 1.
    // The accepted case comes last to show that success resets the number left by the refusals
    // before it.
    for (const Case &k : cases) {
        EXPECT_EQ(k.op(c.h), k.number == 0 ? 0 : -1) << k.name;
        EXPECT_EQ(err(), k.number) << k.name;
        EXPECT_STREQ(cm_sperror(), k.text) << k.name;
    }
    EXPECT_EQ(d.requests().size(), 7u);  // one send each: no retry on a refusal
}

TEST(ClustmRetry, AnswerToThirdSendAfterTwoAndFourSeconds) {
    testsupport::TempRoot root;
    // Two sends go unanswered and the third is answered. The waits of 2000 and 4000 add up to 6000
    // ms, well inside the default deadline of 15000, so no timeout can interfere.
    Daemon d(root, {"--ignore", "2"});
    ASSERT_TRUE(d.ready());
    Handle c;  // the default schedule
    long long t0 = now_us();
    EXPECT_EQ(cm_reconfigure(c.h), 0);
    long long took = (now_us() - t0) / 1000;
    std::vector<Request> r = d.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].bytes, r[0].bytes);  // the same request, the same reqid
    EXPECT_EQ(r[2].bytes, r[0].bytes);
    expect_wait(r[0], r[1], 2000, 150);
    expect_wait(r[1], r[2], 4000, 150);
    EXPECT_LT(took, 6300);
}

TEST(ClustmRetry, TwelveSecondRetryNeverDoubledAndDeadlineGivesFive) {
    testsupport::TempRoot root;
    Daemon d(root, {"--ignore", "1000"});
    ASSERT_TRUE(d.ready());
    // The deadline stays at its default of 15000. After the first wait 12000 ms have passed, so
    // one more send is due; its wait is not doubled to 24000 but stays at 12000 and ends at 24000,
    // past the deadline.
    Handle c("c1", 12000);
    long long t0 = now_us();
    // This call falls inside the timed span and before the request count. Had it sent anything or
    // waited, both checks below would fail.
    EXPECT_EQ(cm_getstate(c.h, nullptr), -1);  // no record: refused at once
    EXPECT_EQ(err(), CM_EINVAL);
    cm_state st;
    EXPECT_EQ(cm_getstate(c.h, &st), -1);
    long long took = (now_us() - t0) / 1000;
    EXPECT_EQ(err(), CM_ETIMEDOUT);
    // A timed-out call leaves both sets null even though st was never initialised, so the caller
    // can pass it to cm_freestate without checking the result.
    EXPECT_EQ(st.set_a, nullptr);
    EXPECT_EQ(st.set_b, nullptr);
    std::vector<Request> r = d.requests();
    ASSERT_EQ(r.size(), 2u);
    expect_wait(r[0], r[1], 12000, 150);
    // The second wait is 12000 again, and the deadline is seen when it ends.
    EXPECT_GE(took, 24000);
    EXPECT_LT(took, 24300);
}

TEST(ClustmRetry, ScaledScheduleEndsAfterFourthWait) {
    testsupport::TempRoot root;
    Daemon d(root, {"--ignore", "1000"});
    ASSERT_TRUE(d.ready());
    // The waits end at 100, 300, 700 and 1500 ms. At 700 the deadline of 750 is still ahead, so a
    // fourth send follows. The deadline is checked only when a wait ends, so the call returns near
    // 1500.
    Handle c("c1", 100, 750);  // the defaults' proportions: waits 100, 200, 400, 800
    long long t0 = now_us();
    EXPECT_EQ(cm_stop_all(c.h), -1);
    long long took = (now_us() - t0) / 1000;
    EXPECT_EQ(err(), CM_ETIMEDOUT);
    std::vector<Request> r = d.requests();
    ASSERT_EQ(r.size(), 4u);
    // Four sends have three gaps between them. The fourth wait ends in the timeout, and only the
    // total time below covers it.
    const long long expect[] = {100, 200, 400};
    for (size_t i = 1; i < r.size(); ++i)
        expect_wait(r[i - 1], r[i], expect[i - 1], 60);
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 1600);
}

TEST(ClustmDrop, DatagramsThatAreNotTheReply) {
    testsupport::TempRoot root;
    // Each alone, from a daemon that never sends the true reply: nothing is
    // accepted and the exchange runs to its deadline.
    const char *bogus[] = {"stale",   "size:0",     "size:44", "size:47", "size:49",
                           "size:64", "size:65536", "foreign", "forged"};
    for (const char *b : bogus) {
        // The daemon lives for one round only. The next one needs the same address, and an address
        // still in use is refused.
        Daemon d(root, {"--action", b});
        ASSERT_TRUE(d.ready()) << b;
        // The waits are 100 and 200 ms. The first ends before the deadline of 150 and the second
        // after it, which makes two sends for each kind of bogus answer.
        Handle c("c1", 100, 150);
        EXPECT_EQ(cm_stop_all(c.h), -1) << b;
        EXPECT_EQ(err(), CM_ETIMEDOUT) << b;
        EXPECT_EQ(d.requests().size(), 2u) << b;  // bogus answers cause no resend
    }
    // All of them first, then the reply: the wait goes on and takes it. Only
    // the state request is answered at all.
    Daemon d(root, {"--nnodes", "3", "--mask-a", "7", "--mask-b", "7", "--action", "size:44",
                    "--action-for",
                    "5=stale,size:0,size:44,size:47,size:49,size:64,size:65536,foreign,"
                    "forged,delay:200,reply"});
    ASSERT_TRUE(d.ready());
    // The first wait of 1000 ms is longer than the 200 ms delay before the true reply, so one send
    // must be enough.
    Handle c("c1", 1000, 3000);
    long long t0 = now_us();
    cm_state st;
    ASSERT_EQ(cm_getstate(c.h, &st), 0);
    long long took = (now_us() - t0) / 1000;
    EXPECT_EQ(st.nnodes, 3);
    EXPECT_EQ(st.set_a[0], 7u);
    cm_freestate(&st);
    // At least 200 ms shows that none of the earlier datagrams was taken as the reply, and less
    // than 900 shows that it was taken during the first wait.
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 900);
    EXPECT_EQ(d.requests().size(), 1u);
    // A different command falls under the general action, a 44-byte datagram, and so times out.
    // The long list of answers above was tied to command 5 alone.
    Handle other("c1", 100, 150);
    EXPECT_EQ(cm_stop_all(other.h), -1);
    EXPECT_EQ(err(), CM_ETIMEDOUT);
}

TEST(ClustmDrop, PendingDatagramErrorClearedAndWaitResumed) {
    testsupport::TempRoot root;
    // The first wait is long enough for the daemon to start under any load.
    Handle c("c1", 2000, 10000);
    // Neither value can come from the client, so a result that was never stored would be noticed.
    int rc = -2, number = -2;
    long long took = 0;
    // No daemon yet: the first send is lost and reported back to the client.
    std::thread t([&] {
        long long t0 = now_us();
        rc = cm_reconfigure(c.h);
        // Read inside the thread, because the main thread would see its own number instead.
        number = err();
        took = (now_us() - t0) / 1000;
    });
    // Gives the thread time to make its first send while nobody is listening at the address.
    usleep(100000);
    Daemon d(root, {});
    // The result is kept and asserted only after the join. An early return here would destroy a
    // thread that can still be joined, which ends the whole process.
    bool ready = d.ready();
    t.join();
    ASSERT_TRUE(ready);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(number, CM_ENOERR);
    EXPECT_GE(took, 2000);  // answered at the second send, after the full wait
    EXPECT_LT(took, 2500);
    // The daemon sees only the second send, since the first was lost before it started.
    EXPECT_EQ(d.requests().size(), 1u);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process
// instead of interrupting the wait.
void on_usr1(int) {}

TEST(ClustmRetry, SignalNeitherResendsNorShortensDeadline) {
    testsupport::TempRoot root;
    Daemon d(root, {"--ignore", "1000"});
    ASSERT_TRUE(d.ready());
    struct sigaction sa = {}, old;
    sa.sa_handler = on_usr1;  // no SA_RESTART: the wait is interrupted
    sigaction(SIGUSR1, &sa, &old);
    Handle c("c1", 400, 1000);
    // The signals are aimed at this thread, the one waiting in the call. A signal sent to the
    // process could be delivered to the kicker instead.
    pthread_t self = pthread_self();
    long long t0 = now_us();
    // Signals in both waits, each at its time from the start however late
    // the kicker runs, and none once the deadline is near: a signal after it
    // rightly ends the exchange.
    std::thread kicker([self, t0] {
        // The first three fall in the wait from 0 to 400 ms and the others in the wait from 400 to
        // 1200, all before the deadline at 1000.
        for (long long at : {100, 200, 300, 500, 700, 900}) {
            long long left = t0 + at * 1000 - now_us();
            if (left > 0)
                usleep(static_cast<useconds_t>(left));
            // A kicker that wakes up too late stops here instead of sending its remaining signals
            // past the deadline.
            if (now_us() - t0 > 950000)
                break;
            pthread_kill(self, SIGUSR1);
        }
    });
    EXPECT_EQ(cm_abort_all(c.h), -1);
    long long took = (now_us() - t0) / 1000;
    kicker.join();
    // Restored only after the kicker has been joined, so that no late signal meets the default
    // action.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(err(), CM_ETIMEDOUT);
    std::vector<Request> r = d.requests();
    ASSERT_EQ(r.size(), 2u);  // sends at 0 and 400 only
    expect_wait(r[0], r[1], 400, 60);
    EXPECT_GE(took, 1200);  // waits of 400 and 800, as without signals
    EXPECT_LT(took, 1300);
}

TEST(ClustmBadInput, NoDaemonAndUnusableNames) {
    testsupport::TempRoot root;
    {
        Handle c("c1", 100, 300);  // waits 100 and 200: the second passes the deadline
        long long t0 = now_us();
        EXPECT_EQ(cm_stop_all(c.h), -1);
        long long took = (now_us() - t0) / 1000;
        // With nobody at the address either error number is accepted. What matters is that the
        // call fails and stays within its two waits.
        EXPECT_TRUE(err() == CM_ETIMEDOUT || err() == CM_ECOMM) << err();
        EXPECT_LT(took, 600);  // a third wait would end at 700
    }
    // Names that cannot serve as an address still give a handle that keeps the name unchanged. The
    // failure comes with the first request.
    const std::string names[] = {"a/b", "has space", std::string(60, 'x'), "tab\t"};
    for (const std::string &n : names) {
        Handle c(n.c_str(), 100, 300);
        ASSERT_NE(c.h, nullptr) << n;
        EXPECT_STREQ(c.h->cluster, n.c_str());
        long long t0 = now_us();
        EXPECT_EQ(cm_reconfigure(c.h), -1) << n;
        EXPECT_EQ(err(), CM_ECOMM) << n;
        // Far below the first wait of 100 ms, so the request failed at once and did not go through
        // the retry schedule.
        EXPECT_LT((now_us() - t0) / 1000, 50) << n;
    }
    EXPECT_EQ(cm_getclustmbyname(nullptr), nullptr);
    EXPECT_EQ(err(), CM_ECOMM);
    // Freeing a null handle is allowed, and the destructor of Handle relies on it.
    cm_freeclustmh(nullptr);
}

TEST(ClustmDaemon, RefusesTakenAddress) {
    testsupport::TempRoot root;
    Daemon d(root, {});
    ASSERT_TRUE(d.ready());
    testsupport::RunResult r = testsupport::run(
        {testsupport::ClustdStandin::program(), "--root", root.path(), "--cluster", "c1"}, "", 10);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("taken"), std::string::npos) << r.err;
    Handle c("c1", 200, 1000);  // the first daemon still answers
    EXPECT_EQ(cm_stop_all(c.h), 0);
}

TEST(ClustmState, DecodedFromReply) {
    testsupport::TempRoot root;
    // The state comes from a script file this time.
    std::string script = root.path() + "/var/tmp/state";
    // The script mixes decimal, negative and hexadecimal numbers with remarks, a tab, leading
    // spaces and an empty line. The aux values all differ, so two swapped fields would be noticed.
    ASSERT_TRUE(testsupport::write_file(script,
                                        "# a three-node cluster\n"
                                        "nnodes 3\nmask-a 0xb\nmask-b 0x3\n"
                                        "aux16 -7\naux1 11\naux2 -12\naux3 13\n"
                                        "  aux4\t14   # padded\n\n"
                                        "aux5 15\naux6 16\nstate 0x114\n"));
    Daemon d(root, {"--script", script});
    ASSERT_TRUE(d.ready());
    Handle c("c1", 200, 1000);
    cm_state st;
    ASSERT_EQ(cm_getstate(c.h, &st), 0);
    EXPECT_EQ(st.nnodes, 3);
    EXPECT_EQ(st.aux16, -7);
    EXPECT_EQ(st.aux1, 11);
    EXPECT_EQ(st.aux2, -12);
    EXPECT_EQ(st.aux3, 13);
    EXPECT_EQ(st.aux4, 14);
    EXPECT_EQ(st.aux5, 15);
    EXPECT_EQ(st.aux6, 16);
    EXPECT_EQ(st.state, 7);  // 0x114 by its low 8 bits: 20
    // Bit 3 of mask A lies beyond nnodes.
    const uint32_t want_a[4] = {0x3, 0, 0, 0};
    // All four words are compared, so stray bits above the first word would fail too. Mask 0xb is
    // binary 1011; with three nodes only bits 0 and 1 remain, which gives 0x3.
    EXPECT_EQ(memcmp(st.set_a, want_a, sizeof want_a), 0);
    EXPECT_TRUE(__clustm_ns_test(st.set_b, 1));
    EXPECT_FALSE(__clustm_ns_test(st.set_b, 2));
    // Freeing sets the pointers to null, and that makes the second call on the same record
    // harmless.
    cm_freestate(&st);
    EXPECT_EQ(st.set_a, nullptr);
    cm_freestate(&st);
}

TEST(ClustmState, WideMaskCoversThirtyTwoNodes) {
    testsupport::TempRoot root;
    // The masks carry 32 bits for 40 nodes, so nodes 32 to 39 can never appear in a set and the
    // second word stays 0. Bit 31 is tested as the highest that a mask can hold.
    Daemon d(root, {"--nnodes", "40", "--mask-a", "0xffffffff", "--mask-b", "0x80000001"});
    ASSERT_TRUE(d.ready());
    Handle c("c1", 200, 1000);
    cm_state st;
    ASSERT_EQ(cm_getstate(c.h, &st), 0);
    EXPECT_EQ(st.set_a[0], 0xffffffffu);
    EXPECT_EQ(st.set_a[1], 0u);
    EXPECT_TRUE(__clustm_ns_test(st.set_b, 31));
    EXPECT_FALSE(__clustm_ns_test(st.set_b, 32));
    cm_freestate(&st);
}

TEST(ClustmState, Conversion) {
    // Only the low 8 bits of raw count: 0x114 acts as 20 and 0x100 as 0. For raw 30 the other two
    // values decide: 4 and 5 give 9, 4 and 0 give 7, and 4 and 3 give 8.
    struct Case {
        int32_t raw, aux3, aux4;
        int state;
    } cases[] = {
        {0, 0, 1, 0},  {1, 0, 1, 1},  {9, 0, 1, 1},     {19, 0, 1, 1},      {4, 0, 1, 2},
        {6, 0, 1, 2},  {8, 0, 1, 2},  {2, 0, 1, 3},     {3, 0, 1, 4},       {5, 0, 1, 5},
        {7, 0, 1, 6},  {20, 0, 1, 7}, {0x114, 0, 1, 7}, {30, 4, 5, 9},      {30, 4, 0, 7},
        {30, 4, 3, 8}, {21, 0, 0, 7}, {255, 9, 9, 8},   {0x1ff, -1, -1, 8}, {0x100, 5, 6, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(cm_convstate(k.raw, k.aux3, k.aux4), k.state)
            << k.raw << " " << k.aux3 << " " << k.aux4;
}

TEST(ClustmState, NodeSetTest) {
    // Each word holds 32 nodes, lowest bit first, so node 127 is bit 31 of word 3. Node 1 has the
    // same bit position as node 33 but lies in word 0. Numbers outside 0 to 127 and a null set
    // count as not present.
    uint32_t set[4] = {0, 0x2, 0, 0x80000000u};
    EXPECT_TRUE(__clustm_ns_test(set, 33));  // bit 1 of word 1
    EXPECT_FALSE(__clustm_ns_test(set, 1));
    EXPECT_TRUE(__clustm_ns_test(set, 127));
    EXPECT_FALSE(__clustm_ns_test(set, 128));
    EXPECT_FALSE(__clustm_ns_test(set, -1));
    EXPECT_FALSE(__clustm_ns_test(nullptr, 0));
}

TEST(ClustmControl, Timing) {
    testsupport::TempRoot root;
    // No daemon is started, because reading and setting the times sends nothing.
    Handle c;
    ASSERT_NE(c.h, nullptr);
    int v = 0;
    EXPECT_EQ(cm_control(c.h, CM_GET_TIMEOUT, &v), 0);
    EXPECT_EQ(v, 15000);
    EXPECT_EQ(cm_control(c.h, CM_GET_RETRY, &v), 0);
    EXPECT_EQ(v, 2000);
    EXPECT_EQ(cm_control(c.h, CM_SET_TIMEOUT, reinterpret_cast<void *>(intptr_t{700})), 0);
    EXPECT_EQ(cm_control(c.h, CM_SET_RETRY, reinterpret_cast<void *>(intptr_t{70})), 0);
    EXPECT_EQ(c.h->timeout_ms, 700);
    EXPECT_EQ(c.h->retry_ms, 70);
    // Covers unknown operations, a retry of zero or less, a negative timeout, and a get operation
    // with a null address for its result.
    struct Bad {
        int op;
        intptr_t value;
    } bad[] = {
        {5, 0},           {0, 0}, {CM_SET_RETRY, 0}, {CM_SET_RETRY, -1}, {CM_SET_TIMEOUT, -1},
        {CM_GET_RETRY, 0}};
    for (const Bad &b : bad) {
        EXPECT_EQ(cm_control(c.h, b.op, reinterpret_cast<void *>(b.value)), -1) << b.op;
        EXPECT_EQ(err(), CM_EINVAL) << b.op;
        EXPECT_STREQ(cm_sperror(), "invalid parameter");
    }
    // The refused values have left the earlier setting as it was.
    EXPECT_EQ(c.h->retry_ms, 70);
    EXPECT_EQ(cm_control(nullptr, CM_GET_RETRY, &v), -1);
}

TEST(ClustmErrors, TextsAndPerThreadNumbers) {
    // The valid numbers run from 0 to 8, so 9 and -1 are the nearest ones on either side without a
    // text.
    ASSERT_EQ(cm_nerr, 9);
    EXPECT_STREQ(cm_errstr[1], "invalid cluster name");
    EXPECT_STREQ(cm_errstr[5], "rpc request timed out");
    EXPECT_STREQ(cm_errstr[6], "out of memory");
    *__cm_errno() = 9;
    EXPECT_STREQ(cm_sperror(), "unknown error");
    *__cm_errno() = -1;
    EXPECT_STREQ(cm_sperror(), "unknown error");

    EXPECT_EQ(__cm_errno(), &cm_errno);  // the main thread's is the process-wide one
    // A value left here as a marker: the last check finds it changed if the other thread writes to
    // the same cell.
    cm_errno = CM_EPERM;
    {
        testsupport::StderrCapture cap;
        cm_perror("pfx");
        EXPECT_EQ(cap.text(), "pfx: permission denied\n");
    }
    int *cell = nullptr;
    int seen_there = -1;
    std::thread t([&] {
        cell = __cm_errno();
        seen_there = *cell;
        // A name with a slash makes the request fail with a known number, without any daemon or
        // waiting.
        Handle c("a/b");
        cm_stop_all(c.h);
        // Combines both readings in one number: a start at 0 gives 0 * 100 + 8 = 8, while a start
        // at 4 would give 408.
        seen_there = seen_there * 100 + err();
    });
    t.join();
    EXPECT_NE(cell, &cm_errno);
    EXPECT_EQ(seen_there, CM_ECOMM);  // started at 0, then 8
    EXPECT_EQ(cm_errno, CM_EPERM);    // untouched by the other thread
}

}  // namespace
