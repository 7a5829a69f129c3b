// A local etcd for tests: one to five members on 127.0.0.1, on ports that
// were free, with data directories under a temporary directory. Members run
// as separate processes (the Debian etcd 3.4), with pre-vote and the request
// limit the CCD daemon needs.
//
//     testsupport::EtcdCluster etcd;
//     if (!etcd.available()) GTEST_SKIP() << etcd.why_not();
//     ASSERT_TRUE(etcd.start(3)) << etcd.log(0);
//     ... etcd.endpoints() ... etcd.kill(1) ... etcd.restart(1) ...
#ifndef ETCD_FIXTURE_H
#define ETCD_FIXTURE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class EtcdCluster {
  public:
    EtcdCluster();
    ~EtcdCluster();  // stops every member and removes the data
    EtcdCluster(const EtcdCluster &) = delete;
    EtcdCluster &operator=(const EtcdCluster &) = delete;

    // Whether an etcd program is installed; why_not() says what is missing.
    static bool available();
    static std::string why_not();

    // Starts n members and waits (20 s at most) until the cluster has a
    // leader. false when it does not come up.
    bool start(int n);
    // The client URLs, member 0 first ("http://127.0.0.1:PORT").
    std::vector<std::string> endpoints() const;
    std::string endpoint(int i) const;
    // SIGKILL to member i (its data stays); restart(i) starts it again on
    // the same ports and data, waiting until its address is free.
    void kill(int i);
    bool restart(int i);
    // Compacts the store's history up to revision (through member 0).
    bool compact(int64_t revision);
    // SIGSTOP / SIGCONT: a member that stops answering without closing its
    // connections.
    void pause(int i);
    void resume(int i);
    std::string log(int i) const;
    const std::string &dir() const { return dir_; }

  private:
    struct Member {
        std::string name;
        int client_port = 0;
        int peer_port = 0;
        pid_t pid = -1;
    };
    bool launch(int i, bool fresh);
    std::string initial_cluster() const;

    std::string dir_;
    std::vector<Member> members_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// An endpoint on 127.0.0.1 that is not etcd: a watch (POST /v3/watch) is
// answered with the HTTP status given and the chunks given, then the
// connection is held open (hold) or ended; any other request is closed
// unanswered, which a client takes as an endpoint gone and passes to the
// next one.
class FakeWatchServer {
  public:
    FakeWatchServer(std::string status, std::vector<std::string> chunks, bool hold);
    ~FakeWatchServer();
    FakeWatchServer(const FakeWatchServer &) = delete;
    FakeWatchServer &operator=(const FakeWatchServer &) = delete;
    std::string url() const;
    int watches() const { return watches_; }  // watch requests answered

  private:
    void serve();

    std::string status_;
    std::vector<std::string> chunks_;
    bool hold_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> watches_{0};
    std::thread thread_;
};

}  // namespace testsupport

#endif
