// Linked into a test executable that runs a cluster of several nodes on this
// machine: before main, the executable starts itself again under
// tests/support/cluster_netns (a network namespace with the nodes' loopback
// addresses and an rpcbind of its own), once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

__attribute__((constructor)) void reexec_in_cluster_netns() {
    if (getenv("CLUSTER_NETNS_DONE") != nullptr)
        return;
    std::string cmdline = testsupport::read_file("/proc/self/cmdline");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    std::vector<std::string> args = {CLUSTER_NETNS_PATH, exe};
    size_t pos = cmdline.find('\0');  // argv[0] is replaced by the executable
    while (pos != std::string::npos && pos + 1 < cmdline.size()) {
        size_t end = cmdline.find('\0', pos + 1);
        args.push_back(cmdline.substr(pos + 1, end - pos - 1));
        pos = end;
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    perror("cluster_netns");
}

}  // namespace
