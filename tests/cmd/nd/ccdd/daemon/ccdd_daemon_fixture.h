// The production CCD daemon as a test fixture: its configuration and CCD
// file under a test root, etcd given by the test, the daemon a separate
// process over real ONC RPC (so the test takes the rpcbind lock of the
// program, as the stand-in's tests do).
#ifndef CCDD_DAEMON_FIXTURE_H
#define CCDD_DAEMON_FIXTURE_H

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cluster_paths.h"
#include "test_support.h"

namespace testsupport {

class CcddDaemon {
  public:
    CcddDaemon(const TempRoot &root, std::vector<std::string> endpoints,
               std::string cluster = "clu")
        : root_(root), endpoints_(std::move(endpoints)), cluster_(std::move(cluster)) {}
    ~CcddDaemon() { stop(); }
    CcddDaemon(const CcddDaemon &) = delete;
    CcddDaemon &operator=(const CcddDaemon &) = delete;

    std::string ccd_path() const { return root_.path() + "/ccd/" + cluster_ + ".ccd"; }
    std::string config_path() const { return root_.at(CL_CCDD_CONF_FILE); }
    std::string log() const { return read_file(root_.path() + "/ccdd.log"); }

    // Writes the configuration (extra settings appended).
    bool configure(const std::string &extra = "") {
        std::string eps;
        for (const std::string &e : endpoints_)
            eps += (eps.empty() ? "" : ",") + e;
        mkdir((root_.path() + "/ccd").c_str(), 0755);
        return write_file(config_path(), "cluster " + cluster_ + "\nccd " + ccd_path() +
                                             "\nendpoints " + eps + "\n" + extra);
    }

    // Starts the daemon (seeding etcd first when seed) and waits for ready.
    bool start(bool seed, const std::vector<std::string> &more = {}) {
        stop();
        std::vector<std::string> argv = {CCDD_DAEMON_PATH, "--root", root_.path()};
        if (seed)
            argv.push_back("--seed");
        argv.insert(argv.end(), more.begin(), more.end());
        std::string log_path = root_.path() + "/ccdd.log";
        write_file(log_path, "");
        pid_ = spawn(argv, log_path);
        if (wait_ready(log_path, pid_, 20000))
            return true;
        // Reaped when it ended; stopped here when it never got ready.
        if (waitpid(pid_, nullptr, WNOHANG) == 0)
            testsupport::stop(pid_, 1000);
        pid_ = -1;
        return false;
    }

    // Runs the daemon to its end (a start that is refused): exit status and
    // output.
    RunResult run(const std::vector<std::string> &more) {
        std::vector<std::string> argv = {CCDD_DAEMON_PATH, "--root", root_.path()};
        argv.insert(argv.end(), more.begin(), more.end());
        return testsupport::run(argv, "", 30);
    }

    int stop() {
        int rc = pid_ > 0 ? testsupport::stop(pid_, 5000) : -1;
        pid_ = -1;
        return rc;
    }
    pid_t pid() const { return pid_; }

  private:
    const TempRoot &root_;
    std::vector<std::string> endpoints_;
    std::string cluster_;
    pid_t pid_ = -1;
};

}  // namespace testsupport

#endif
