// The state part of a state reply from the daemon's view (see the design note
// in clustd.cc for what each field means and why).
#include "clustd_view.h"

#include <bit>

void clustd_fill_state(const clustd_view &v, long long now_ms, int nnodes, const clustd_timing &t,
                       cm_reply *rep) {
    int covered = nnodes < 0 ? 0 : nnodes > 32 ? 32 : nnodes;
    rep->nnodes = static_cast<int16_t>(covered);
    rep->aux16 = 0;
    rep->aux3 = 0;
    bool fresh = v.connected && v.confirmed_ms >= 0 && now_ms - v.confirmed_ms <= t.stale_ms;
    if (!fresh) {
        rep->aux1 = -1;
        rep->aux2 = 0;
        rep->aux4 = 0;
        rep->state = CLUSTD_ST_UNKNOWN;
        rep->aux5 = 0;
        rep->mask_a = 0;
        rep->mask_b = 0;
        rep->aux6 = 0;
        return;
    }
    uint32_t members = 0;
    for (uint32_t id : v.members) {
        int n = clustd_node(id);
        if (n >= 0 && n < covered)
            members |= 1u << n;
    }
    int local = v.local_nodeid == 0 ? -1 : clustd_node(v.local_nodeid);
    rep->aux1 = local < covered ? local : -1;
    rep->aux2 = static_cast<int32_t>(static_cast<uint32_t>(v.ring_seq));
    rep->mask_a = members;
    rep->mask_b = v.quorate ? members : 0;
    rep->aux4 = std::popcount(rep->mask_b);
    rep->aux5 = static_cast<int32_t>(v.total_votes);
    rep->aux6 = static_cast<int32_t>(v.quorum);
    bool settled = v.quorum_for_ring && v.changed_ms >= 0 && now_ms - v.changed_ms >= t.settle_ms;
    if (!settled)
        rep->state = CLUSTD_ST_TRANSITION;
    else if (!v.quorate || rep->aux4 == 0)
        rep->state = CLUSTD_ST_NOQUORUM;
    else
        rep->state = CLUSTD_ST_UP;
}
