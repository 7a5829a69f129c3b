// The link to corosync (see clustd_corosync.h and the design note in
// clustd.cc).
//
// Design note. The link is DISCONNECTED or CONNECTED.
//   DISCONNECTED -> CONNECTED: the quorum service (model v1, tracking changes
//     and the current state), votequorum and cmap all answer. The view then
//     starts over: it holds nothing until the quorum service's first
//     notifications arrive, and the membership counts as changed now.
//   CONNECTED -> DISCONNECTED: any call fails (corosync stopped, restarted or
//     broke the connection). Every handle is finalized and the view is marked
//     disconnected at once, so the answering thread never reports a member
//     from a connection that is gone. Connections are tried again after
//     100 ms, doubling up to 2000 ms.
// While CONNECTED the thread waits on the services' descriptors with a
// deadline of kProbeMs; each time it ends, votequorum is asked for this node's
// votes and the quorum, which is also the proof that corosync still answers
// (confirmed_ms). A new ring (nodelist notification) is in transition until
// the quorum service announces the quorum for it; should that announcement
// not come within kQuorumLateMs, votequorum's quorate flag decides, so that
// no ring stays in transition for good.
//
// Deadlines. corosync's client libraries wait for an answer without a time
// limit of their own, so a corosync that hangs (stopped, not dead) holds this
// thread in a call. The bound is kept by the answering thread instead: a view
// that corosync has not confirmed for clustd_timing::stale_ms is answered as
// unknown (no member, state 0). Nothing here waits without a deadline except
// those calls.
#include "clustd_corosync.h"

#include <corosync/cmap.h>
#include <corosync/corotypes.h>
#include <corosync/quorum.h>
#include <corosync/votequorum.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long long kProbeMs = 500;
constexpr long long kQuorumLateMs = 5000;
constexpr long long kBackoffFirstMs = 100;
constexpr long long kBackoffMaxMs = 2000;

clustd_corosync *link_of(quorum_handle_t h) {
    const void *ctx = nullptr;
    if (quorum_context_get(h, &ctx) != CS_OK)
        return nullptr;
    return static_cast<clustd_corosync *>(const_cast<void *>(ctx));
}

void quorum_cb(quorum_handle_t h, uint32_t quorate, struct quorum_ring_id ring, uint32_t n,
               const uint32_t *ids) {
    if (clustd_corosync *l = link_of(h))
        l->on_quorum(quorate != 0, ring.seq, ring.nodeid, ids, n);
}

void nodelist_cb(quorum_handle_t h, struct quorum_ring_id ring, uint32_t n, const uint32_t *ids,
                 uint32_t, const uint32_t *, uint32_t, const uint32_t *) {
    if (clustd_corosync *l = link_of(h))
        l->on_ring(ring.seq, ring.nodeid, ids, n);
}

// The open handles of one connection; finalized in reverse order.
struct Connection {
    quorum_handle_t q = 0;
    votequorum_handle_t vq = 0;
    cmap_handle_t cmap = 0;
    bool has_q = false, has_vq = false, has_cmap = false;
    int qfd = -1;

    ~Connection() {
        if (has_cmap)
            cmap_finalize(cmap);
        if (has_vq)
            votequorum_finalize(vq);
        if (has_q)
            quorum_finalize(q);
    }
};

const char *cs_text(cs_error_t e) {
    switch (e) {
        case CS_ERR_LIBRARY:
            return "corosync is not running or broke the connection";
        case CS_ERR_TRY_AGAIN:
            return "corosync asks to try again";
        case CS_ERR_ACCESS:
            return "access to corosync refused";
        case CS_ERR_BAD_HANDLE:
            return "connection closed";
        default:
            return "corosync call failed";
    }
}

}  // namespace

long long clustd_corosync::now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

clustd_corosync::~clustd_corosync() {
    if (started_)
        stop(0);
    if (!started_ || ended_) {
        for (int &fd : wake_)
            if (fd >= 0)
                close(fd);
    }
}

bool clustd_corosync::start(std::vector<std::string> hosts) {
    hosts_ = std::move(hosts);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (pthread_create(&thread_, nullptr, run_thread, this) != 0)
        return false;
    started_ = true;
    return true;
}

bool clustd_corosync::stop(int wait_ms) {
    stopping_ = true;
    char b = 's';
    ssize_t w = write(wake_[1], &b, 1);
    (void)w;
    long long end = now_ms() + wait_ms;
    while (!ended_ && now_ms() < end)
        usleep(10000);
    if (!ended_)
        return false;
    if (started_) {
        pthread_join(thread_, nullptr);
        started_ = false;
    }
    return true;
}

clustd_view clustd_corosync::view() {
    pthread_mutex_lock(&lock_);
    clustd_view v = view_;
    pthread_mutex_unlock(&lock_);
    return v;
}

bool clustd_corosync::refresh() {
    pthread_mutex_lock(&lock_);
    bool connected = view_.connected;
    pthread_mutex_unlock(&lock_);
    if (!connected)
        return false;
    refresh_ = true;
    char b = 'r';
    ssize_t w = write(wake_[1], &b, 1);
    (void)w;
    return true;
}

namespace {

// One line on the daemon's log for every change corosync reports.
void log_ids(const char *what, uint64_t seq, uint32_t nodeid, const uint32_t *ids, uint32_t n) {
    std::string line;
    for (uint32_t i = 0; i < n; ++i)
        line += " " + std::to_string(ids[i]);
    fprintf(stderr, "clustd: %s, ring %x.%llx, node ids:%s\n", what, nodeid,
            static_cast<unsigned long long>(seq), line.c_str());
}

}  // namespace

void clustd_corosync::on_ring(uint64_t seq, uint32_t nodeid, const uint32_t *ids, uint32_t n) {
    log_ids("new ring", seq, nodeid, ids, n);
    pthread_mutex_lock(&lock_);
    view_.ring_seq = seq;
    view_.ring_nodeid = nodeid;
    view_.members.assign(ids, ids + n);
    view_.quorum_for_ring = false;
    view_.changed_ms = now_ms();
    view_.confirmed_ms = view_.changed_ms;
    pthread_mutex_unlock(&lock_);
}

void clustd_corosync::on_quorum(bool quorate, uint64_t seq, uint32_t nodeid, const uint32_t *ids,
                                uint32_t n) {
    log_ids(quorate ? "quorate" : "without quorum", seq, nodeid, ids, n);
    pthread_mutex_lock(&lock_);
    std::vector<uint32_t> members(ids, ids + n);
    bool same = view_.quorum_for_ring && view_.quorate == quorate && view_.ring_seq == seq &&
                view_.ring_nodeid == nodeid && view_.members == members;
    view_.quorate = quorate;
    view_.ring_seq = seq;
    view_.ring_nodeid = nodeid;
    view_.members = std::move(members);
    view_.quorum_for_ring = true;
    long long now = now_ms();
    if (!same)
        view_.changed_ms = now;
    view_.confirmed_ms = now;
    pthread_mutex_unlock(&lock_);
}

// A corosync.conf that does not follow the node id rule makes every mask
// name the wrong nodes: say so on every connection. corosync names a node by
// its "name", else by its ring0_addr.
void clustd_corosync::check_nodelist(uint64_t cmap) {
    if (hosts_.empty())
        return;
    cmap_handle_t h = cmap;
    for (unsigned int pos = 0; pos < 256; ++pos) {
        char key[64];
        uint32_t id = 0;
        snprintf(key, sizeof key, "nodelist.node.%u.nodeid", pos);
        if (cmap_get_uint32(h, key, &id) != CS_OK)
            break;
        char *name = nullptr;
        snprintf(key, sizeof key, "nodelist.node.%u.name", pos);
        if (cmap_get_string(h, key, &name) != CS_OK) {
            snprintf(key, sizeof key, "nodelist.node.%u.ring0_addr", pos);
            if (cmap_get_string(h, key, &name) != CS_OK)
                name = nullptr;
        }
        int n = clustd_node(id);
        if (n < 0 || static_cast<size_t>(n) >= hosts_.size())
            fprintf(stderr, "clustd: corosync node id %u (%s) is no node of this cluster\n", id,
                    name != nullptr ? name : "no name");
        else if (name == nullptr || hosts_[static_cast<size_t>(n)] != name)
            fprintf(stderr,
                    "clustd: corosync node id %u is named %s, but node %d of the cluster is %s\n",
                    id, name != nullptr ? name : "nothing", n,
                    hosts_[static_cast<size_t>(n)].c_str());
        free(name);
    }
}

void *clustd_corosync::run_thread(void *self) {
    static_cast<clustd_corosync *>(self)->run();
    static_cast<clustd_corosync *>(self)->ended_ = true;
    return nullptr;
}

// Sleeps up to ms, or less when asked to stop. True when asked to stop.
bool clustd_corosync::wait_stop(long long ms) {
    struct pollfd p = {wake_[0], POLLIN, 0};
    long long end = now_ms() + ms;
    while (!stopping_) {
        long long left = end - now_ms();
        if (left <= 0)
            break;
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            char buf[64];
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
    }
    return stopping_;
}

void clustd_corosync::run() {
    long long backoff = kBackoffFirstMs;
    const char *last_reason = nullptr;
    while (!stopping_) {
        Connection c;
        quorum_model_v1_data_t model = {};
        model.model = QUORUM_MODEL_V1;
        model.quorum_notify_fn = quorum_cb;
        model.nodelist_notify_fn = nodelist_cb;
        uint32_t qtype = 0;
        votequorum_callbacks_t vcb = {};
        cs_error_t e = quorum_model_initialize(
            &c.q, QUORUM_MODEL_V1, reinterpret_cast<quorum_model_data_t *>(&model), &qtype, this);
        c.has_q = e == CS_OK;
        if (e == CS_OK) {
            e = votequorum_initialize(&c.vq, &vcb);
            c.has_vq = e == CS_OK;
        }
        if (e == CS_OK) {
            e = cmap_initialize(&c.cmap);
            c.has_cmap = e == CS_OK;
        }
        uint32_t local = 0;
        if (e == CS_OK)
            e = cmap_get_uint32(c.cmap, "runtime.votequorum.this_node_id", &local);
        if (e == CS_OK && qtype != QUORUM_SET)
            e = CS_ERR_NOT_SUPPORTED;  // no quorum provider: nothing to report
        if (e == CS_OK) {
            pthread_mutex_lock(&lock_);
            view_ = clustd_view();
            view_.connected = true;
            view_.local_nodeid = local;
            view_.changed_ms = now_ms();
            view_.confirmed_ms = view_.changed_ms;
            pthread_mutex_unlock(&lock_);
            e = quorum_trackstart(c.q, CS_TRACK_CHANGES | CS_TRACK_CURRENT);
        }
        if (e == CS_OK)
            e = quorum_fd_get(c.q, &c.qfd);
        if (e != CS_OK) {
            const char *reason =
                e == CS_ERR_NOT_SUPPORTED ? "corosync runs without a quorum provider" : cs_text(e);
            if (reason != last_reason)
                fprintf(stderr, "clustd: corosync unavailable: %s; trying again\n", reason);
            last_reason = reason;
            pthread_mutex_lock(&lock_);
            view_.connected = false;
            pthread_mutex_unlock(&lock_);
            if (wait_stop(backoff))
                break;
            backoff = backoff * 2 > kBackoffMaxMs ? kBackoffMaxMs : backoff * 2;
            continue;
        }
        fprintf(stderr, "clustd: connected to corosync as node id %u\n", local);
        check_nodelist(c.cmap);
        last_reason = nullptr;
        backoff = kBackoffFirstMs;

        long long next_probe = now_ms();
        while (!stopping_ && e == CS_OK) {
            long long now = now_ms();
            if (now >= next_probe || refresh_) {
                refresh_ = false;
                struct votequorum_info info = {};
                e = votequorum_getinfo(c.vq, local, &info);
                if (e == CS_ERR_TRY_AGAIN) {
                    // corosync is busy (a ring is forming): ask again soon;
                    // the view ages meanwhile, which the stale bound covers.
                    e = CS_OK;
                    next_probe = now_ms() + kBackoffFirstMs;
                    continue;
                }
                if (e != CS_OK)
                    break;
                pthread_mutex_lock(&lock_);
                view_.total_votes = info.total_votes;
                view_.quorum = info.quorum;
                view_.confirmed_ms = now_ms();
                // A ring whose quorum the quorum service never announced
                // would stay in transition for good: after kQuorumLateMs
                // votequorum's own flag decides.
                if (!view_.quorum_for_ring &&
                    view_.confirmed_ms - view_.changed_ms >= kQuorumLateMs) {
                    view_.quorate = (info.flags & VOTEQUORUM_INFO_QUORATE) != 0;
                    view_.quorum_for_ring = true;
                    fprintf(stderr,
                            "clustd: no quorum notification for the ring; votequorum says %s\n",
                            view_.quorate ? "quorate" : "without quorum");
                }
                pthread_mutex_unlock(&lock_);
                next_probe = now_ms() + kProbeMs;
                continue;
            }
            struct pollfd p[2] = {{c.qfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int r = poll(p, 2, static_cast<int>(next_probe - now));
            if (r < 0 && errno != EINTR) {
                e = CS_ERR_LIBRARY;
                break;
            }
            if (r > 0 && (p[1].revents & POLLIN) != 0) {
                char buf[64];
                while (read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
            if (r > 0 && p[0].revents != 0)
                e = quorum_dispatch(c.q, CS_DISPATCH_ALL);
        }
        pthread_mutex_lock(&lock_);
        view_.connected = false;
        pthread_mutex_unlock(&lock_);
        if (!stopping_) {
            fprintf(stderr, "clustd: lost corosync: %s; reconnecting\n", cs_text(e));
            last_reason = cs_text(e);
            if (wait_stop(backoff))
                break;
        }
    }
}
