// The membership daemon's view of the cluster as corosync last told it, and
// the state part of the reply to a state request that it gives.
#ifndef CLUSTD_VIEW_H
#define CLUSTD_VIEW_H

#include <cstdint>
#include <vector>

#include "clustm.h"

// Node number n of the cluster's configuration file is corosync node id n + 1
// (corosync has no node id 0). Ids outside 1..32 have no bit in the masks.
constexpr uint32_t clustd_nodeid(int node) {
    return static_cast<uint32_t>(node) + 1;
}
constexpr int clustd_node(uint32_t nodeid) {
    return static_cast<int>(nodeid) - 1;
}

// The daemon's node states as the reply carries them (the client converts
// them: 21 with aux4 > aux3 reads as 9, 2 as 3, 5 as 5, 0 as 0).
constexpr int32_t CLUSTD_ST_UNKNOWN = 0;     // no word from corosync within the bound
constexpr int32_t CLUSTD_ST_TRANSITION = 2;  // the membership is changing
constexpr int32_t CLUSTD_ST_NOQUORUM = 5;    // settled, this partition has no quorum
constexpr int32_t CLUSTD_ST_UP = 21;         // settled, this partition has quorum

struct clustd_view {
    bool connected = false;        // a connection to corosync is open
    long long confirmed_ms = -1;   // when corosync last answered (monotonic ms)
    long long changed_ms = -1;     // when the ring or the quorum last changed
    bool quorate = false;          // corosync's quorum flag for this partition
    bool quorum_for_ring = false;  // the quorum was decided for the current ring
    uint64_t ring_seq = 0;
    uint32_t ring_nodeid = 0;
    std::vector<uint32_t> members;  // node ids of the current ring
    uint32_t local_nodeid = 0;      // 0 until known
    uint32_t total_votes = 0;
    uint32_t quorum = 0;  // votes needed
};

// How long a view stays good without a word from corosync, and how long the
// membership must hold still before it counts as settled.
struct clustd_timing {
    long long stale_ms = 2000;
    long long settle_ms = 1000;
};

// Fills the state part of rep (nnodes to aux6) from the view at time now_ms.
// nnodes is the cluster's node count (at most 32 are carried by the masks).
void clustd_fill_state(const clustd_view &v, long long now_ms, int nnodes, const clustd_timing &t,
                       cm_reply *rep);

#endif
