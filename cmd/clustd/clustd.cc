// clustd: the membership daemon of a cluster node. Answers the membership
// client's requests at its datagram address from corosync's view of the
// cluster (quorum, ring, members).
//
// Usage: clustd --cluster NAME [--root DIR] [--nnodes N] [--settle-ms MS]
//        clustd --help | --version
//
// Design note.
//
// Nodes. Node number n of the cluster's configuration file ("cmm.nodes"
// nodes, numbered from 0) is the corosync node with id n + 1: corosync has no
// node id 0, and tools/cluster writes each node's corosync.conf with exactly
// these ids. A corosync node whose id is outside 1..nnodes (or beyond 32, the
// width of the masks) is no node of this cluster and appears in no mask. On
// every connection the daemon compares corosync's node list (cmap) with the
// host names of the configuration file and logs every node that breaks the
// rule.
//
// States. The reply to a state request (code 5) says, as this node sees it:
//   mask A   the nodes of corosync's current ring (this node's partition);
//   mask B   the same nodes when that partition has quorum, else none;
// so a node is "up" (in both) exactly when it is a member of a partition that
// has quorum, and a node outside quorum sees no node up: no device operation
// acts on a node it cannot reach or whose partition may be outvoted.
//   state 21 (read as 9)  settled and quorate; aux4 is the number of nodes up
//                         and aux3 is 0, which is what makes 21 read as 9;
//   state 2 (read as 3)   transition: the ring changed and corosync has not
//                         yet decided the quorum for it, or it did less than
//                         the settle time (--settle-ms, 1000 ms) ago. The CCD
//                         client waits through it;
//   state 5 (read as 5)   settled without quorum: the CCD client stops
//                         waiting and reports the CCD's state (54) instead of
//                         waiting for a quorum that may never come back;
//   state 0 (read as 0)   unknown: no connection to corosync, or no word from
//                         it for 2000 ms (a hung corosync). No mask holds a
//                         node, so nothing stale is ever "up" for longer than
//                         that bound; the CCD client waits.
// aux1 is this node's number (-1 when unknown), aux2 the ring's sequence
// number (low 32 bits), aux5 the partition's votes and aux6 the votes needed
// for quorum (votequorum); aux16 is 0.
//
// Requests. Every request is checked as the stand-in checks it: fewer than 20
// bytes, no reply; a version other than 1 or a code outside 0..8, status 3; a
// node number outside 0..nnodes-1 in codes 0 and 1, status 2. A state request
// may come from any local user; every other code changes the cluster and
// needs root or the daemon's own user (the sending user as the kernel tells
// it), else status 1. For those, corosync and votequorum offer:
//   4 reconfigure, 8 connectivity change: corosync reforms its ring by itself
//     on every change it sees; the request makes the daemon read corosync's
//     view again at once (status 0), or fails with status 4 (the client's
//     "communication error") while corosync is unreachable. The two values of
//     code 8 are not used.
//   0 stop node, 1 abort node, 2 stop all, 3 abort all: stopping corosync on
//     other nodes is not something the quorum services offer, and a datagram
//     should not be able to take nodes out of the cluster: refused, status 1.
//   6 abort partition, 7 continue partition: whether a partition goes on is
//     votequorum's decision (its quorum and tie-breaker rules), not a
//     request's: refused, status 1.
//
// One thread answers: it waits on the daemon's address with a deadline, so
// that a stop signal is seen at once, and reads the view under a lock. The
// link to corosync runs in a thread of its own (clustd_corosync.cc), because
// corosync's client calls have no deadline of their own.
//
// Exit status: 0 after SIGTERM or SIGINT, 1 failure to start, 2 bad usage,
// 3 when the address is taken by a live daemon.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cdb.h"
#include "cl_signals.h"
#include "cl_stdfds.h"
#include "clustd_corosync.h"
#include "clustd_view.h"
#include "cluster_paths.h"
#include "cluster_version.h"
#include "clustm.h"
#include "clustm_daemon.h"

namespace {

constexpr int kNotDone = 4;  // status of a request corosync could not serve
constexpr int kWaitMs = 1000;

void usage(FILE *to) {
    fputs(
        "usage: clustd --cluster NAME [--root DIR] [--nnodes N] [--settle-ms MS]\n"
        "       clustd --help | --version\n"
        "Answers the membership requests of cluster NAME from corosync's view.\n"
        "  --cluster NAME   the cluster whose address \"clustd.cmd-NAME\" is served\n"
        "  --root DIR       the system's fixed paths under DIR\n"
        "  --nnodes N       the cluster's node count (default: \"cmm.nodes\" of the\n"
        "                   cluster's configuration file)\n"
        "  --settle-ms MS   how long the membership must hold still to count as\n"
        "                   settled (default 1000)\n",
        to);
}

bool parse_int(std::string_view s, long long lo, long long hi, long long *out) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The node count from the cluster's configuration file, or -1 with a reason;
// the nodes' host names go to hosts (those that can be read).
int cdb_nodes(const std::string &cluster, std::vector<std::string> *hosts, std::string *why) {
    char path[CL_PATH_MAX];
    if (cl_path_fmt(path, sizeof path, CL_CDB_FILE_FMT, cluster.c_str()) != 0) {
        *why = "the configuration file's path is too long";
        return -1;
    }
    cdb_handle *h = cdbopen(path);
    if (h == nullptr) {
        *why = std::string("cannot read ") + path + ": " + strerror(errno);
        return -1;
    }
    char *value = nullptr;
    int r = cdbmatch(h, "cmm.nodes", &value);
    long long n = -1;
    if (r != CDB_SUCCESS)
        *why = std::string(path) + ": cmm.nodes: " + cdb_sperrno(r);
    else if (!parse_int(value, 0, 32767, &n))
        *why = std::string(path) + ": cmm.nodes is not a node count: " + value;
    free(value);
    for (long long i = 0; i < n && i < 32; ++i) {
        char key[64];
        snprintf(key, sizeof key, "cluster.node.%lld.hostname", i);
        char *host = nullptr;
        if (cdbmatch(h, key, &host) != CDB_SUCCESS) {
            hosts->clear();  // without every name there is nothing to check against
            break;
        }
        hosts->push_back(host);
        free(host);
    }
    cdbclose(h);
    return static_cast<int>(n);
}

int answer_status(clustd_corosync &link, const clustmd_datagram &d, int nnodes) {
    int st = clustmd_check(d.req, nnodes);
    if (st != CM_ST_DONE || d.req.cmd == CM_REQ_GETSTATE)
        return st;
    if (!clustmd_privileged(d.uid))
        return CM_ST_PERM;
    switch (d.req.cmd) {
        case CM_REQ_RECONFIGURE:
        case CM_REQ_CONNECTIVITY_CHANGE:
            return link.refresh() ? CM_ST_DONE : kNotDone;
        default:
            return CM_ST_PERM;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return 1;
    static const struct option opts[] = {
        {"cluster", required_argument, nullptr, 'c'},
        {"root", required_argument, nullptr, 'r'},
        {"nnodes", required_argument, nullptr, 'n'},
        {"settle-ms", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string cluster;
    long long nnodes = -1;
    clustd_timing timing;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
            case 'c':
                cluster = optarg;
                break;
            case 'r':
                if (cl_set_root(optarg) != 0) {
                    fprintf(stderr, "clustd: --root: the path is too long\n");
                    usage(stderr);
                    return 2;
                }
                break;
            case 'n':
                if (!parse_int(optarg, 0, 32767, &nnodes)) {
                    fprintf(stderr, "clustd: --nnodes: not a node count: %s\n", optarg);
                    usage(stderr);
                    return 2;
                }
                break;
            case 's':
                if (!parse_int(optarg, 0, 600000, &timing.settle_ms)) {
                    fprintf(stderr, "clustd: --settle-ms: not a time in milliseconds: %s\n",
                            optarg);
                    usage(stderr);
                    return 2;
                }
                break;
            case 'h':
                usage(stdout);
                return 0;
            case 'V':
                printf("clustd %s\n", CLUSTER_ADMIN_VERSION);
                return 0;
            default:
                fprintf(stderr, "clustd: %s: unknown option, or its value is missing\n",
                        argv[optind - 1]);
                usage(stderr);
                return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "clustd: unexpected argument: %s\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    if (cluster.empty()) {
        fprintf(stderr, "clustd: --cluster NAME is required\n");
        usage(stderr);
        return 2;
    }
    std::vector<std::string> hosts;
    if (nnodes < 0) {
        std::string why;
        nnodes = cdb_nodes(cluster, &hosts, &why);
        if (nnodes < 0) {
            fprintf(stderr, "clustd: %s\n", why.c_str());
            return 1;
        }
    }

    // Blocked in every thread (the link's inherits this mask); the answering
    // thread takes them only inside its wait.
    const sigset_t waiting = cl_stop_signals();

    bool taken = false;
    std::string why;
    int fd = clustmd_bind(cluster, &taken, &why);
    if (fd < 0) {
        fprintf(stderr, "clustd: %s\n", why.c_str());
        return taken ? 3 : 1;
    }
    clustd_corosync link;
    if (!link.start(hosts)) {
        fprintf(stderr, "clustd: cannot start the corosync link: %s\n", strerror(errno));
        t_close(fd);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    static clustmd_datagram d;
    int rc = 0;
    while (!cl_stop) {
        struct pollfd p = {fd, POLLIN, 0};
        struct timespec wait = {kWaitMs / 1000, (kWaitMs % 1000) * 1000000L};
        int r = ppoll(&p, 1, &wait, &waiting);
        if (r <= 0)
            continue;
        clustmd_receipt got = clustmd_receive(fd, d);
        if (got == clustmd_receipt::kFailure) {
            fprintf(stderr, "clustd: receive failed: %s\n", t_strerror(t_errno));
            rc = 1;
            break;
        }
        if (got != clustmd_receipt::kRequest)
            continue;
        cm_reply rep = {};
        rep.reqid = d.req.reqid;
        rep.status = answer_status(link, d, static_cast<int>(nnodes));
        if (rep.status == CM_ST_DONE && d.req.cmd == CM_REQ_GETSTATE)
            clustd_fill_state(link.view(), clustd_corosync::now_ms(), static_cast<int>(nnodes),
                              timing, &rep);
        // A sender whose address cannot be answered (an unbound or relative
        // one) goes without a reply, and without a line per datagram on the
        // log, which any local user could otherwise fill.
        if (!clustmd_reply(fd, d, rep) && t_errno != TBADADDR)
            fprintf(stderr, "clustd: reply failed: %s\n", t_strerror(t_errno));
    }
    t_close(fd);
    if (!link.stop(1000))
        fprintf(stderr, "clustd: corosync does not answer; stopping without it\n");
    return rc;
}
