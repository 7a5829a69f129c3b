// The shared-disk daemon stand-in as a separate process for tests.
#include "ndsd_fixture.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "test_support.h"

namespace testsupport {

NdsdDaemon::NdsdDaemon() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ndsd.XXXXXX";
    char *p = mkdtemp(tmpl.data());
    if (p != nullptr)
        dir_ = p;
}

NdsdDaemon::~NdsdDaemon() {
    // The child goes first, since it may still be writing its log and record in the directory.
    stop();
    if (!dir_.empty())
        remove_tree(dir_);
}

bool NdsdDaemon::start(const std::vector<std::string> &nodes,
                       const std::vector<std::string> &answers,
                       const std::vector<std::string> &extra, std::string *why) {
    std::vector<std::string> argv = {NDSD_PATH, "--record", dir_ + "/record"};
    for (const std::string &n : nodes) {
        argv.push_back("--node");
        argv.push_back(n);
    }
    for (const std::string &a : answers) {
        argv.push_back("--answer");
        argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string log = dir_ + "/log";
    pid_ = spawn_ready(argv, log, 10000);
    if (pid_ > 0)
        return true;
    if (why != nullptr)
        *why = read_file(log);
    return false;
}

void NdsdDaemon::stop() {
    if (pid_ > 0)
        testsupport::stop(pid_);
    // With the pid forgotten, a second stop(), such as the destructor's, signals nothing.
    pid_ = -1;
}

std::vector<NdsdRequest> NdsdDaemon::requests() const {
    std::vector<NdsdRequest> out;
    std::istringstream in(read_file(dir_ + "/record"));
    std::string line;
    while (std::getline(in, line)) {
        NdsdRequest r;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            // Only the first '=' splits a word, so "path=a=b" gives the value "a=b"; unknown keys
            // are ignored.
            size_t eq = w.find('=');
            std::string k = w.substr(0, eq), v = eq == std::string::npos ? "" : w.substr(eq + 1);
            if (k == "node")
                r.node = v;
            else if (k == "proc")
                r.proc = atoi(v.c_str());
            else if (k == "name")
                r.name = v;
            else if (k == "pid")
                r.pid = atol(v.c_str());
            else if (k == "usec")
                r.usec = atol(v.c_str());
            else if (k == "spare")
                r.spare = atol(v.c_str());
            else if (k == "minor")
                r.minor = atol(v.c_str());
            else if (k == "path")
                r.path = v;
            else if (k == "args")
                r.args = v;
        }
        out.push_back(r);
    }
    return out;
}

bool loopback_nodes_assigned(int n) {
    struct ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0)
        return false;
    int found = 0;
    for (int i = 0; i < n; ++i) {
        in_addr_t want = inet_addr(node_address(i).c_str());
        for (struct ifaddrs *a = ifs; a != nullptr; a = a->ifa_next) {
            // getifaddrs may list an interface without an address, hence the null check.
            if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr == want) {
                ++found;
                // One match per node is enough; counting an address twice would spoil the
                // comparison with n.
                break;
            }
        }
    }
    freeifaddrs(ifs);
    return found == n;
}

std::string node_address(int i) {
    return "127.0.0." + std::to_string(i + 2);
}

}  // namespace testsupport
