// A one-machine cluster node for the membership daemon's tests: network and
// mount namespaces of its own (loopback up; private /dev/shm, /run and
// corosync's state and log directories, which corosync needs per instance),
// corosync from a configuration written here, and the daemon under test, all
// as separate processes entered into those namespaces. Root only.
#ifndef COROSYNC_NODE_H
#define COROSYNC_NODE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace clustdtest {

// Why these tests cannot run here, or "" when they can.
std::string corosync_unavailable();

// The corosync.conf of a cluster of the given node addresses, node number i
// (corosync node id i + 1) at addrs[i].
std::string corosync_conf(const std::string &cluster, const std::vector<std::string> &addrs,
                          const std::string &quorum_extra = "");

class CorosyncNode {
  public:
    // Makes the namespaces; dir holds the configuration and the logs. With
    // own_network false the node shares the caller's network namespace (and
    // so its loopback, its host name's addresses and its rpcbind), and only
    // the mounts are its own.
    explicit CorosyncNode(const std::string &dir, bool own_network = true);
    ~CorosyncNode();  // stops what runs and releases the namespaces
    CorosyncNode(const CorosyncNode &) = delete;
    CorosyncNode &operator=(const CorosyncNode &) = delete;

    bool ready() const { return holder_ > 0; }
    // Runs fn on a thread of its own that has entered this node's network
    // namespace (a membership client reaches only the daemon of its own
    // network namespace: its address is one of that namespace's). True when
    // the namespace could be entered and fn ran.
    bool in_node(const std::function<void()> &fn) const;
    // Writes conf as this node's corosync.conf and starts corosync with it.
    bool start_corosync(const std::string &conf);
    // Sends sig to corosync and, for a signal that ends it, reaps it.
    void signal_corosync(int sig);
    // Starts the membership daemon with args and waits for its "ready".
    bool start_clustd(const std::vector<std::string> &args);
    // SIGTERM to the daemon; its exit status.
    int stop_clustd();
    std::string log(const std::string &which) const;  // "corosync" or "clustd"

  private:
    pid_t enter(const std::vector<std::string> &argv, const std::string &log);
    std::string dir_;
    pid_t holder_ = -1;
    pid_t corosync_ = -1;
    pid_t clustd_ = -1;
};

}  // namespace clustdtest

#endif
