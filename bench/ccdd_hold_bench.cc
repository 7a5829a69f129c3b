// Benchmark of a CCD lookup through the client library while other
// connections hold unfinished records, against the same lookup without
// them, in the same run on the same daemon.
//
// It writes a CCD of N NETDISK rows (1000 by default) under a private root,
// starts the CCD daemon stand-in on it (a separate process, over real ONC RPC
// through rpcbind) and times, interleaved over R rounds of B lookups each:
//   clear  the netdisk library's lookup (ccd_query length 1, then the length
//          reported), with no other connection to the daemon;
//   held   the same, while H connections (8 by default) each hold a record
//          that announces 1 MiB and stops after the 40 bytes of its call
//          header, opened before the batch and closed after it.
// The target is held <= 1.2 x clear: a peer that stops in the middle of a
// record holds up no other client.
//
//   ccdd_hold_bench [--rows N] [--rounds R] [--batch B] [--holders H]
//
// rpcbind must be running; another CCD daemon must not.
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_files.h"
#include "ccdlib.h"
#include "cluster_paths.h"
#include "spawn.h"

#ifndef CCDD_STANDIN_PATH
#define CCDD_STANDIN_PATH "ccdd"
#endif

namespace {

using bench::die;
using bench::now;

constexpr rpcprog_t kProg = 1049159;  // the CCD daemon's program

struct Options {
    long rows = 1000;
    int rounds = 15;
    int batch = 100;
    int holders = 8;
};

std::string g_root;
pid_t g_daemon = -1;

void cleanup() {
    testsupport::stop(g_daemon);
    g_daemon = -1;
    if (!g_root.empty()) {
        std::string cmd = "rm -rf '" + g_root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", g_root.c_str());
    }
}

void fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    cleanup();
    exit(1);
}

int lookup(ccd_handle *h, const char *dev) {
    char one[2];
    unsigned int len = 1;
    int r = ccd_query(h, "NETDISK", one, &len, dev, "dev_name");
    if (r != CCD_R_BUFSMALL)
        return r;
    std::vector<char> buf(len + 1);
    return ccd_query(h, "NETDISK", buf.data(), &len, dev, "dev_name");
}

// The daemon's address on this host's name, from rpcbind.
sockaddr_storage daemon_address() {
    char host[1024] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        die("gethostname");
    sockaddr_storage ss = {};
    netconfig *nc = getnetconfigent("tcp");
    netbuf nb = {sizeof ss, 0, &ss};
    bool ok = nc != nullptr && rpcb_getaddr(kProg, 1, nc, &nb, host);
    if (nc != nullptr)
        freenetconfigent(nc);
    if (!ok)
        fail("the daemon's address is not registered");
    return ss;
}

// Connections that each announce a 1 MiB record and send its call header.
std::vector<int> hold(const sockaddr_storage &ss, int n) {
    std::string head;
    for (uint32_t w : {0x80000000u | (1u << 20), 1u, 0u, 2u, 1049159u, 1u, 2u, 0u, 0u, 0u, 0u}) {
        uint32_t be = htonl(w);
        head.append(reinterpret_cast<const char *>(&be), 4);
    }
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&ss), len) != 0 ||
            write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()))
            fail("a holding connection could not be made");
        fds.push_back(fd);
    }
    return fds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void usage() {
    fprintf(stderr, "usage: ccdd_hold_bench [--rows N] [--rounds R] [--batch B] [--holders H]\n");
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        long v = atol(argv[++i]);
        if (v <= 0)
            usage();
        if (a == "--rows")
            o.rows = v;
        else if (a == "--rounds")
            o.rounds = static_cast<int>(v);
        else if (a == "--batch")
            o.batch = static_cast<int>(v);
        else if (a == "--holders")
            o.holders = static_cast<int>(v);
        else
            usage();
    }

    g_root = bench::make_daemon_root("/tmp/ccdholdbench.XXXXXX");
    if (cl_set_root(g_root.c_str()) != 0)
        die("cl_set_root");
    std::string ccd = g_root + "/bench.ccd";
    bench::make_netdisk_file(ccd, o.rows);
    std::string log = g_root + "/ccdd.log";
    g_daemon = testsupport::spawn_ready(
        {CCDD_STANDIN_PATH, "--root", g_root, "--ccd", "bench=" + ccd}, log, 10000);
    if (g_daemon < 0)
        fail("the CCD daemon stand-in did not start");

    const std::string dev = bench::dev_name(o.rows / 2);
    ccd_handle *h = nullptr;
    if (ccd_attach("bench", &h) != 0 || lookup(h, dev.c_str()) != 0)
        fail("a first lookup failed");
    const sockaddr_storage ss = daemon_address();

    std::vector<double> clear, held;
    long failures = 0;
    for (int round = 0; round < o.rounds; ++round) {
        double t0 = now();
        for (int i = 0; i < o.batch; ++i)
            failures += lookup(h, dev.c_str()) != 0;
        double t1 = now();
        std::vector<int> holders = hold(ss, o.holders);
        double t2 = now();
        for (int i = 0; i < o.batch; ++i)
            failures += lookup(h, dev.c_str()) != 0;
        double t3 = now();
        for (int fd : holders)
            close(fd);
        clear.push_back((t1 - t0) / o.batch);
        held.push_back((t3 - t2) / o.batch);
    }
    ccd_deattach(h);
    cleanup();
    double c = median(clear), d = median(held);
    printf(
        "CCD lookup through the daemon stand-in while %d connections hold unfinished records, "
        "%ld NETDISK rows, uid %d, median of %d rounds of %d\n",
        o.holders, o.rows, static_cast<int>(geteuid()), o.rounds, o.batch);
    printf("  clear (no other connection)               %8.3f ms\n", c * 1e3);
    printf("  held  (%d records of 1 MiB at 40 bytes)    %8.3f ms   %.2f x clear (target 1.2)%s\n",
           o.holders, d * 1e3, d / c, d / c <= 1.2 ? "" : "  MISSED");
    printf("  failures during the rounds: %ld\n", failures);
    return failures == 0 ? 0 : 1;
}
