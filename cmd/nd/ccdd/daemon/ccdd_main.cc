// ccdd: the CCD daemon of a cluster node. Serves the CCD daemon's RPC program
// (1049159 version 1) for the node's CCD, kept in step with every other
// node's through etcd (ccdd_replica.cc has the design and the states).
//
// Usage: ccdd [--root DIR] [--config FILE] [--seed]
//        ccdd --help | --version
//
// --root DIR     the root of the fixed paths (tests and demos)
// --config FILE  the configuration (default: CL_CCDD_CONF_FILE under the
//                root; its settings are in ccdd_config.h)
// --seed         first start of a new cluster: put this node's CCD file into
//                etcd as the cluster's CCD, then serve. Refused when the
//                cluster has a CCD in etcd already. Done once, on one node.
//
// Start-up: reads the configuration, opens the CCD file and compares it with
// the cluster's (a local generation newer than the cluster's stops the
// start, exit 1); clears a stale rpcbind registration of the program (one
// that a live server holds: exit 3), listens on the addresses this host's
// name resolves to (tcp, tcp6), registers, and prints "ready". SIGTERM or
// SIGINT: unregisters and exits 0.
//
// Answers, per procedure: 13 attach (0 and the generation for the cluster
// served, 53 for another); 2 query (from the local file; 4 while catching
// up); 1, 3, 4, 11, 16 the changes (refused as the stand-in refuses them; 0
// once committed and in this node's file; 64 without quorum; 4 after lost
// races or while catching up; 31 before the cluster is seeded); every other
// procedure, and a request whose library call is not the procedure's, 30.
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccdd_replica.h"
#include "ccdd_server.h"
#include "cl_signals.h"
#include "cl_stdfds.h"
#include "cluster_paths.h"
#include "cluster_version.h"
#include "rpcsvc.h"

namespace {

// Exit statuses: a usage error, a start that failed, a live server there.
constexpr int kExitUsage = 2;
constexpr int kExitStart = 1;
constexpr int kExitTaken = 3;
// A version committed elsewhere reaches this node through the watch on
// etcd's head; the periodic check (a linearizable read of the head: is there
// a majority, and has the watch missed anything?) runs every kCheckMs.
constexpr int kCheckMs = 1000;
// A watch notice that found a change holding the engine is tried again.
constexpr int kRetryMs = 5;

// Watch notices between two turns of the loop are one turn, for the highest
// revision told (tell: the watch's thread; take: the loop's).
struct Wakes {
    std::atomic<int64_t> revision{0};
    std::atomic<bool> posted{false};
    // true when a turn is to be posted (none is waiting already).
    bool tell(int64_t rev) {
        raise(rev);
        return !posted.exchange(true);
    }
    int64_t take() {
        posted = false;
        return revision.exchange(0);
    }
    void raise(int64_t rev) {
        int64_t seen = revision.load();
        while (seen < rev && !revision.compare_exchange_weak(seen, rev)) {
        }
    }
};

char g_no_file[] = "";

struct Context {
    ccdd_daemon::Replica *replica;
};

void usage(FILE *to) {
    fprintf(to,
            "usage: ccdd [--root DIR] [--config FILE] [--seed]\n"
            "       ccdd --help | --version\n");
}

// A reply of code alone, with the arm the procedure answers with.
void set_reply(ccdd_trans_res *res, int proc, int code, int gennum) {
    memset(res, 0, sizeof *res);
    res->ret = static_cast<ccdd_ret>(code);
    res->res.libcall = ccdd_change::libcall_of(proc);
    if (proc == 2) {
        res->res.ccdd_union_res_u.query_ack.gennum = gennum;
        res->res.ccdd_union_res_u.query_ack.file = g_no_file;
    } else if (proc == 13) {
        res->res.ccdd_union_res_u.attach_ack.gennum = gennum;
    }
}

rpcsvc::Outcome handle(const rpcsvc::Call &call, void *args, void *result, void *ctx) {
    ccdd_daemon::Replica &rep = *static_cast<Context *>(ctx)->replica;
    const ccdd_trans_req &req = *static_cast<ccdd_trans_req *>(args);
    ccdd_trans_res *res = static_cast<ccdd_trans_res *>(result);
    int proc = static_cast<int>(call.proc);
    int libcall = ccdd_change::libcall_of(proc);
    const char *name = proc == 13 && req.req.libcall == 10
                           ? req.req.ccdd_union_req_u.attach_req.clustname
                           : req.clustname;
    bool ours = name != nullptr && rep.cluster() == name;
    if (libcall == 0 || req.req.libcall != libcall) {
        // gennum() is -1 while no version is in service.
        set_reply(res, proc, CCD_R_UNKNOWNCALL, ours ? rep.gennum() : -1);
        return rpcsvc::Outcome::kReply;
    }
    if (!ours) {
        set_reply(res, proc, CCD_R_BADCLUSTER, -1);
        return rpcsvc::Outcome::kReply;
    }
    ccdd_daemon::State st = rep.state();
    if (proc == 2) {
        if (st == ccdd_daemon::State::kCatchingUp) {
            set_reply(res, proc, CCD_R_INPROGRESS, -1);
            return rpcsvc::Outcome::kReply;
        }
        *res = rep.query(req.req.ccdd_union_req_u.query_req);
        res->res.libcall = libcall;
        if (res->res.ccdd_union_res_u.query_ack.file == nullptr)
            res->res.ccdd_union_res_u.query_ack.file = g_no_file;
        return rpcsvc::Outcome::kReply;
    }
    int r;
    if (proc == 13)
        r = rep.valid()                             ? CCD_R_SUCCEED
            : st == ccdd_daemon::State::kCatchingUp ? CCD_R_INPROGRESS
                                                    : CCD_R_INVALID;
    else if (!rep.valid())
        r = st == ccdd_daemon::State::kCatchingUp ? CCD_R_INPROGRESS : CCD_R_INVALID;
    else
        r = rep.change(proc, req.req);
    set_reply(res, proc, r, rep.gennum());
    return rpcsvc::Outcome::kReply;
}

void release(void *result, void *) {
    ccdd_trans_res *res = static_cast<ccdd_trans_res *>(result);
    if (res->res.libcall == 6) {
        ccdd_query_ack &ack = res->res.ccdd_union_res_u.query_ack;
        if (ack.file == g_no_file)
            ack.file = nullptr;
        ccdd_query_res_free(res);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return kExitStart;
    // Large buffers (a snapshot of the CCD read, encoded and sent, a reply
    // holding one) are mapped on their own and unmapped when freed. By
    // default the allocator raises that bound to the largest block freed so
    // far, after which such buffers come from the worker threads' heaps and
    // stay there as free memory that is never given back.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::string config_path;
    bool seed = false;
    // --help and --version stand alone; every other word is an option.
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("ccdd %s\n", CLUSTER_ADMIN_VERSION);
        return 0;
    }
    static const struct option longs[] = {{"root", required_argument, nullptr, 'r'},
                                          {"config", required_argument, nullptr, 'c'},
                                          {"seed", no_argument, nullptr, 's'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, ":", longs, &index);
        if (c == -1)
            break;
        const char *word = argv[optind - 1];
        if (c == 'r') {
            if (cl_set_root(optarg) != 0) {
                fprintf(stderr, "ccdd: --root: too long\n");
                return kExitUsage;
            }
        } else if (c == 'c') {
            config_path = optarg;
        } else if (c == 's') {
            seed = true;
        } else {
            fprintf(stderr, "ccdd: %s: %s\n", word,
                    c == ':' ? "an option lacks its value" : "unknown option");
            usage(stderr);
            return kExitUsage;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "ccdd: %s: unexpected argument\n", argv[optind]);
        usage(stderr);
        return kExitUsage;
    }
    if (config_path.empty()) {
        char buf[CL_PATH_MAX];
        if (cl_path(buf, sizeof buf, CL_CCDD_CONF_FILE) != 0) {
            fprintf(stderr, "ccdd: root too long\n");
            return kExitUsage;
        }
        config_path = buf;
    }
    ccdd_daemon::Config config;
    std::string why;
    if (!ccdd_daemon::load_config(config_path, &config, &why)) {
        fprintf(stderr, "ccdd: configuration: %s\n", why.c_str());
        return kExitStart;
    }

    const sigset_t waiting = cl_stop_signals();

    ccdd_daemon::Replica replica(config);
    if (seed && replica.seed(&why) != 0) {
        fprintf(stderr, "ccdd: --seed: %s\n", why.c_str());
        return kExitStart;
    }
    if (replica.start(&why) != 0) {
        fprintf(stderr, "ccdd: cluster %s: %s\n", config.cluster.c_str(), why.c_str());
        return kExitStart;
    }

    Context ctx{&replica};
    rpcsvc::Proc procs[17];
    for (int p = 1; p <= 16; ++p) {
        procs[p].xdr_args = rpcsvc::xdrproc(xdr_ccdd_trans_req);
        procs[p].args_size = sizeof(ccdd_trans_req);
        procs[p].xdr_result = rpcsvc::xdrproc(xdr_ccdd_trans_res);
        procs[p].result_size = sizeof(ccdd_trans_res);
        procs[p].handler = handle;
        procs[p].release = release;
    }
    rpcsvc::Program prog = {CCDD_PROG, CCDD_VERS, procs, 17, &ctx};
    rpcsvc::Options opt;
    opt.name = "ccdd";
    // The largest request: a restore of a key's rows, as large as a CCD.
    opt.max_record = ccdd_record::kMaxData + 4096;
    // Queries are answered on the workers from the index, several at once;
    // changes take turns among themselves, each holding one worker while it
    // waits for etcd.
    opt.workers = 8;
    rpcsvc::Server srv(prog, opt);

    char host[1024] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        fprintf(stderr, "ccdd: gethostname: %s\n", strerror(errno));
        return kExitStart;
    }
    std::vector<sockaddr_storage> addrs;
    if (!rpcsvc::Server::resolve(host, &addrs, &why) ||
        srv.listen(addrs, rpcsvc::kTcp, &why) != 0) {
        fprintf(stderr, "ccdd: %s\n", why.c_str());
        return kExitStart;
    }
    rpcsvc::Claim claim = srv.claim(host, &why);
    if (claim != rpcsvc::Claim::kFree) {
        fprintf(stderr, "ccdd: %s\n", why.c_str());
        return claim == rpcsvc::Claim::kLive ? kExitTaken : kExitStart;
    }
    if (!srv.register_all(&why)) {
        fprintf(stderr, "ccdd: %s\n", why.c_str());
        srv.unregister_all();
        return kExitTaken;
    }
    int check_ms = kCheckMs;
#ifdef CLUSTER_TEST_SEAMS
    // Test builds: a longer period shows that versions arrive by the watch.
    if (const char *e = getenv("CCDD_TEST_CHECK_MS"); e != nullptr && atoi(e) > 0)
        check_ms = atoi(e);
#endif
    std::function<void()> tick = [&] {
        replica.tick();
        srv.add_timer(check_ms, tick);
    };
    srv.add_timer(check_ms, tick);
    Wakes wakes;
    std::function<void()> wake_turn = [&] {
        int64_t rev = wakes.take();
        if (!replica.watched(rev)) {
            wakes.raise(rev);
            srv.add_timer(kRetryMs, wake_turn);
        }
    };
    if (!replica.start_watch([&](int64_t rev) {
            if (wakes.tell(rev))
                srv.post(wake_turn);
        }))
        fprintf(stderr,
                "ccdd: the watch on etcd could not be started: new versions are found "
                "by the periodic check alone\n");
    printf("ready\n");
    fflush(stdout);
    int rc = srv.run(&waiting, &cl_stop) == 0 ? 0 : kExitStart;
    // The watch's thread posts to the server: it ends first.
    replica.stop_watch();
    srv.unregister_all();
    return rc;
}
