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

#include <string>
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

}  // namespace testsupport

#endif
