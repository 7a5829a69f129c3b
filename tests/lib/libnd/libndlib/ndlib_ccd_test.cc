// The netdisk handle, lookups and CCD changes against the CCD daemon stand-in
// (and, for the operations on the nodes, the membership and shared-disk
// stand-ins), each a separate process over the real transports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccdd_standin.h"
#include "cluster_paths.h"
#include "ndlib.h"
#include "ndsd_fixture.h"
#include "test_support.h"

namespace {

using testsupport::CcddStandin;
using testsupport::node_address;
using testsupport::TempRoot;

const char kFormat[] =
    "NETDISK_fmt:dev_name:min_num:nodes:dpaths:log_name:sdevs:ilace:size:rev:masters:mode:"
    "uid:gid\nNETDISK_idx:1\nNETDISK_sync:ccd_nofreeze\n";

std::string cdb(int nodes, const std::string &mode = "panic", const std::string &extra = "") {
    std::string s = "cmm.nodes: " + std::to_string(nodes) + "\n";
    for (int i = 0; i < nodes; ++i)
        s += "cluster.node." + std::to_string(i) + ".hostname: " + node_address(i) + "\n";
    return s + "cmm.failfastmode: " + mode + "\n" + extra;
}

class NdlibCcd : public ::testing::Test {
  protected:
    // The cluster "c1": its name file, its configuration and its CCD rows.
    bool start(const std::string &rows, const std::string &config = cdb(3),
               const std::string &script = "") {
        testsupport::write_file(root.at(CL_DEFAULT_CLUSTERNAME_FILE), "c1\n");
        testsupport::write_file(root.path() + "/etc/opt/QUAMcluster/conf/c1.cdb", config);
        return ccdd.start({{"c1", std::string(kFormat) + rows + "\n"}}, script);
    }
    // Keeps only the records of procedure 2, the lookups, so tests can count queries without the
    // other calls. The scripts given to start name the same procedure by their leading 2.
    std::vector<testsupport::CcddRecord> queries() {
        std::vector<testsupport::CcddRecord> q;
        for (const testsupport::CcddRecord &r : ccdd.records())
            if (r.at("proc") == "2")
                q.push_back(r);
        return q;
    }
    // Runs also after a test has closed h itself, which works because closing a zeroed handle
    // succeeds and releases nothing.
    void TearDown() override { ndlib_close(&h); }

    TempRoot root;
    CcddStandin ccdd{root};
    ndlib_handle h = {};
};

TEST_F(NdlibCcd, OpenFillsTheHandle) {
    // Eight nodes is the largest count tested that opens; ConfigurationFailures shows nine
    // refused. The mode "halt" must come out as failfast_mode 1.
    ASSERT_TRUE(start("", cdb(8, "halt"))) << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0) << h.err_subsys << " " << h.err_value;
    EXPECT_STREQ(h.cluster_name, "c1");
    EXPECT_EQ(h.num_nodes, 8);
    EXPECT_EQ(std::string(h.hosts[7].hostname), node_address(7));
    EXPECT_EQ(h.failfast_mode, 1);
    EXPECT_NE(h.ccd_h, nullptr);
    EXPECT_EQ(h.ccd_h->attempts, ~0u);
    EXPECT_NE(h.cm_h, nullptr);
    char host[256];
    gethostname(host, sizeof host);
    EXPECT_STREQ(h.node_name, host);
    EXPECT_EQ(h.err_subsys, 0);
    // Closed: all zero; a second close releases nothing.
    ndlib_close(&h);
    ndlib_handle zero = {};
    // Comparing the bytes of the whole structure makes this stricter than a check of single
    // fields: a pointer or count left behind anywhere would show.
    EXPECT_EQ(memcmp(&h, &zero, sizeof h), 0);
    EXPECT_EQ(ndlib_close(&h), 0);
    EXPECT_EQ(ndlib_close(nullptr), -1);
}

struct ConfigCase {
    const char *what;
    std::string config;
    int subsys, value;
    const char *err;  // standard error
};

TEST_F(NdlibCcd, ConfigurationFailures) {
    // The mode is matched by case: "panic" opens elsewhere, while "Panic" gives the pair (6, 0).
    // For too many nodes the value is the count itself, 9. A missing entry and a reference to an
    // undefined name share subsystem 3 and differ in the value, 1 against 5.
    const ConfigCase cases[] = {
        {"9 nodes", cdb(9), 12, 9, "ndlib_open: MAX_NODES exceeded\n"},
        {"Panic", cdb(2, "Panic"), 6, 0, ""},
        {"no failfast mode", "cmm.nodes: 1\ncluster.node.0.hostname: a\n", 3, 1, ""},
        {"no host name of node 1", "cmm.nodes: 2\ncluster.node.0.hostname: a\n", 3, 1, ""},
        {"dangling reference", "cmm.nodes: ${x}\n", 3, 5, ""},
    };
    ASSERT_TRUE(start("")) << ccdd.log();
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_file(root.path() + "/etc/opt/QUAMcluster/conf/c1.cdb", c.config);
        testsupport::StderrCapture err;
        EXPECT_EQ(ndlib_open(&h), -1);
        EXPECT_EQ(h.err_subsys, c.subsys);
        EXPECT_EQ(h.err_value, c.value);
        EXPECT_EQ(err.text(), c.err);
        // What the open had acquired is released: only the pair remains.
        ndlib_handle pair_only = {};
        pair_only.err_subsys = c.subsys;
        pair_only.err_value = c.value;
        EXPECT_EQ(memcmp(&h, &pair_only, sizeof h), 0);
    }
    unlink((root.path() + "/etc/opt/QUAMcluster/conf/c1.cdb").c_str());
    EXPECT_EQ(ndlib_open(&h), -1);
    EXPECT_EQ(h.err_subsys, 2);
    EXPECT_EQ(h.err_value, ENOENT);
    // A FIFO in its place is not waited on.
    ASSERT_EQ(mkfifo((root.path() + "/etc/opt/QUAMcluster/conf/c1.cdb").c_str(), 0600), 0);
    // A blocking open for reading on a FIFO waits until a writer appears, and here none does, so
    // returning at all is part of what is checked.
    EXPECT_EQ(ndlib_open(&h), -1);
    EXPECT_EQ(h.err_subsys, 2);
    EXPECT_EQ(h.err_value, ENXIO);
}

TEST_F(NdlibCcd, HostNameByReference) {
    ASSERT_TRUE(start("",
                      "cmm.nodes: 1\ncluster.node.0.hostname: ${real}\nreal: alpha\n"
                      "cmm.failfastmode: off\n"))
        << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0);
    EXPECT_STREQ(h.hosts[0].hostname, "alpha");
    EXPECT_EQ(h.failfast_mode, 0);
}

// Thirteen fields in the order of kFormat: sdevs, ilace and size are the three empty ones after
// lg1, then come revision 0003 and masters 1. The nodes and paths fields hold comma-separated
// lists. The text ends in a newline, which tests strip where a bare row is needed.
const char kRow1[] =
    "NETDISK:nd1:12:alpha,beta:/dev/rdsk/c1t0d0s0,/dev/rdsk/c2t0d0s0:lg1::::0003:1:"
    "0600:0:3\n";

TEST_F(NdlibCcd, DevinfoReadsOneRow) {
    ASSERT_TRUE(start(kRow1)) << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0);
    netdisk_info rec;
    ASSERT_EQ(ndlib_devinfo(&h, &rec, "nd1"), 0);
    // Index 1 is the second path of the comma-separated list.
    EXPECT_STREQ(rec.dpaths[1], "/dev/rdsk/c2t0d0s0");
    // The first query offers 1 byte, the second the length reported + 1.
    std::vector<testsupport::CcddRecord> q = queries();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].at("len"), "1");
    EXPECT_EQ(q[0].at("col_names"), "dev_name");
    EXPECT_EQ(q[0].at("col_entries"), "nd1");
    // The newline at the end of kRow1 is not part of the length expected here, hence the - 1.
    EXPECT_EQ(q[1].at("len"), std::to_string(strlen(kRow1) - 1));
    // The CCD client drops white space from a value: " nd1 " asks for nd1.
    memset(&rec, 0, sizeof rec);
    ASSERT_EQ(ndlib_devinfo(&h, &rec, " nd1\t"), 0) << h.err_subsys << " " << h.err_value;
    EXPECT_STREQ(rec.dev_name, "nd1");
}

TEST_F(NdlibCcd, LookupFailures) {
    std::string two = std::string(kRow1) + "NETDISK:nd1:13:a:p:l::::0001:1:0:0:0\n";
    // The last row has a literal '*' in its name. It does not match a lookup of nd1, but does
    // match the pattern "nd*", which therefore finds three rows.
    ASSERT_TRUE(start(two + "NETDISK:nd*x:1:a:p:l::::1:1:0:0:0\n")) << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0);
    netdisk_info rec;
    EXPECT_EQ(ndlib_devinfo(&h, &rec, "nd1"), -1);  // two rows
    EXPECT_EQ(h.err_subsys, 16);
    EXPECT_EQ(h.err_value, 0);
    EXPECT_EQ(ndlib_devinfo(&h, &rec, "nd9"), -1);  // none
    EXPECT_EQ(h.err_subsys, 1);
    EXPECT_EQ(h.err_value, 61);
    // A missing name must be refused before any request goes out, so the number of queries
    // recorded may not change.
    size_t before = queries().size();
    EXPECT_EQ(ndlib_devinfo(&h, &rec, nullptr), -1);
    EXPECT_EQ(h.err_subsys, 17);
    EXPECT_EQ(queries().size(), before);  // nothing sent
    // A wildcard in the name matches another row: not the device asked for.
    EXPECT_EQ(ndlib_devinfo(&h, &rec, "nd*"), -1);
    EXPECT_EQ(h.err_subsys, 16);  // it matched all three rows
}

// A name of white space alone is no name: the CCD client would send an empty
// value, which every row matches, so a delete would remove every device.
TEST_F(NdlibCcd, WhiteSpaceNameIsNoName) {
    ASSERT_TRUE(start(kRow1)) << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0);
    netdisk_info rec;
    for (const char *name : {" ", "\t \n"}) {
        // Set to a value the library is not expected to leave, so that the 17 checked below must
        // come from this call and not from the one before it.
        h.err_subsys = -1;
        EXPECT_EQ(ndlib_delete(&h, name), -1);
        EXPECT_EQ(h.err_subsys, 17);
        EXPECT_EQ(h.err_value, 0);
        h.err_subsys = -1;
        EXPECT_EQ(ndlib_devinfo(&h, &rec, name), -1);
        EXPECT_EQ(h.err_subsys, 17);
    }
    // The row must still be in the CCD file after both delete calls; the next check shows that no
    // lookup was sent either.
    EXPECT_NE(testsupport::read_file(ccdd.ccd_path("c1")).find(kRow1), std::string::npos);
    EXPECT_TRUE(queries().empty());
}

// Every answer 12 makes the buffer grow to the length reported, however many
// there are: the row is read whole.
TEST_F(NdlibCcd, RepeatedTooSmallAnswers) {
    // The row is 735 bytes with its newline, so the last query must offer 734. The long fields
    // make it far larger than the 1-byte probe.
    std::string big = "NETDISK:big:1:" + std::string(200, 'n') + ":" + std::string(250, 'p') + "," +
                      std::string(250, 'q') + ":l::::0001:1:0:0:0\n";
    ASSERT_TRUE(start(big, cdb(3), "2 code 12 first 3\n")) << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0);
    netdisk_info rec;
    ASSERT_EQ(ndlib_devinfo(&h, &rec, "big"), 0) << h.err_subsys << " " << h.err_value;
    EXPECT_EQ(std::string(rec.dpaths[1]), std::string(250, 'q'));
    std::vector<testsupport::CcddRecord> q = queries();
    // The script makes the first three queries fail with 12, and two more are needed to read the
    // row, which makes five.
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q.back().at("len"), std::to_string(big.size() - 1));
}

// Returns the texts of the change announcements only, picked by message identifier, so other
// system log lines captured meanwhile do not disturb the counts.
std::vector<std::string> announcements(const testsupport::SyslogCapture &cap) {
    std::vector<std::string> out;
    for (const testsupport::SyslogRecord &r : cap.records())
        if (r.ident == "ID[QUAMcluster.ndsync.1234]")
            out.push_back(r.text);
    return out;
}

TEST_F(NdlibCcd, AddAndRestoreAnnounceTheChange) {
    ASSERT_TRUE(start("")) << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0);
    testsupport::SyslogCapture cap;
    netdisk_info rec;
    ASSERT_EQ(ndlib_parse(&h, &rec, kRow1), -1);  // the newline
    // The parser refuses a row with its trailing newline, so the row is cut one character short
    // before it is parsed and stored.
    std::string row(kRow1, strlen(kRow1) - 1);
    ASSERT_EQ(ndlib_parse(&h, &rec, row.c_str()), 0);
    ASSERT_EQ(ndlib_add(&h, &rec), 0);
    EXPECT_NE(testsupport::read_file(ccdd.ccd_path("c1")).find(row + "\n"), std::string::npos);
    std::vector<testsupport::CcddRecord> all = ccdd.records();
    // "NETDISK:" is 8 characters; the key does not travel in the row field, which starts at the
    // device name.
    EXPECT_EQ(all.back().at("row"), row.substr(8));
    EXPECT_EQ(all.back().at("col_names"), NETDISK_COLS);
    EXPECT_EQ(ndlib_add(&h, &rec), -1);  // it is there already
    EXPECT_EQ(h.err_subsys, 1);
    EXPECT_EQ(ndlib_restore(&h, row.c_str()), 0);
    // Two announcements for three calls: the add and the restore each make one, the refused second
    // add makes none.
    std::vector<std::string> want(2, "Netdisk devices have changed\n");
    EXPECT_EQ(announcements(cap), want);
}

// A record whose row the library could not read back as the same device is
// refused by the add and by the change before anything is sent or changed,
// with the pair the lookup would give.
struct Unstorable {
    const char *what;
    void (*spoil)(netdisk_info &);
    int subsys;
};

TEST_F(NdlibCcd, RecordsThatWouldNotReadBackAreRefused) {
    const Unstorable cases[] = {
        {"empty name", [](netdisk_info &r) { r.dev_name[0] = '\0'; }, 17},
        {"name of white space", [](netdisk_info &r) { strcpy(r.dev_name, " \t"); }, 17},
        {"name with '/'", [](netdisk_info &r) { strcpy(r.dev_name, "../nd1"); }, 17},
        {"name with the wildcard", [](netdisk_info &r) { strcpy(r.dev_name, "nd*"); }, 16},
        {"blank in the name", [](netdisk_info &r) { strcpy(r.dev_name, "nd 1"); }, 16},
        {"tab in a node", [](netdisk_info &r) { strcpy(r.nodes[1], "be\tta"); }, 16},
        {"carriage return in a path", [](netdisk_info &r) { strcat(r.dpaths[0], "\r"); }, 16},
        {"blank in log_name", [](netdisk_info &r) { strcpy(r.log_name, "lg 1"); }, 16},
        {"',' in a node", [](netdisk_info &r) { strcpy(r.nodes[0], "a,b"); }, 16},
        {"dev_name without end",
         [](netdisk_info &r) { memset(r.dev_name, 'n', sizeof r.dev_name); }, 15},
        {"17 nodes", [](netdisk_info &r) { r.num_nodes = 17; }, 15},
    };
    ASSERT_TRUE(start(kRow1)) << ccdd.log();
    ASSERT_EQ(ndlib_open(&h), 0);
    std::string row(kRow1, strlen(kRow1) - 1);
    std::string file = testsupport::read_file(ccdd.ccd_path("c1"));
    for (const Unstorable &c : cases) {
        SCOPED_TRACE(c.what);
        netdisk_info rec;
        ASSERT_EQ(ndlib_parse(&h, &rec, row.c_str()), 0);
        c.spoil(rec);
        size_t sent = ccdd.records().size();
        h.err_subsys = h.err_value = -1;
        EXPECT_EQ(ndlib_add(&h, &rec), -1);
        EXPECT_EQ(h.err_subsys, c.subsys);
        EXPECT_EQ(h.err_value, 0);
        // No clustd runs: a change that went on would fail elsewhere (5).
        testsupport::StderrCapture err;
        h.err_subsys = h.err_value = -1;
        EXPECT_EQ(ndlib_change(&h, &rec), -1);
        EXPECT_EQ(h.err_subsys, c.subsys);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(ccdd.records().size(), sent);
    }
    EXPECT_EQ(testsupport::read_file(ccdd.ccd_path("c1")), file);
    // The wildcard is the handle's: with another one, '*' is a name's letter.
    ASSERT_EQ(ccd_wildchar(h.ccd_h, '#'), 0);
    netdisk_info rec;
    ASSERT_EQ(ndlib_parse(&h, &rec, row.c_str()), 0);
    strcpy(rec.dev_name, "nd*");
    EXPECT_EQ(ndlib_add(&h, &rec), 0) << h.err_subsys << " " << h.err_value;
    strcpy(rec.dev_name, "nd#");
    EXPECT_EQ(ndlib_add(&h, &rec), -1);
    EXPECT_EQ(h.err_subsys, 16);
}

// Delete, change: the CCD and the shared-disk daemon of every up node.
class NdlibNodes : public NdlibCcd {
  protected:
    void SetUp() override {
        if (!testsupport::loopback_nodes_assigned(3))
            GTEST_SKIP() << "needs 127.0.0.2-4 on the loopback interface (run as root)";
    }
    void start_nodes(const std::vector<std::string> &answers) {
        std::string rec = root.path() + "/var/tmp/clustd.rec";
        cm_pid =
            testsupport::spawn({CLUSTD_PATH, "--root", root.path(), "--cluster", "c1", "--record",
                                rec, "--nnodes", "3", "--mask-a", "7", "--mask-b", "7"},
                               root.path() + "/var/tmp/clustd.log");
        struct stat st;
        for (int i = 0; i < 500 && stat(rec.c_str(), &st) != 0; ++i)
            usleep(10000);
        std::string why;
        ASSERT_TRUE(
            nd.start({node_address(0), node_address(1), node_address(2)}, answers, {}, &why))
            << why;
    }
    void TearDown() override {
        NdlibCcd::TearDown();
        testsupport::stop(cm_pid);
    }
    // One string per request, in the order received: node, operation, minor, path. An enable or
    // disable has an empty path, so its string ends in a space, as in "enable 40 ".
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (const testsupport::NdsdRequest &r : nd.requests())
            out.push_back(r.node + " " + r.name + " " + std::to_string(r.minor) + " " + r.path);
        return out;
    }
    testsupport::NdsdDaemon nd;
    pid_t cm_pid = -1;
};

TEST_F(NdlibNodes, DeleteToleratesAnswer2AndAsksEveryNode) {
    ASSERT_TRUE(start(kRow1)) << ccdd.log();
    start_nodes({node_address(1) + " unlink status=1 errno=2"});
    ASSERT_EQ(ndlib_open(&h), 0);
    testsupport::SyslogCapture cap;
    EXPECT_EQ(ndlib_delete(&h, "nd1"), 0);
    // The delete succeeds, yet the pair still reports the tolerated answer; a caller must go by
    // the return value, not by the pair.
    EXPECT_EQ(h.err_subsys, 18);
    EXPECT_EQ(h.err_value, 2);
    std::vector<std::string> want;
    // Node 2 is in the list although node 1 answered with an error before it: one node's answer
    // does not cut the round short.
    for (int i = 0; i < 3; ++i)
        want.push_back(node_address(i) + " unlink 0 /netdisk/rdsk/nd1");
    EXPECT_EQ(asked(), want);
    EXPECT_EQ(testsupport::read_file(ccdd.ccd_path("c1")).find("NETDISK:nd1:"), std::string::npos);
    EXPECT_EQ(announcements(cap).size(), 1u);
}

TEST_F(NdlibNodes, DeleteFailsOnOtherAnswers) {
    ASSERT_TRUE(start(kRow1)) << ccdd.log();
    start_nodes({node_address(0) + " unlink status=1 errno=13"});
    ASSERT_EQ(ndlib_open(&h), 0);
    EXPECT_EQ(ndlib_delete(&h, "nd1"), -1);
    EXPECT_EQ(h.err_subsys, 18);
    EXPECT_EQ(h.err_value, 13);
    // Node 0 fails first and the other two are still asked, so a failed delete may already have
    // taken effect on some nodes.
    EXPECT_EQ(nd.requests().size(), 3u);
}

// A refusal of any code fails the delete with the documented pair; one that
// gives no reason (errno 0) is no success.
TEST_F(NdlibNodes, DeleteRefusalsOutOfRange) {
    const struct {
        const char *rule;
        int value;
    } cases[] = {
        {"unlink status=1 errno=0", -1},
        {"unlink status=-2147483648 errno=-2147483648", -2147483647 - 1},
        {"unlink status=7 errno=2147483647", 2147483647},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_TRUE(start(kRow1)) << ccdd.log();
        start_nodes({node_address(2) + " " + c.rule});
        ASSERT_EQ(ndlib_open(&h), 0);
        EXPECT_EQ(ndlib_delete(&h, "nd1"), -1);
        EXPECT_EQ(h.err_subsys, 18);
        EXPECT_EQ(h.err_value, c.value);
        EXPECT_EQ(nd.requests().size(), 3u);
        ndlib_close(&h);
        nd.stop();
        testsupport::stop(cm_pid);
        cm_pid = -1;
        ccdd.stop();
    }
}

TEST_F(NdlibNodes, ChangeWithAnotherMinorStillEnables) {
    ASSERT_TRUE(start(kRow1)) << ccdd.log();
    start_nodes({});
    ASSERT_EQ(ndlib_open(&h), 0);
    netdisk_info rec;
    std::string row(kRow1, strlen(kRow1) - 1);
    ASSERT_EQ(ndlib_parse(&h, &rec, row.c_str()), 0);
    // The stored row has minor 12. The mismatch ends the change before any disable or unlink, but
    // the enable still goes to the three nodes with the caller's 40, the same number the pair
    // reports.
    rec.min_num = 40;
    testsupport::StderrCapture err;
    EXPECT_EQ(ndlib_change(&h, &rec), -1);
    EXPECT_EQ(h.err_subsys, 24);
    EXPECT_EQ(h.err_value, 40);
    EXPECT_EQ(err.text(), "ndlib_change: minor error\n");
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i)
        want.push_back(node_address(i) + " enable 40 ");
    EXPECT_EQ(asked(), want);
}

TEST_F(NdlibNodes, ChangeReplacesTheRow) {
    ASSERT_TRUE(start(kRow1)) << ccdd.log();
    start_nodes({});
    ASSERT_EQ(ndlib_open(&h), 0);
    testsupport::SyslogCapture cap;
    netdisk_info rec;
    std::string row(kRow1, strlen(kRow1) - 1);
    ASSERT_EQ(ndlib_parse(&h, &rec, row.c_str()), 0);
    // Only the log name differs and the minor stays 12, so the change runs through all its steps.
    strcpy(rec.log_name, "lg2");
    EXPECT_EQ(ndlib_change(&h, &rec), 0) << h.err_subsys << " " << h.err_value;
    std::string file = testsupport::read_file(ccdd.ccd_path("c1"));
    EXPECT_NE(file.find(":lg2::::"), std::string::npos);
    EXPECT_EQ(file.find(":lg1::::"), std::string::npos);
    std::vector<std::string> a = asked();
    // Three steps on three nodes: requests 0 to 2 are the disables, 3 to 5 the unlinks and 6 to 8
    // the enables. Each step covers the nodes before the next begins, and the indexes checked
    // below sample each group.
    ASSERT_EQ(a.size(), 9u);  // disable, unlink, enable on each node
    EXPECT_EQ(a[0], node_address(0) + " disable 12 ");
    EXPECT_EQ(a[3], node_address(0) + " unlink 0 /netdisk/rdsk/nd1");
    EXPECT_EQ(a[8], node_address(2) + " enable 12 ");
    // delete, add, and the replacement once more
    EXPECT_EQ(announcements(cap).size(), 3u);
}

TEST_F(NdlibNodes, ChangeOfAMissingDevice) {
    ASSERT_TRUE(start("")) << ccdd.log();
    start_nodes({});
    ASSERT_EQ(ndlib_open(&h), 0);
    netdisk_info rec = {};
    strcpy(rec.dev_name, "gone");
    rec.min_num = 5;
    testsupport::StderrCapture err;
    EXPECT_EQ(ndlib_change(&h, &rec), -1);
    EXPECT_EQ(err.text(), "ndlib_change: query failed\n");
    // The pair keeps the failure of the lookup; the enables that follow it do not overwrite it.
    EXPECT_EQ(h.err_subsys, 1);
    EXPECT_EQ(h.err_value, 61);
    EXPECT_EQ(asked().size(), 3u);  // enabled all the same
}

// Daemon answers the lookup does not expect: the documented pair (1, code),
// and nothing read beyond what was offered.
struct OddAnswer {
    const char *what;
    const char *script;
};

TEST_F(NdlibCcd, OddDaemonAnswers) {
    const OddAnswer cases[] = {
        {"0 to the 1-byte probe", "2 code 0 first 1\n"},
        {"a code out of range", "2 code 99\n"},
        {"longer than offered", "2 overlen 64\n"},
        {"a failing code", "2 code 1\n"},
    };
    for (const OddAnswer &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(start(kRow1, cdb(3), c.script)) << ccdd.log();
        ASSERT_EQ(ndlib_open(&h), 0);
        netdisk_info rec;
        EXPECT_EQ(ndlib_devinfo(&h, &rec, "nd1"), -1);
        EXPECT_EQ(h.err_subsys, 1);
        // 12 is the too-small answer, which the lookup handles itself by growing its buffer, so it
        // must not be what the caller gets.
        EXPECT_NE(h.err_value, 12);
        ndlib_close(&h);
        ccdd.stop();
    }
}

}  // namespace
