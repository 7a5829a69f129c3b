// ndadd as a process against the CCD daemon stand-in: which rows it adds,
// which it refuses, and its reasons in words.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "ccdd_standin.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using testsupport::TempRoot;

const char kFormat[] =
    "NETDISK_fmt:dev_name:min_num:nodes:dpaths:log_name:sdevs:ilace:size:rev:masters:mode:"
    "uid:gid\nNETDISK_idx:1\nNETDISK_sync:ccd_nofreeze\n";
const char kRow[] =
    "NETDISK:nd1:12:alpha,beta:/dev/rdsk/c1t0d0s0,/dev/rdsk/c2t0d0s0:lg1::::0003:1:0600:0:3";

class Ndadd : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::write_file(root.at(CL_DEFAULT_CLUSTERNAME_FILE), "c1\n");
        testsupport::write_file(root.path() + "/etc/opt/QUAMcluster/conf/c1.cdb",
                                "cmm.nodes: 1\ncluster.node.0.hostname: alpha\n"
                                "cmm.failfastmode: off\n");
    }
    testsupport::RunResult ndadd(const std::vector<std::string> &rows) {
        std::vector<std::string> argv = {NDADD_PATH, "--root", root.path()};
        argv.insert(argv.end(), rows.begin(), rows.end());
        // A sanitizer build of ndadd: the RPC library's own leaks are not its.
        setenv("LSAN_OPTIONS",
               "fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" RPC_LSAN_SUPP, 1);
        return testsupport::run(argv);
    }
    TempRoot root;
    testsupport::CcddStandin ccdd{root};
};

struct RowCase {
    const char *what;
    std::string row;
    std::string err;  // after "ndadd: <row>: "
};

// Each row is refused with its reason, the good one between them is added,
// and the status is 1; the CCD holds the good row alone.
TEST_F(Ndadd, RefusedRowsAndTheirReasons) {
    ASSERT_TRUE(ccdd.start({{"c1", std::string(kFormat) + "\n"}})) << ccdd.log();
    const std::string good = kRow;
    const RowCase cases[] = {
        {"another key", "OTHER" + good.substr(7), "not a NETDISK row (its key must be NETDISK)"},
        {"a key beginning NETDISK", "NETDISKS" + good.substr(7),
         "not a NETDISK row (its key must be NETDISK)"},
        {"no key", "nd1", "not a NETDISK row (its key must be NETDISK)"},
        {"a 14th column", good + ":extra", "14 columns, the NETDISK format has 13"},
        {"a short row", "NETDISK:nd2:1:a:p:l::::1:1:0:0",
         "a row that ends early or holds a newline, or a text that would not read back "
         "(sub-system 16, value 0)"},
        {"a blank in a path", "NETDISK:nd3:1:a:/dev/my disk:l::::1:1:0:0:0",
         "a row that ends early or holds a newline, or a text that would not read back "
         "(sub-system 16, value 0)"},
        {"a masters of 10", "NETDISK:nd4:1:a:p:l::::1:10:0:0:0",
         "a row longer than 1024 characters, or a column beyond the record's limits "
         "(sub-system 15, value 0)"},
        {"there already", good, "CCD error 40: row already exist"},
    };
    std::vector<std::string> rows = {good};
    for (const RowCase &c : cases)
        rows.push_back(c.row);
    testsupport::RunResult r = ndadd(rows);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "added nd1\n");
    std::string want;
    for (const RowCase &c : cases)
        want += "ndadd: " + c.row.substr(0, 100) + ": " + c.err + "\n";
    EXPECT_EQ(r.err, want);
    std::string file = testsupport::read_file(ccdd.ccd_path("c1"));
    EXPECT_NE(file.find(good + "\n"), std::string::npos);
    EXPECT_EQ(file.find("NETDISK:nd2"), std::string::npos);
    EXPECT_EQ(file.find("extra"), std::string::npos);
    EXPECT_EQ(file.find("OTHER"), std::string::npos);
}

// No configuration: the reason in words, status 1, nothing added.
TEST_F(Ndadd, OpenFailureInWords) {
    testsupport::RunResult r =
        testsupport::run({NDADD_PATH, "--root", root.path() + "/none", kRow});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ndadd: cannot open the netdisk handle: the folder " + root.path() +
                         "/none/etc/opt/QUAMcluster/conf of the default cluster name file is "
                         "missing\n");
}

}  // namespace
