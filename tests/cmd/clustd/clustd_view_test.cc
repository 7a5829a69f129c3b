// The state reply the membership daemon gives from its view of corosync, as
// the membership client decodes it.
#include <gtest/gtest.h>

#include "clustd_view.h"
#include "clustm.h"

namespace {

clustd_view quorate_view(std::vector<uint32_t> members) {
    clustd_view v;
    v.connected = true;
    v.confirmed_ms = 10000;
    v.changed_ms = 5000;
    v.quorate = true;
    v.quorum_for_ring = true;
    v.ring_seq = 0x100000007ull;
    v.members = std::move(members);
    v.local_nodeid = 1;
    v.total_votes = 3;
    v.quorum = 2;
    return v;
}

TEST(ClustdView, StatesAndMasks) {
    struct Case {
        const char *name;
        clustd_view view;
        long long now;
        int nnodes;
        int state;  // as cm_convstate gives it
        uint32_t mask_a, mask_b;
        int aux1;
    };
    clustd_view disconnected = quorate_view({1, 2, 3});
    disconnected.connected = false;
    clustd_view silent = quorate_view({1, 2, 3});  // corosync answered 2001 ms ago
    clustd_view changing = quorate_view({1, 2});
    changing.changed_ms = 9500;
    clustd_view undecided = quorate_view({1, 2});
    undecided.quorum_for_ring = false;
    clustd_view minority = quorate_view({1});
    minority.quorate = false;
    clustd_view minority_changing = minority;
    minority_changing.changed_ms = 9900;
    clustd_view strangers = quorate_view({1, 3, 9, 40, 0});  // ids beyond the node count
    clustd_view unknown_self = quorate_view({1, 2});
    unknown_self.local_nodeid = 0;
    clustd_view wide = quorate_view({1, 32, 33});
    const Case cases[] = {
        {"settled quorate", quorate_view({1, 2, 3}), 10000, 3, 9, 7, 7, 0},
        {"no connection", disconnected, 10000, 3, 0, 0, 0, -1},
        {"no word within the bound", silent, 12001, 3, 0, 0, 0, -1},
        {"word at the bound", silent, 12000, 3, 9, 7, 7, 0},
        {"changed within the settle time", changing, 10000, 3, 3, 3, 3, 0},
        {"settle time passed", changing, 10500, 3, 9, 3, 3, 0},
        {"quorum not yet decided for the ring", undecided, 10000, 3, 3, 3, 3, 0},
        {"outside quorum", minority, 10000, 3, 5, 1, 0, 0},
        {"outside quorum, changing", minority_changing, 10000, 3, 3, 1, 0, 0},
        {"ids outside the node numbers", strangers, 10000, 3, 9, 5, 5, 0},
        {"own id unknown", unknown_self, 10000, 3, 9, 3, 3, -1},
        {"masks cover 32 nodes", wide, 10000, 40, 9, 0x80000001u, 0x80000001u, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cm_reply rep = {};
        clustd_fill_state(c.view, c.now, c.nnodes, clustd_timing{}, &rep);
        EXPECT_EQ(cm_convstate(rep.state, rep.aux3, rep.aux4), c.state);
        EXPECT_EQ(rep.mask_a, c.mask_a);
        EXPECT_EQ(rep.mask_b, c.mask_b);
        EXPECT_EQ(rep.aux1, c.aux1);
        EXPECT_EQ(rep.nnodes, c.nnodes > 32 ? 32 : c.nnodes);
    }
}

TEST(ClustdView, CountsAndRing) {
    cm_reply rep = {};
    clustd_fill_state(quorate_view({1, 2, 3}), 10000, 3, clustd_timing{}, &rep);
    EXPECT_EQ(rep.aux2, 7);  // the ring's sequence, low 32 bits
    EXPECT_EQ(rep.aux4, 3);  // nodes up
    EXPECT_EQ(rep.aux5, 3);  // votes present
    EXPECT_EQ(rep.aux6, 2);  // votes needed
    EXPECT_EQ(rep.aux16, 0);
}

}  // namespace
