// A one-machine cluster node for the membership daemon's tests (see
// corosync_node.h).
#include "corosync_node.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "test_support.h"

#ifndef CLUSTD_DAEMON_PATH
#define CLUSTD_DAEMON_PATH ""
#endif

namespace clustdtest {

namespace {

const char kCorosync[] = "/usr/sbin/corosync";
const char kNsenter[] = "/usr/bin/nsenter";
const char kUnshare[] = "/usr/bin/unshare";

// Mounts what corosync keeps per instance, then holds the namespaces.
const char kHolder[] = R"(set -e
[ "$1" = shared ] || ip link set lo up
for d in /dev/shm /run /var/lib/corosync /var/log/corosync; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
chmod 1777 /dev/shm
echo ready
exec sleep 100000
)";

}  // namespace

std::string corosync_unavailable() {
    if (geteuid() != 0)
        return "needs root (network and mount namespaces, corosync)";
    if (access(kCorosync, X_OK) != 0)
        return "corosync is not installed (tools/prereq installs it)";
    if (access(kNsenter, X_OK) != 0 || access(kUnshare, X_OK) != 0)
        return "unshare and nsenter are missing";
    testsupport::RunResult r = testsupport::run({kUnshare, "--net", "--mount", "/bin/true"});
    if (r.exit_code != 0)
        return "cannot make namespaces here: " + r.err;
    return "";
}

std::string corosync_conf(const std::string &cluster, const std::vector<std::string> &addrs,
                          const std::string &quorum_extra) {
    std::string s =
        "totem {\n"
        "    version: 2\n"
        "    cluster_name: " +
        cluster +
        "\n"
        "    transport: knet\n"
        "    token: 1000\n"
        "    crypto_cipher: none\n"
        "    crypto_hash: none\n"
        "}\n"
        "nodelist {\n";
    for (size_t i = 0; i < addrs.size(); ++i)
        s += "    node {\n        ring0_addr: " + addrs[i] +
             "\n        nodeid: " + std::to_string(i + 1) + "\n        name: n" +
             std::to_string(i) + "\n    }\n";
    s += "}\nquorum {\n    provider: corosync_votequorum\n" + quorum_extra +
         "}\n"
         "logging {\n    to_stderr: yes\n    to_syslog: no\n    to_logfile: no\n}\n";
    return s;
}

CorosyncNode::CorosyncNode(const std::string &dir, bool own_network) : dir_(dir) {
    std::vector<std::string> argv = {kUnshare, "--mount", "--propagation", "private"};
    if (own_network)
        argv.insert(argv.begin() + 1, "--net");
    argv.insert(argv.end(), {"/bin/bash", "-c", kHolder, "holder", own_network ? "own" : "shared"});
    pid_t p = testsupport::spawn(argv, dir_ + "/holder.log");
    if (p > 0 && testsupport::wait_ready(dir_ + "/holder.log", p, 5000))
        holder_ = p;
    else if (p > 0)
        testsupport::stop(p, 0);
}

CorosyncNode::~CorosyncNode() {
    stop_clustd();
    if (corosync_ > 0)
        testsupport::stop(corosync_, 5000);
    if (holder_ > 0)
        testsupport::stop(holder_, 0);
}

bool CorosyncNode::in_node(const std::function<void()> &fn) const {
    if (holder_ <= 0)
        return false;
    std::string ns = "/proc/" + std::to_string(holder_) + "/ns/net";
    bool ran = false;
    std::thread t([&] {
        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        int r = setns(fd, CLONE_NEWNET);
        close(fd);
        if (r != 0)
            return;
        fn();
        ran = true;
    });
    t.join();
    return ran;
}

pid_t CorosyncNode::enter(const std::vector<std::string> &argv, const std::string &log) {
    std::vector<std::string> full = {kNsenter, "-t", std::to_string(holder_), "-m", "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return testsupport::spawn(full, log);
}

bool CorosyncNode::start_corosync(const std::string &conf) {
    if (holder_ <= 0 || !testsupport::write_file(dir_ + "/corosync.conf", conf))
        return false;
    corosync_ = enter({kCorosync, "-f", "-c", dir_ + "/corosync.conf"}, dir_ + "/corosync.log");
    return corosync_ > 0;
}

void CorosyncNode::signal_corosync(int sig) {
    if (corosync_ <= 0)
        return;
    kill(corosync_, sig);
    if (sig == SIGKILL || sig == SIGTERM) {
        int status;
        waitpid(corosync_, &status, 0);
        corosync_ = -1;
    }
}

bool CorosyncNode::start_clustd(const std::vector<std::string> &args) {
    if (holder_ <= 0)
        return false;
    std::vector<std::string> argv = {CLUSTD_DAEMON_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    clustd_ = enter(argv, dir_ + "/clustd.log");
    return clustd_ > 0 && testsupport::wait_ready(dir_ + "/clustd.log", clustd_, 5000);
}

int CorosyncNode::stop_clustd() {
    int rc = -1;
    if (clustd_ > 0)
        rc = testsupport::stop(clustd_, 3000);
    clustd_ = -1;
    return rc;
}

std::string CorosyncNode::log(const std::string &which) const {
    return testsupport::read_file(dir_ + "/" + which + ".log");
}

}  // namespace clustdtest
