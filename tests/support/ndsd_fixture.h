// The shared-disk daemon stand-in as a separate process for tests: start with
// nodes and answer rules, read back what it recorded.
#ifndef NDSD_FIXTURE_H
#define NDSD_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// One request as the stand-in recorded it.
struct NdsdRequest {
    std::string node;
    int proc = 0;
    std::string name;
    long pid = 0, usec = 0, spare = 0, minor = 0;
    std::string path;
    std::string args;  // argument bytes as hex
};

class NdsdDaemon {
  public:
    NdsdDaemon();
    ~NdsdDaemon();
    NdsdDaemon(const NdsdDaemon &) = delete;
    NdsdDaemon &operator=(const NdsdDaemon &) = delete;

    // Starts the stand-in serving nodes with the answer rules and extra
    // options, and waits for "ready". false (with its output in *why) when it
    // did not get there.
    bool start(const std::vector<std::string> &nodes, const std::vector<std::string> &answers = {},
               const std::vector<std::string> &extra = {}, std::string *why = nullptr);
    void stop();
    pid_t pid() const { return pid_; }
    std::vector<NdsdRequest> requests() const;
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Whether the loopback addresses 127.0.0.2 .. 127.0.0.(n+1) are assigned to
// an interface of this network namespace (tests/support/cluster_netns does
// it), which a cluster of n nodes on this machine needs.
bool loopback_nodes_assigned(int n);

// "127.0.0.<i + 2>": the address naming node i of a test cluster.
std::string node_address(int i);

}  // namespace testsupport

#endif
