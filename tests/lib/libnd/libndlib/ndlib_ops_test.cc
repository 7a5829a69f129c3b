// Netdisk device operations on every up node, against the membership and
// shared-disk daemon stand-ins as separate processes, on a cluster of three
// nodes named by their loopback addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostile_rpcd.h"
#include "ndlib.h"
#include "ndsd_fixture.h"
#include "ndshared.h"
#include "test_support.h"

namespace {

using testsupport::NdsdDaemon;
using testsupport::NdsdRequest;
using testsupport::node_address;
using testsupport::TempRoot;

// The membership stand-in of cluster "c1" under the test's root.
class Membership {
  public:
    // Spawns the daemon, then polls for its record file as the sign that it has come up: at most
    // 500 tries of 10 ms, about 5 seconds. The masks are strings with one bit per node, node 0
    // lowest, so "5" names nodes 0 and 2.
    Membership(const TempRoot &root, const std::string &mask_a, const std::string &mask_b) {
        std::string rec = root.path() + "/var/tmp/clustd.rec";
        pid_ =
            testsupport::spawn({CLUSTD_PATH, "--root", root.path(), "--cluster", "c1", "--record",
                                rec, "--nnodes", "8", "--mask-a", mask_a, "--mask-b", mask_b},
                               root.path() + "/var/tmp/clustd.log");
        struct stat st;
        for (int i = 0; i < 500 && stat(rec.c_str(), &st) != 0; ++i)
            usleep(10000);
    }
    ~Membership() { testsupport::stop(pid_); }

  private:
    pid_t pid_ = -1;
};

// A handle for a cluster whose nodes are the given host names, with a
// membership handle and no CCD attachment.
void make_handle(ndlib_handle &h, const std::vector<std::string> &hosts, const char *me) {
    // Some callers pass an uninitialised handle, so the fields not set below get their zeros here.
    memset(&h, 0, sizeof h);
    strcpy(h.cluster_name, "c1");
    h.num_nodes = static_cast<int>(hosts.size());
    // strdup gives the handle its own heap copies, because hosts is usually a temporary that ends
    // with the call.
    for (size_t i = 0; i < hosts.size(); ++i)
        h.hosts[i].hostname = strdup(hosts[i].c_str());
    // The name has to match the --cluster argument that Membership passes. Callers check cm_h for
    // null themselves.
    h.cm_h = cm_getclustmbyname("c1");
    strcpy(h.node_name, me);
}

// Fixture with three nodes on loopback addresses. A test body calls start() first: until then no
// daemon runs and h is all zero.
class NdlibCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::loopback_nodes_assigned(3))
            GTEST_SKIP() << "needs 127.0.0.2-4 on the loopback interface (run as root)";
    }
    // gtest calls TearDown after a skipped SetUp too, and h is then still zeroed. In a test that
    // ran, the handle is closed while both daemons are still up, since the members are destroyed
    // later.
    void TearDown() override { ndlib_close(&h); }

    // Membership with mask A and B, the shared-disk stand-in with answers.
    void start(const std::string &mask_a, const std::string &mask_b,
               const std::vector<std::string> &answers = {}) {
        // Membership comes up before make_handle asks for the cluster handle. Each string in
        // answers names a node, an operation and the reply to give, such as "<node> enable
        // status=1". The ASSERT macros return from the function they stand in, which is why
        // start() returns void.
        cm.reset(new Membership(root, mask_a, mask_b));
        std::string why;
        ASSERT_TRUE(
            nd.start({node_address(0), node_address(1), node_address(2)}, answers, {}, &why))
            << why;
        make_handle(h, {node_address(0), node_address(1), node_address(2)}, "127.0.0.2");
        ASSERT_NE(h.cm_h, nullptr);
    }
    // Lists the requests as "node operation", in the order the daemon recorded them. The list
    // covers the whole test, so the requests of two operations appear one after the other.
    std::vector<std::string> nodes_asked() {
        std::vector<std::string> out;
        for (const NdsdRequest &r : nd.requests())
            out.push_back(r.node + " " + r.name);
        return out;
    }

    // Members are destroyed in reverse order, so root has to stay declared before cm and nd: the
    // daemons then end before the directory they work under.
    TempRoot root;
    std::unique_ptr<Membership> cm;
    NdsdDaemon nd;
    ndlib_handle h = {};
};

// Mask A "7" holds nodes 0 to 2 and mask B "5" only 0 and 2. Node 1 is in one set but not in both,
// so it counts as down.
TEST_F(NdlibCluster, HostsAreUpInBothSets) {
    start("7", "5");
    ASSERT_EQ(ndlib_hosts(&h), 0);
    EXPECT_EQ(h.hosts[0].up, 1);
    EXPECT_EQ(h.hosts[1].up, 0);
    EXPECT_EQ(h.hosts[2].up, 1);
}

// Node 0 has no special answer and succeeds, node 1 answers status 1, and that ends the operation:
// node 2 is up but must not appear among the requests. The node's status becomes err_value, and 22
// is the sub-system of enable.
TEST_F(NdlibCluster, EnableStopsAtTheSecondFailingNode) {
    start("7", "7", {node_address(1) + " enable status=1"});
    EXPECT_EQ(ndlib_enable(&h, 12), -1);
    EXPECT_EQ(h.err_subsys, 22);
    EXPECT_EQ(h.err_value, 1);
    std::vector<std::string> want = {node_address(0) + " enable", node_address(1) + " enable"};
    EXPECT_EQ(nodes_asked(), want);
    for (const NdsdRequest &r : nd.requests())
        EXPECT_EQ(r.minor, 12);
}

// The two operations share one request list, so it shows that disable finishes its round over
// nodes 0 and 2 before resync begins its own.
TEST_F(NdlibCluster, DisableAndResyncAskEveryUpNodeInOrder) {
    start("7", "5");  // node 1 is down
    EXPECT_EQ(ndlib_disable(&h, 4), 0);
    EXPECT_EQ(ndlib_resync(&h), 0);
    std::vector<std::string> want = {node_address(0) + " disable", node_address(2) + " disable",
                                     node_address(0) + " resync", node_address(2) + " resync"};
    EXPECT_EQ(nodes_asked(), want);
}

// The answer "* *" makes any operation fail on any node. The same handle serves both calls, so the
// second result also shows that resync replaces the sub-system left by disable.
TEST_F(NdlibCluster, FailurePairsOfEachOperation) {
    start("7", "7", {"* * status=1"});
    EXPECT_EQ(ndlib_disable(&h, 1), -1);
    EXPECT_EQ(h.err_subsys, 21);
    EXPECT_EQ(ndlib_resync(&h), -1);
    EXPECT_EQ(h.err_subsys, 23);
    EXPECT_EQ(h.err_value, 1);
}

// Unlike enable, a failing node does not end the round here. The call returns -1 but still fills
// the links of the other nodes, each at its host index, so the slot of node 1 stays empty even
// though its reply carried a text. The err_value is 0, not the status 1 which that node gave.
TEST_F(NdlibCluster, VerboseCollectsEachNodesLink) {
    start("7", "7", {node_address(1) + " slink status=1 text=ignored"});
    netdisk_info rec = {};
    rec.num_dpaths = 1;
    strcpy(rec.dpaths[0], "/dev/rdsk/c1t0d0s0");
    EXPECT_EQ(ndlib_verbose(&h, &rec), -1);  // node 1 gives none...
    EXPECT_EQ(h.err_subsys, 20);
    EXPECT_EQ(h.err_value, 0);
    // ...and the others are still asked.
    EXPECT_EQ(std::string(rec.links[0]), "/dev/rdsk/c1t0d0s0@" + node_address(0));
    EXPECT_STREQ(rec.links[1], "");
    EXPECT_EQ(std::string(rec.links[2]), "/dev/rdsk/c1t0d0s0@" + node_address(2));
    EXPECT_EQ(nd.requests().size(), 3u);
}

// Links are asked for only when the record has a single path. With two, the call succeeds without
// sending a request.
TEST_F(NdlibCluster, VerboseAsksNothingForSeveralPaths) {
    start("7", "7");
    netdisk_info rec = {};
    rec.num_dpaths = 2;
    EXPECT_EQ(ndlib_verbose(&h, &rec), 0);
    EXPECT_TRUE(nd.requests().empty());
}

// Answers out of range (codes of any size, texts longer than a link, or than
// an answer may be): each operation gives its documented pair.
struct OddNdsdAnswer {
    const char *what;
    std::string rule;  // for node 1
    int (*op)(ndlib_handle *, netdisk_info *);
    int subsys, value;
};

TEST_F(NdlibCluster, AnswersOutOfRangeGiveTheDocumentedPair) {
    auto enable = [](ndlib_handle *h, netdisk_info *) { return ndlib_enable(h, 3); };
    auto disable = [](ndlib_handle *h, netdisk_info *) { return ndlib_disable(h, 3); };
    auto resync = [](ndlib_handle *h, netdisk_info *) { return ndlib_resync(h); };
    auto verbose = [](ndlib_handle *h, netdisk_info *r) { return ndlib_verbose(h, r); };
    const OddNdsdAnswer cases[] = {
        {"lowest status", "enable status=-2147483648", enable, 22, 1},
        {"highest status and errno", "enable status=2147483647 errno=-1", enable, 22, 1},
        {"status -1", "disable status=-1", disable, 21, 1},
        {"large status", "resync status=99999 errno=99999", resync, 23, 1},
        {"a link of 256 characters", "slink text=" + std::string(256, 'l'), verbose, 20, 0},
        {"a link of 1024 characters", "slink text=" + std::string(1024, 'l'), verbose, 20, 0},
        {"a text beyond an answer's bound", "slink text=" + std::string(5000, 'l'), verbose, 20, 0},
    };
    for (const OddNdsdAnswer &c : cases) {
        SCOPED_TRACE(c.what);
        cm.reset();  // the old membership stand-in gone before the next binds its name
        start("7", "7", {node_address(1) + " " + c.rule});
        netdisk_info rec = {};
        rec.num_dpaths = 1;
        strcpy(rec.dpaths[0], "/dev/rdsk/c1t0d0s0");
        strcpy(rec.links[1], "before");
        h.err_subsys = h.err_value = -7;
        EXPECT_EQ(c.op(&h, &rec), -1);
        EXPECT_EQ(h.err_subsys, c.subsys);
        EXPECT_EQ(h.err_value, c.value);
        EXPECT_STREQ(rec.links[1], "before");
        nd.stop();
        ndlib_close(&h);
    }
}

// Replies no shared-disk daemon sends, from a hostile daemon of the test's
// own at this host's name: a text whose declared length runs past the reply
// or past an answer's bound, a reply cut short. Each operation gives its
// documented pair, and nothing grows without bound.
TEST(NdlibHostileNdsd, RepliesThatDoNotDecode) {
    char me[256] = "";
    ASSERT_EQ(gethostname(me, sizeof me), 0);
    const struct {
        const char *what;
        const char *body;
    } cases[] = {
        {"a text of 4 GB", "00000000 00000000 00000000 fffffffe 6c6c6c6c"},
        {"a text without end", "00000000 00000000 00000000 00000010 6c6c6c6c"},
        {"a text past the bound", "00000000 00000000 00000000 00000401 6c6c6c6c"},
        {"a reply cut short", "00000000 00000000"},
        {"an empty reply", ""},
    };
    TempRoot root;
    Membership cm(root, "1", "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::HostileRpcd d;
        ASSERT_TRUE(d.start(100251, std::string(c.body) + " close\n")) << d.log();
        ndlib_handle h;
        make_handle(h, {me}, me);
        ASSERT_NE(h.cm_h, nullptr);
        netdisk_info rec = {};
        rec.num_dpaths = 1;
        strcpy(rec.dpaths[0], "/dev/rdsk/c1t0d0s0");
        testsupport::StderrCapture err;  // the RPC library's call errors
        EXPECT_EQ(ndlib_enable(&h, 1), -1);
        EXPECT_EQ(h.err_subsys, 22);
        EXPECT_EQ(h.err_value, 1);
        EXPECT_EQ(ndlib_disable(&h, 1), -1);
        EXPECT_EQ(h.err_subsys, 21);
        EXPECT_EQ(ndlib_resync(&h), -1);
        EXPECT_EQ(h.err_subsys, 23);
        EXPECT_EQ(h.err_value, 1);
        EXPECT_EQ(ndlib_verbose(&h, &rec), -1);
        EXPECT_EQ(h.err_subsys, 20);
        EXPECT_STREQ(rec.links[0], "");
        EXPECT_EQ(ndshared_unlink_1_client(me, "/netdisk/rdsk/nd1"), -1);  // ndlib_delete: (18, -1)
        EXPECT_EQ(d.calls(), 5);
        ndlib_close(&h);
    }
}

// An answer's text is bounded: 1024 bytes are taken whole, 1025 are refused
// as a call that failed.
TEST(NdlibHostileNdsd, AnswerTextBound) {
    char me[256] = "";
    ASSERT_EQ(gethostname(me, sizeof me), 0);
    for (size_t n : {size_t{1024}, size_t{1025}}) {
        SCOPED_TRACE(n);
        char len[16];
        snprintf(len, sizeof len, "%08zx", n);
        std::string text;
        for (size_t i = 0; i < (n + 3) / 4 * 4; ++i)
            text += i < n ? "6c" : "00";
        testsupport::HostileRpcd d;
        ASSERT_TRUE(
            d.start(100251, "00000000 00000000 00000000 " + std::string(len) + " " + text + "\n"))
            << d.log();
        testsupport::StderrCapture err;
        const char *link = ndshared_slink_1_client(me, "/p");
        if (n == 1024)
            EXPECT_EQ(link != nullptr ? std::string(link) : "(none)", std::string(n, 'l'));
        else
            EXPECT_EQ(link, nullptr);
    }
}

// No cluster state: the pair (5, membership error), and nothing is asked.
TEST(NdlibHosts, NoClusterState) {
    TempRoot root;
    ndlib_handle h;
    make_handle(h, {"127.0.0.1"}, "x");
    ASSERT_NE(h.cm_h, nullptr);
    // The option value travels in the pointer argument itself, not behind it. Going through
    // intptr_t gives the integer the width of a pointer before the cast.
    ASSERT_EQ(cm_control(h.cm_h, CM_SET_TIMEOUT, reinterpret_cast<void *>(intptr_t{300})), 0);
    ASSERT_EQ(cm_control(h.cm_h, CM_SET_RETRY, reinterpret_cast<void *>(intptr_t{100})), 0);
    EXPECT_EQ(ndlib_enable(&h, 1), -1);
    EXPECT_EQ(h.err_subsys, 5);
    EXPECT_NE(h.err_value, 0);
    ndlib_close(&h);
}

// One record and cluster state with the expected outcome. On failure only the error pair is
// compared; dest, dest_path and masters_after count only when result is 0.
struct DestCase {
    const char *what;
    std::vector<std::string> hosts;  // the cluster's host names
    const char *mask;                // up nodes (both sets)
    const char *me;                  // this node's name
    std::vector<std::string> nodes;  // the record's node entries
    int masters, num_dpaths;
    int result, subsys;
    std::vector<int> dest;
    const char *dest_path;
    int masters_after;
};

// In "masters lowered", mask "5" leaves hosts 0 and 2 up, so dest is {0, 2} and masters drops from
// 3 to 2. With three paths and one master, gamma gets /p1 although its entry is the third; with
// three masters it gets its own /p3. A node that is not listed gets an empty dest_path.
TEST(NdlibDest, Cases) {
    const DestCase cases[] = {
        {"every listed node down",
         {"alpha", "beta", "gamma"},
         "4",
         "alpha",
         {"alpha", "beta"},
         1,
         2,
         -1,
         0,
         {},
         "",
         1},
        {"prefix match",
         {"alpha-priv", "beta-priv"},
         "3",
         "alpha-priv",
         {"alpha", "beta"},
         1,
         2,
         0,
         0,
         {0, 1},
         "/p1",
         1},
        {"own entry second",
         {"alpha", "beta"},
         "3",
         "beta",
         {"alpha", "beta"},
         1,
         2,
         0,
         0,
         {0, 1},
         "/p2",
         1},
        {"other layout: path 0",
         {"alpha", "beta", "gamma"},
         "7",
         "gamma",
         {"alpha", "beta", "gamma"},
         1,
         3,
         0,
         0,
         {0, 1, 2},
         "/p1",
         1},
        {"all masters",
         {"alpha", "beta", "gamma"},
         "7",
         "gamma",
         {"alpha", "beta", "gamma"},
         3,
         3,
         0,
         0,
         {0, 1, 2},
         "/p3",
         3},
        {"masters lowered",
         {"alpha", "beta", "gamma"},
         "5",
         "alpha",
         {"alpha", "beta", "gamma"},
         3,
         3,
         0,
         0,
         {0, 2},
         "/p1",
         2},
        {"this node not listed",
         {"alpha", "beta"},
         "3",
         "delta",
         {"alpha"},
         1,
         1,
         0,
         0,
         {0},
         "",
         1},
    };
    for (const DestCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        Membership cm(root, c.mask, c.mask);
        ndlib_handle h;
        make_handle(h, c.hosts, c.me);
        netdisk_info rec = {};
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            strcpy(rec.nodes[i], c.nodes[i].c_str());
            // Entry i gets the path "/p" plus i + 1, so dest_path tells which entry was chosen.
            snprintf(rec.dpaths[i], sizeof rec.dpaths[i], "/p%zu", i + 1);
        }
        rec.num_nodes = static_cast<int>(c.nodes.size());
        rec.num_dpaths = c.num_dpaths;
        rec.masters = c.masters;
        EXPECT_EQ(ndlib_dest(&h, &rec), c.result);
        if (c.result != 0) {
            EXPECT_EQ(h.err_subsys, c.subsys);
            EXPECT_EQ(h.err_value, 0);
        } else {
            std::vector<int> dest;
            // The record started as zeros, and 0 is a valid host index. Unused slots must
            // therefore have been set negative by ndlib_dest, or they would show up here as extra
            // entries for host 0.
            for (int d : rec.dest)
                if (d >= 0)
                    dest.push_back(d);
            EXPECT_EQ(dest, c.dest);
            EXPECT_STREQ(rec.dest_path, c.dest_path);
            EXPECT_EQ(rec.masters, c.masters_after);
        }
        ndlib_close(&h);
    }
}

// All 16 node entries in use: the scan ends after the 16th.
TEST(NdlibDest, SixteenEntries) {
    TempRoot root;
    Membership cm(root, "1", "1");
    ndlib_handle h;
    make_handle(h, {"n"}, "n");
    netdisk_info rec;
    // With no zero byte left over from initialisation, the string compare of dest_path below holds
    // only if ndlib_dest writes the terminator itself.
    memset(&rec, 'n', sizeof rec);  // entries without an end, dest_path too
    // Cuts each entry to "n", the name of the only host, so all 16 entries match it.
    for (auto &e : rec.nodes)
        e[1] = '\0';
    rec.masters = 16;
    rec.num_nodes = rec.num_dpaths = 16;
    for (auto &p : rec.dpaths)
        strcpy(p, "/p");
    EXPECT_EQ(ndlib_dest(&h, &rec), 0);
    // Every slot is 0 because dest holds the index of the host, not the position of the entry.
    for (int d : rec.dest)
        EXPECT_EQ(d, 0);
    EXPECT_EQ(rec.masters, 16);
    EXPECT_STREQ(rec.dest_path, "/p");
    ndlib_close(&h);
}

// Sub-system 1 is logged with the CCD error text, the other value used here as a plain number
// pair. The three ndlib_log calls and the notification give four records, compared in call order.
TEST(NdlibLog, Texts) {
    testsupport::SyslogCapture cap;
    ndlib_handle h = {};
    h.err_subsys = 3;
    h.err_value = 1;
    ndlib_log(&h, LOG_WARNING, "QUAMcluster", "ndadm", 77, "x");
    h.err_subsys = 1;
    h.err_value = 61;
    ndlib_log(&h, LOG_ERR, "QUAMcluster", "ndadm", 78, "y");
    h.err_value = 99;  // no such CCD code: an empty text
    ndlib_log(&h, LOG_ERR, "P", "c", 1, std::string(400, 'z').c_str());
    ndlib_notify_change();
    std::vector<testsupport::SyslogRecord> r = cap.records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].ident, "ID[QUAMcluster.ndadm.77]");
    EXPECT_EQ(r[0].priority, LOG_WARNING);
    EXPECT_EQ(r[0].text, "sub-sys:3, err-val:1, x\n");
    EXPECT_EQ(r[1].text, "CCD error 61: CCD query no matching rows found, y\n");
    // The 400-character argument does not fit, so the message is cut at 255 characters.
    EXPECT_EQ(r[2].text.size(), 255u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r[2].text.rfind("CCD error 99: , zzz", 0), 0u) << r[2].text;
    EXPECT_EQ(r[3].ident, "ID[QUAMcluster.ndsync.1234]");
    EXPECT_EQ(r[3].priority, LOG_ERR);
    EXPECT_EQ(r[3].facility, LOG_LOCAL0);
    EXPECT_EQ(r[3].text, "Netdisk devices have changed\n");
}

// Refused before anything is sent: no name, an empty one, and for delete a
// name that would make another path on the nodes.
TEST(NdlibNames, RefusedWithoutAsking) {
    ndlib_handle h = {};
    netdisk_info rec;
    // The cast is needed because a braced list of a bare nullptr and a string literal has no
    // common type to deduce.
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        // Reset on each round, so that the 17 checked below comes from this call and not from the
        // previous name.
        h.err_subsys = -1;
        EXPECT_EQ(ndlib_devinfo(&h, &rec, name), -1);
        EXPECT_EQ(h.err_subsys, 17);
    }
    for (const char *name : {static_cast<const char *>(nullptr), "", "../../etc/x", "a/b"}) {
        h.err_subsys = -1;
        EXPECT_EQ(ndlib_delete(&h, name), -1);
        EXPECT_EQ(h.err_subsys, 17);
        EXPECT_EQ(h.err_value, 0);
    }
}

}  // namespace
