// Benchmark of a CCD lookup through the client library against the CCD
// daemon stand-in, beside floors measured in the same run on the same daemon.
//
// It writes a CCD of N NETDISK rows (1000 by default) under a private root,
// starts the stand-in on it (a separate process, over real ONC RPC through
// rpcbind) and times, interleaved over R rounds of B operations each:
//   lookup  ccd_query as the netdisk library uses it: length 1 (answer 12 and
//           the length needed), then the reported length with a buffer one
//           byte larger (answer 0): two requests on the connection the
//           library keeps while the handle is attached;
//   floor   clnt_create + one call of the same procedure with the same request
//           + clnt_destroy, bare, to the same daemon;
//   connection floor  one call on a new connection to the daemon's port known
//           beforehand (no rpcbind, no client creation), then close
//           (rpc_floor.h).
// The targets are lookup <= 2.2 x floor (two round trips plus 10% at most,
// the bound from when each request had a client of its own) and lookup <= 2 x
// connection floor. Started as root it also times the lookups as the user
// nobody in a child process (forked after the parent's first lookups, so it
// connects anew), in rounds between its own: lookup as root <= 1.2 x lookup
// as that user (no port scan for root). Then it runs L lookups in a row (2000
// by default) and counts failures, and measures the daemon's own cost for
// one query on a client kept open: a query for the middle row against an
// attach, which the daemon answers without reading the file.
//
//   ccd_query_bench [--rows N] [--rounds R] [--batch B] [--lookups L]
//
// rpcbind must be running; another CCD daemon must not.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_files.h"
#include "ccdlib.h"
#include "ccdlibu.h"
#include "cluster_paths.h"
#include "rpc_floor.h"
#include "spawn.h"

#ifndef CCDD_STANDIN_PATH
#define CCDD_STANDIN_PATH "ccdd"
#endif

namespace {

using bench::die;
using bench::now;

struct Options {
    long rows = 1000;
    int rounds = 15;
    int batch = 100;
    int lookups = 2000;
};

std::string g_root;
pid_t g_daemon = -1;

void stop_daemon() {
    testsupport::stop(g_daemon);
    g_daemon = -1;
}

void cleanup() {
    stop_daemon();
    if (!g_root.empty()) {
        std::string cmd = "rm -rf '" + g_root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", g_root.c_str());
    }
}

// Starts the stand-in on cluster "bench" and waits for its "ready" line.
void start_daemon(const std::string &ccd) {
    std::string log = g_root + "/ccdd.log";
    g_daemon = testsupport::spawn_ready(
        {CCDD_STANDIN_PATH, "--root", g_root, "--ccd", "bench=" + ccd}, log, 10000);
    if (g_daemon < 0) {
        fprintf(stderr, "the CCD daemon stand-in did not start (see %s):\n", log.c_str());
        std::string cmd = "cat '" + log + "' >&2";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "(no log)\n");
        cleanup();
        exit(1);
    }
}

// The netdisk library's lookup of one device: 0 when its row came back.
int lookup(ccd_handle *h, const char *dev) {
    char one[2];
    unsigned int len = 1;
    int r = ccd_query(h, "NETDISK", one, &len, dev, "dev_name");
    if (r != CCD_R_BUFSMALL)
        return r == 0 ? 0 : r;
    std::vector<char> buf(len + 1);
    r = ccd_query(h, "NETDISK", buf.data(), &len, dev, "dev_name");
    return r;
}

struct Request {
    char key[8] = "NETDISK";
    char cols[9] = "dev_name";
    char vals[16];
    char cluster[6] = "bench";
    ccdd_trans_req req{};
    explicit Request(const std::string &dev, unsigned int len) {
        snprintf(vals, sizeof vals, "%s", dev.c_str());
        parse_query_args(&req, key, cols, vals, len);
        req.clustname = cluster;
        req.timeout = 120;
        req.flag = 1;
    }
};

std::string host_name() {
    char host[1024];
    if (gethostname(host, sizeof host) != 0)
        die("gethostname");
    host[sizeof host - 1] = '\0';
    return host;
}

// The floor: a bare client, one call of the query procedure, destroyed.
int floor_call(const std::string &host, Request &rq) {
    CLIENT *c = clnt_create(host.c_str(), CCDD_PROG, CCDD_VERS, "circuit_v");
    if (c == nullptr)
        return -1;
    struct timeval tv = {125, 0};
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    ccdlib_set_reqid(&rq.req.req_id);
    ccdd_trans_res *res = ccdd_query_1(&rq.req, c);
    int r = res == nullptr ? -1 : 0;
    if (res != nullptr)
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ccdd_trans_res), reinterpret_cast<char *>(res));
    clnt_destroy(c);
    return r;
}

// Mean time of a batch of lookups.
double lookup_batch(ccd_handle *h, const std::string &dev, int n, long *failures) {
    double t0 = now();
    for (int i = 0; i < n; ++i)
        *failures += lookup(h, dev.c_str()) != 0;
    return (now() - t0) / n;
}

// A child process that times batches of lookups as the user nobody, one
// batch each time its parent writes a byte, answering with the batch's mean
// time (a double; a negative one when a lookup failed).
struct UserLookups {
    pid_t pid = -1;
    int go = -1, back = -1;

    bool start(const std::string &dev, int batch) {
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr)
            return false;
        int a[2], b[2];
        if (pipe(a) != 0 || pipe(b) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(a[1]);
            close(b[0]);
            if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(1);
            ccd_handle *h = nullptr;
            if (ccd_attach("bench", &h) != 0)
                _exit(1);
            char c;
            while (read(a[0], &c, 1) == 1) {
                long failed = 0;
                double t = lookup_batch(h, dev, batch, &failed);
                if (failed != 0)
                    t = -1;
                if (write(b[1], &t, sizeof t) != sizeof t)
                    _exit(1);
            }
            _exit(0);
        }
        close(a[0]);
        close(b[1]);
        go = a[1];
        back = b[0];
        return pid > 0;
    }
    double batch() {
        double t = -1;
        if (write(go, "x", 1) != 1 || read(back, &t, sizeof t) != sizeof t)
            return -1;
        return t;
    }
    void stop() {
        if (pid <= 0)
            return;
        close(go);
        close(back);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Mean time of one call on a client kept open, over n calls.
template <typename Call>
double warm(CLIENT *c, int n, Call call) {
    double t0 = now();
    for (int i = 0; i < n; ++i) {
        ccdd_trans_res *res = call(c);
        if (res == nullptr) {
            fprintf(stderr, "call failed: %s\n", clnt_sperror(c, ""));
            cleanup();
            exit(1);
        }
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ccdd_trans_res), reinterpret_cast<char *>(res));
    }
    return (now() - t0) / n;
}

void usage() {
    fprintf(stderr, "usage: ccd_query_bench [--rows N] [--rounds R] [--batch B] [--lookups L]\n");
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
        else if (a == "--lookups")
            o.lookups = static_cast<int>(v);
        else
            usage();
    }

    g_root = bench::make_daemon_root("/tmp/ccdqbench.XXXXXX");
    if (cl_set_root(g_root.c_str()) != 0)
        die("cl_set_root");
    std::string ccd = g_root + "/bench.ccd";
    bench::make_netdisk_file(ccd, o.rows);
    start_daemon(ccd);

    const std::string dev = bench::dev_name(o.rows / 2);
    const std::string host = host_name();
    ccd_handle *h = nullptr;
    int r = ccd_attach("bench", &h);
    if (r != 0) {
        fprintf(stderr, "ccd_attach: %d\n", r);
        cleanup();
        return 1;
    }
    Request rq(dev, 1);
    if (lookup(h, dev.c_str()) != 0 || floor_call(host, rq) != 0) {
        fprintf(stderr, "a first lookup failed\n");
        cleanup();
        return 1;
    }

    bench::ConnectionFloor cf;
    if (!cf.find(host.c_str()) || !cf.prepare(CCDD_QUERY, &rq.req) || cf.call() != 0) {
        fprintf(stderr, "the connection floor failed\n");
        cleanup();
        return 1;
    }
    UserLookups user;
    bool as_root = geteuid() == 0;
    if (as_root && !user.start(dev, o.batch)) {
        fprintf(stderr, "no child as the user nobody\n");
        cleanup();
        return 1;
    }

    // Interleaved rounds: one batch of each floor, one batch of lookups, and
    // as root one batch of lookups as nobody.
    std::vector<double> floors, conns, lookups, users;
    long failures = 0;
    for (int round = 0; round < o.rounds; ++round) {
        double t0 = now();
        for (int i = 0; i < o.batch; ++i)
            failures += floor_call(host, rq) != 0;
        double t1 = now();
        for (int i = 0; i < o.batch; ++i)
            failures += cf.call() != 0;
        double t2 = now();
        floors.push_back((t1 - t0) / o.batch);
        conns.push_back((t2 - t1) / o.batch);
        lookups.push_back(lookup_batch(h, dev, o.batch, &failures));
        if (as_root) {
            double u = user.batch();
            failures += u < 0;
            users.push_back(u);
        }
    }
    user.stop();
    double f = median(floors), l = median(lookups), cfl = median(conns);

    // Lookups in a row.
    long row_failures = 0;
    double t0 = now();
    for (int i = 0; i < o.lookups; ++i)
        row_failures += lookup(h, bench::dev_name(i % o.rows).c_str()) != 0;
    double row_time = now() - t0;

    // The daemon's cost for one query: on one client kept open, a query with
    // room for the whole answer against an attach.
    CLIENT *c = clnt_create(host.c_str(), CCDD_PROG, CCDD_VERS, "circuit_v");
    if (c == nullptr) {
        fprintf(stderr, "%s\n", clnt_spcreateerror("clnt_create"));
        cleanup();
        return 1;
    }
    Request full(dev, 4096);
    ccdd_trans_req att{};
    char cluster[6] = "bench";
    parse_attach_args(&att, cluster);
    att.clustname = cluster;
    att.timeout = 120;
    att.flag = 1;
    std::vector<double> queries, attaches;
    for (int round = 0; round < o.rounds; ++round) {
        queries.push_back(warm(c, o.batch, [&](CLIENT *cl) {
            ccdlib_set_reqid(&full.req.req_id);
            return ccdd_query_1(&full.req, cl);
        }));
        attaches.push_back(warm(c, o.batch, [&](CLIENT *cl) {
            ccdlib_set_reqid(&att.req_id);
            return ccdd_attach_1(&att, cl);
        }));
    }
    clnt_destroy(c);
    double q = median(queries), a = median(attaches);
    ccd_deattach(h);
    cleanup();

    printf(
        "CCD lookup through the daemon stand-in, %ld NETDISK rows, uid %d, "
        "median of %d rounds of %d\n",
        o.rows, static_cast<int>(geteuid()), o.rounds, o.batch);
    printf("  floor (clnt_create + 1 query call + clnt_destroy) %8.3f ms\n", f * 1e3);
    printf("  connection floor (connect to the known port, 1 call, close) %8.3f ms\n", cfl * 1e3);
    printf(
        "  lookup (ccd_query length 1, then the length)      %8.3f ms   %.2f x floor "
        "(target 2.2)%s\n",
        l * 1e3, l / f, l / f <= 2.2 ? "" : "  MISSED");
    printf("  lookup against the connection floor: %.2f x (target 2)%s\n", l / cfl,
           l / cfl <= 2 ? "" : "  MISSED");
    if (as_root) {
        double u = median(users);
        printf("  lookup as the user nobody %8.3f ms; as root %.2f x that (target 1.2)%s\n",
               u * 1e3, l / u, l / u <= 1.2 ? "" : "  MISSED");
    }
    printf("  failures during the rounds: %ld\n", failures);
    printf("  %d lookups in a row: %.2f s, %.3f ms each, %ld failures\n", o.lookups, row_time,
           row_time / o.lookups * 1e3, row_failures);
    printf(
        "  daemon's cost for one query (kept client): query %.3f ms - attach %.3f ms = "
        "%.3f ms\n",
        q * 1e3, a * 1e3, (q - a) * 1e3);
    return failures == 0 && row_failures == 0 ? 0 : 1;
}
