// The hostile RPC server (hostile_rpcd.cc) as a test fixture: started with a
// script of replies, registered with rpcbind for the program given; it
// records each connection and each request. A test that starts it for a
// program takes that program's CTest resource lock, as the stand-ins do.
//
//     testsupport::HostileRpcd d;
//     ASSERT_TRUE(d.start(1049159, "00000000 0000000a 00000004\n")) << d.log();
//     ... calls ... EXPECT_EQ(d.calls(), 1);
#ifndef HOSTILE_RPCD_H
#define HOSTILE_RPCD_H

#include <sys/types.h>

#include <string>

namespace testsupport {

class HostileRpcd {
  public:
    HostileRpcd();
    ~HostileRpcd();  // stops the server when it runs, removes its files
    HostileRpcd(const HostileRpcd &) = delete;
    HostileRpcd &operator=(const HostileRpcd &) = delete;

    // Writes the script, starts the server for prog and waits for "ready"
    // (10 s at most); false when it does not get there (log() says why).
    // With a user other than 0 (the caller being root), the server runs as
    // that user and group (through setpriv).
    bool start(unsigned long prog, const std::string &script, uid_t user = 0);
    // Removes the registration; the server goes on answering. false when it
    // did not say so within 5 s.
    bool unregister();
    void stop();
    int connections() const;  // recorded so far
    int calls() const;
    std::string log() const;

  private:
    int count(const std::string &word) const;
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    int runs_ = 0;
};

}  // namespace testsupport

#endif
