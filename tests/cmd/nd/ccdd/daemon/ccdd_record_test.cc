// What the daemon stores in etcd and its configuration: round trips, and a
// table of values written by hand that must be refused.
#include <gtest/gtest.h>

#include <string>

#include "ccdd_config.h"
#include "ccdd_record.h"
#include "ccdd_server.h"

namespace {

using ccdd_record::Op;
using ccdd_record::Snapshot;

Op sample() {
    Op op;
    op.gennum = 7;
    op.base_checksum = -1234;
    op.date = "Sat Jan  2 16h57m00 ";
    op.members = "0,1,2";
    op.restore = 4;
    op.code = CCD_OP_ADD;
    op.origin = "node1:42:3";
    op.data = "K\nv:w\xff";
    return op;
}

TEST(CcddRecord, RoundTrips) {
    Op back;
    std::string why;
    ASSERT_TRUE(ccdd_record::decode(ccdd_record::encode(sample()), &back, &why)) << why;
    EXPECT_EQ(back.gennum, 7);
    EXPECT_EQ(back.base_checksum, -1234);
    EXPECT_EQ(back.date, sample().date);
    EXPECT_EQ(back.members, "0,1,2");
    EXPECT_EQ(back.code, CCD_OP_ADD);
    EXPECT_EQ(back.origin, "node1:42:3");
    EXPECT_EQ(back.data, sample().data);

    Snapshot s{12, "K:a\nCCD_CHK:x:12:4:4::1:\n"}, sb;
    ASSERT_TRUE(ccdd_record::decode(ccdd_record::encode(s), &sb, &why)) << why;
    EXPECT_EQ(sb.gennum, 12);
    EXPECT_EQ(sb.file, s.file);
    EXPECT_EQ(ccdd_record::log_key("c", 42), "/ccd/c/log/0000000042");
}

TEST(CcddRecord, HandWrittenValuesAreRefused) {
    std::string good = ccdd_record::encode(sample());
    auto with = [&](const std::string &from, const std::string &to) {
        std::string v = good;
        v.replace(v.find(from), from.size(), to);
        return v;
    };
    const struct {
        const char *what;
        std::string value;
    } cases[] = {
        {"empty", ""},
        {"other magic", "ccdd-op 2\n" + good.substr(10)},
        {"no end of header", good.substr(0, good.find("\n\n"))},
        {"negative gennum", with("gennum=7", "gennum=-1")},
        {"gennum too large", with("gennum=7", "gennum=2147483648")},
        {"gennum not a number", with("gennum=7", "gennum=7x")},
        {"date with ':'", with("16h57m00", "16:57:00")},
        {"date too long", with("16h57m00 ", "16h57m00 2027")},
        {"date of a blank first", with("date=Sat", "date= Sat")},
        {"members with a letter", with("0,1,2", "0,a,2")},
        {"members ending in ','", with("0,1,2", "0,1,")},
        {"restore 5", with("restore=4", "restore=5")},
        {"unknown code", with("code=1002", "code=1004")},
        {"unknown field", with("origin=", "colour=blue\norigin=")},
        {"field twice", with("origin=", "gennum=7\norigin=")},
        {"field missing", with("restore=4\n", "")},
        {"data longer than said", good + "x"},
        {"data shorter than said", good.substr(0, good.size() - 1)},
        {"length over the bound", with("length=6", "length=999999999999")},
        {"a NUL in the data", with("v:w", std::string("v\0w", 3))},
        {"an update without data", with("length=6", "length=0").substr(0, good.size() - 6)},
    };
    for (const auto &c : cases) {
        Op op;
        std::string why;
        EXPECT_FALSE(ccdd_record::decode(c.value, &op, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    Snapshot s;
    std::string why;
    EXPECT_FALSE(ccdd_record::decode(good, &s, &why));
    EXPECT_FALSE(
        ccdd_record::decode(std::string("ccdd-snap 1\ngennum=1\nlength=5\n\nabc"), &s, &why));
}

TEST(CcddConfig, SettingsAndRefusals) {
    ccdd_daemon::Config c;
    std::string why;
    ASSERT_TRUE(
        ccdd_daemon::parse_config("# node 1\ncluster c1\nccd /etc/x.ccd  \n"
                                  "endpoints http://10.77.0.1:2379, http://[::1]:2379\n"
                                  "node 1\nnodes 3\n",
                                  &c, &why))
        << why;
    EXPECT_EQ(c.cluster, "c1");
    EXPECT_EQ(c.ccd, "/etc/x.ccd");
    ASSERT_EQ(c.endpoints.size(), 2u);
    EXPECT_EQ(c.endpoints[1], "http://[::1]:2379");
    EXPECT_EQ(c.node, 1);
    EXPECT_EQ(c.nodes, 3);

    const std::string base = "cluster c\nccd /c.ccd\nendpoints http://h:1\n";
    const struct {
        const char *text;
        const char *says;
    } bad[] = {
        {"ccd /c.ccd\nendpoints http://h:1\n", "missing setting: cluster"},
        {"cluster c\nendpoints http://h:1\n", "missing setting: ccd"},
        {"cluster c\nccd /c.ccd\n", "missing setting: endpoints"},
        {"cluster ../x\n", "line 1"},
        {"cluster c\nccd relative\n", "line 2"},
        {"cluster c\nendpoints https://h:1\n", "line 2"},
        {"cluster c\nendpoints http://h:99999\n", "line 2"},
        {"cluster c\nendpoints http://h:1/path\n", "line 2"},
        {"cluster c\nnode 8\n", "line 2"},
        {"cluster c\nnodes 0\n", "line 2"},
        {"colour blue\n", "unknown setting"},
        {"cluster c\nccd /c.ccd\nendpoints http://h:1\nnode 3\nnodes 3\n", "not below"},
    };
    for (const auto &b : bad) {
        EXPECT_FALSE(ccdd_daemon::parse_config(b.text, &c, &why)) << b.text;
        EXPECT_NE(why.find(b.says), std::string::npos) << b.text << " -> " << why;
    }
    EXPECT_TRUE(ccdd_daemon::parse_config(base, &c, &why)) << why;
}

}  // namespace
