// vrel as a process against the CCD daemon stand-in: the command's examples,
// its messages, and bad rows and arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ccdd_standin.h"
#include "cluster_paths.h"
#include "test_support.h"
#include "vrel_fixture.h"

namespace {

using testsupport::TempRoot;

std::string me() {
    char host[256] = "";
    gethostname(host, sizeof host);
    return host;
}

class VrelCcd : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::write_file(root.at(CL_DEFAULT_CLUSTERNAME_FILE), "c1\n");
        testsupport::write_file(root.path() + "/etc/opt/QUAMcluster/conf/c1.cdb",
                                "cmm.nodes: 2\ncluster.node.0.hostname: " + me() +
                                    "\ncluster.node.1.hostname: beta\ncmm.failfastmode: panic\n");
        const std::string m = me();
        std::string rows =
            "NETDISK_fmt:dev_name:min_num:nodes:dpaths:log_name:sdevs:ilace:size:rev:masters:"
            "mode:uid:gid\nNETDISK_idx:1\nNETDISK_sync:ccd_nofreeze\n"
            // this node first, one master
            "NETDISK:nd1:1:" +
            m +
            ",beta:/dev/rdsk/c1t2d0s0,/dev/rdsk/c9t0d0s0:l::::1:1:0:0:0\n"
            // two masters: beta as well
            "NETDISK:nd2:2:" +
            m +
            ",beta:/dev/rdsk/c2t0d0s0,/dev/rdsk/c2t0d0s0:l::::1:2:0:0:0\n"
            // this node second, path already ending in 2
            "NETDISK:nd3:3:beta," +
            m +
            ":/dev/rdsk/x,/dev/rdsk/c0t0d0s2:l::::1:2:0:0:0\n"
            // masters that are not this node
            "NETDISK:nd4:4:beta,gamma," +
            m +
            ":/a,/b,/dev/c:l::::1:2:0:0:0\n"
            // a path without '/'
            "NETDISK:nd5:5:" +
            m + ":c5t0d0s0:l::::1:1:0:0:0\n" + extra_rows();
        ASSERT_TRUE(ccdd.start({{"c1", rows + "\n"}})) << ccdd.log();
    }
    virtual std::string extra_rows() { return ""; }
    vreltest::VrelRun vrel(const std::vector<std::string> &args) {
        return vreltest::run_vrel(root.path(), args);
    }
    TempRoot root;
    testsupport::CcddStandin ccdd{root};
};

struct Example {
    const char *what;
    std::vector<std::string> args;
    const char *out;
    std::vector<std::string> logged;  // texts of message 3010
};

TEST_F(VrelCcd, Examples) {
    const Example cases[] = {
        {"N = 0", {"0", "nd1"}, "c1t2d0s2 ", {}},
        {"another active master", {"1", "beta", "nd2"}, "", {}},
        {"this node also active", {"2", "beta", me(), "nd2"}, "", {}},
        {"other master not active", {"1", "gamma", "nd2"}, "c2t0d0s2 ", {}},
        {"this node second, ends in 2", {"0", "nd3"}, "c0t0d0s2 ", {}},
        {"argument order", {"0", "nd3", "nd1"}, "c0t0d0s2 c1t2d0s2 ", {}},
        {"failing device between good ones",
         {"0", "nd1", "ndX", "nd3"},
         "c1t2d0s2 c0t0d0s2 ",
         {"Subsystem: 1, Internal Error: 61, ndlib_devinfo(dev=ndX)"}},
        {"no device arguments", {"2", "a", "b"}, "", {}},
        {"N beyond the arguments", {"5", "a", "nd1"}, "", {}},
        {"masters do not include this node", {"0", "nd4"}, "", {}},
        {"path without '/'", {"0", "nd5"}, "c5t0d0s2 ", {}},
        {"empty name", {"0", ""}, "", {"Subsystem: 17, Internal Error: 0, ndlib_devinfo(dev=)"}},
        {"N not a number", {"x", "nd1"}, "c1t2d0s2 ", {}},
        {"blanks around a name", {"0", " nd1 "}, "c1t2d0s2 ", {}},
    };
    for (const Example &c : cases) {
        SCOPED_TRACE(c.what);
        vreltest::VrelRun v = vrel(c.args);
        EXPECT_EQ(v.r.exit_code, 0) << v.r.err;
        EXPECT_EQ(v.r.out, c.out);
        std::vector<std::string> logged;
        for (const vreltest::LogLine &l : v.log) {
            EXPECT_EQ(l.ident, "ID[QUAMcluster.vrel.3010]");
            EXPECT_EQ(l.priority, 3);
            logged.push_back(l.text);
        }
        EXPECT_EQ(logged, c.logged);
    }
}

// A very long device name: the message is cut to 255 characters.
TEST_F(VrelCcd, LongNamesAndManyDevices) {
    std::string name(300, 'n');
    vreltest::VrelRun v = vrel({"0", name, "nd1"});
    EXPECT_EQ(v.r.exit_code, 0);
    EXPECT_EQ(v.r.out, "c1t2d0s2 ");
    ASSERT_EQ(v.log.size(), 1u);
    EXPECT_EQ(v.log[0].text.size(), 255u);
    EXPECT_EQ(v.log[0].text.rfind("Subsystem: 1, Internal Error: ", 0), 0u);
    // 10^4 devices: only qualifying names, in order.
    std::vector<std::string> args = {"0"};
    std::string want;
    for (int i = 0; i < 10000; ++i) {
        args.push_back(i % 2 ? "nd1" : "nd2x");
        if (i % 2)
            want += "c1t2d0s2 ";
    }
    // 15000 lookups on fresh RPC clients: a minute or more in the sanitizer
    // build on a loaded machine, so the run gets the test's whole time.
    v = vreltest::run_vrel(root.path(), args, "", 280);
    EXPECT_EQ(v.r.exit_code, 0);
    EXPECT_EQ(v.r.out, want);
    EXPECT_EQ(v.log.size(), 5000u);
}

// Rows the CCD holds that the record cannot take, one at a time (a row with
// too few columns fails every query of the key in the engine: (1, 5)).
struct BadRow {
    const char *what;
    std::string row;
    const char *text;
};

class VrelBadRow : public VrelCcd {
  protected:
    std::string extra_rows() override { return row; }
    void SetUp() override {}
    std::string row;
};

TEST_F(VrelBadRow, MalformedRows) {
    const std::string m = me();
    const BadRow cases[] = {
        {"short row", "NETDISK:bad:6:" + m + ":/p:l::::1:1:0\n",
         "Subsystem: 1, Internal Error: 5, ndlib_devinfo(dev=bad)"},
        {"over-long field",
         "NETDISK:bad:7:" + m + ":/dev/" + std::string(300, 'x') + ":l::::1:1:0:0:0\n",
         "Subsystem: 15, Internal Error: 0, ndlib_devinfo(dev=bad)"},
        {"masters of 10", "NETDISK:bad:8:" + m + ":/dev/dsk/t0:l::::1:10:0:0:0\n",
         "Subsystem: 15, Internal Error: 0, ndlib_devinfo(dev=bad)"},
        // This node is a master but the row gives it no path, or an empty one.
        {"no path for this node", "NETDISK:bad:9:beta," + m + ":/dev/p0:l::::1:2:0:0:0\n",
         "Subsystem: 16, Internal Error: 0, ndlib_devinfo(dev=bad)"},
        {"an empty path", "NETDISK:bad:9:" + m + ",beta:,/dev/p1:l::::1:1:0:0:0\n",
         "Subsystem: 16, Internal Error: 0, ndlib_devinfo(dev=bad)"},
        {"non-digits: no master", "NETDISK:bad:x:" + m + ":/dev/dsk/d0:l::::y:z:0:0:0\n", nullptr},
    };
    for (const BadRow &c : cases) {
        SCOPED_TRACE(c.what);
        row = c.row;
        VrelCcd::SetUp();
        vreltest::VrelRun v = vrel({"0", "bad", "nd1"});
        EXPECT_EQ(v.r.exit_code, 0);
        if (c.text == nullptr) {
            EXPECT_EQ(v.r.out, "c1t2d0s2 ");
            EXPECT_TRUE(v.log.empty());
        } else {
            ASSERT_FALSE(v.log.empty());
            EXPECT_EQ(v.log[0].text, c.text);
            EXPECT_EQ(v.r.out.find("bad"), std::string::npos);
        }
        ccdd.stop();
    }
}

}  // namespace
