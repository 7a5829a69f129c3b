// The membership daemon's link to corosync: a thread of its own that keeps a
// connection to the local corosync (quorum and votequorum services), follows
// its notifications and keeps the daemon's view up to date.
#ifndef CLUSTD_COROSYNC_H
#define CLUSTD_COROSYNC_H

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "clustd_view.h"

class clustd_corosync {
  public:
    clustd_corosync() = default;
    ~clustd_corosync();
    clustd_corosync(const clustd_corosync &) = delete;
    clustd_corosync &operator=(const clustd_corosync &) = delete;

    // Starts the thread. False when it cannot be started. hosts, when not
    // empty, are the host names of node numbers 0, 1, ... in the cluster's
    // configuration file: on every connection corosync's node list is
    // checked against them (node id n + 1 named hosts[n]) and each
    // difference is logged.
    bool start(std::vector<std::string> hosts = {});
    // Asks the thread to stop and waits up to wait_ms for it. A thread stuck
    // in a call to a corosync that no longer answers is left to the process's
    // exit. True when it ended.
    bool stop(int wait_ms);

    // A copy of the view as it stands.
    clustd_view view();
    // Asks for a fresh look at corosync's view at once (instead of at the next
    // probe). False when no connection is open.
    bool refresh();

    // Monotonic milliseconds.
    static long long now_ms();

    // Called from corosync's callbacks on the link's thread.
    void on_ring(uint64_t seq, uint32_t nodeid, const uint32_t *ids, uint32_t n);
    void on_quorum(bool quorate, uint64_t seq, uint32_t nodeid, const uint32_t *ids, uint32_t n);

  private:
    static void *run_thread(void *self);
    void run();
    bool wait_stop(long long ms);

    void check_nodelist(uint64_t cmap);

    std::vector<std::string> hosts_;
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refresh_{false};
    int wake_[2] = {-1, -1};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    clustd_view view_;  // under lock_
};

#endif
