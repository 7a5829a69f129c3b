// vrel over 10, 100 and 1000 devices of a CCD of 1000 NETDISK rows, served by
// the CCD daemon stand-in, against two floors measured in the same run: the
// two RPC calls a device needs made through the CCD client library to the
// same daemon (ccd_query with a 1-byte buffer, then with the length
// reported, on the connection the library keeps), and the same two requests
// each on a bare new connection to the daemon's known port (rpc_floor.h: no
// rpcbind, no client, no owner check).
//
// Usage: vrel_bench --vrel PATH --ccdd PATH [--runs R]
// The fixed paths are those of this build (its CLUSTER_ROOT); the files are
// written there. Run as any user; rpcbind must be running.
//
// Prints, per device count: vrel's time, its per-device cost (the time beyond
// a run with no device, divided by the count) and its ratio to the floor;
// then the connection floor of a device against the library's two queries.
// Checks that the run at 1000 devices prints every
// device (no failure) and the same text as 10 runs of 100.
#include <fcntl.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_files.h"
#include "ccdd.h"
#include "ccdlib.h"
#include "ccdlibu.h"
#include "cluster_paths.h"
#include "rpc_floor.h"
#include "spawn.h"

namespace {

constexpr int kRows = 1000;
const char kCluster[] = "bench";

std::string g_vrel, g_ccdd;
int g_runs = 11;

std::string host() {
    char h[256] = "";
    gethostname(h, sizeof h);
    return h;
}

std::string fixed(const char *path) {
    char buf[CL_PATH_MAX];
    if (cl_path(buf, sizeof buf, path) != 0)
        bench::die(path);
    return buf;
}

void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        bench::die(path.c_str());
}

void mkdirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

std::string dev(int i) {
    char b[16];
    snprintf(b, sizeof b, "nd%04d", i);
    return b;
}

// The cluster's files: name file, .cdb (this host and one other), and the CCD
// file with kRows rows that all qualify on this host with no active member.
std::string make_cluster() {
    std::string conf = fixed("/etc/opt/QUAMcluster/conf");
    mkdirs(conf);
    mkdirs(fixed("/var/opt/QUAMcluster/ccd"));
    mkdirs(fixed("/var/tmp"));
    std::string clustd = fixed(CL_CLUSTD_ADDR_DIR);
    mkdirs(clustd);
    chmod(clustd.c_str(), 0700);
    write_text(conf + "/default_clustername", std::string(kCluster) + "\n");
    write_text(conf + "/" + kCluster + ".cdb",
               "cmm.nodes: 2\ncluster.node.0.hostname: " + host() +
                   "\ncluster.node.1.hostname: beta\ncmm.failfastmode: panic\n");
    std::string text = std::string("NETDISK_fmt:") + bench::kNetdiskFormat +
                       "\nNETDISK_idx:1\nNETDISK_sync:ccd_nofreeze\n";
    for (int i = kRows - 1; i >= 0; --i) {
        char row[256];
        snprintf(row, sizeof row,
                 "NETDISK:%s:%d:%s,beta:/dev/rdsk/c%dt0d0s0,/dev/rdsk/c9t0d0s0:lg::::0001:1:0600:"
                 "0:3\n",
                 dev(i).c_str(), i, host().c_str(), i);
        text += row;
    }
    text += "\n";
    char rec[256];
    snprintf(rec, sizeof rec, "%s:%s:%d:%zu:%d::%lld:\n", CCD_CHK, "Tue Dec 22 02h00m00", 1,
             text.size(), CCD_RESTORE_FULL,
             static_cast<long long>(ccdd_checksum_text(text.data(), text.size())));
    text += rec;
    std::string ccd = conf + "/" + kCluster + ".ccd";
    write_text(ccd, text);
    return ccd;
}

pid_t start_ccdd(const std::string &ccd) {
    std::string log = std::string(cl_root()) + "/ccdd.log";
    pid_t pid = testsupport::spawn_ready(
        {g_ccdd, "--root", cl_root(), "--ccd", std::string(kCluster) + "=" + ccd}, log, 10000);
    if (pid < 0) {
        fprintf(stderr, "vrel_bench: the CCD daemon stand-in did not start (see %s)\n",
                log.c_str());
        exit(1);
    }
    return pid;
}

// Runs vrel with "0" and the devices; returns its standard output and time.
std::string run_vrel(const std::vector<std::string> &devices, double *seconds) {
    std::vector<std::string> args = {g_vrel, "0"};
    args.insert(args.end(), devices.begin(), devices.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        bench::die("pipe");
    double t0 = bench::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    *seconds = bench::now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "vrel_bench: vrel failed\n");
        exit(1);
    }
    return text;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<std::string> devices(int first, int count) {
    std::vector<std::string> d;
    for (int i = 0; i < count; ++i)
        d.push_back(dev((first + i * 7) % kRows));
    return d;
}

// The floor of one device: the two queries vrel's lookup makes, through the
// CCD client library (on the connection it keeps while h is attached).
double floor_per_device(ccd_handle *h, int count) {
    double t0 = bench::now();
    for (int i = 0; i < count; ++i) {
        std::string name = dev((i * 7) % kRows);
        char probe[1];
        unsigned int len = 1;
        if (ccd_query(h, "NETDISK", probe, &len, name.c_str(), "dev_name") != CCD_R_BUFSMALL)
            bench::die("probe query");
        std::vector<char> buf(len + 1);
        if (ccd_query(h, "NETDISK", buf.data(), &len, name.c_str(), "dev_name") != 0)
            bench::die("query");
    }
    return (bench::now() - t0) / count;
}

// A query request for one device with room for len bytes.
struct Request {
    char key[8] = "NETDISK";
    char cols[9] = "dev_name";
    char vals[16];
    char cluster[sizeof kCluster];
    ccdd_trans_req req{};
    Request(const std::string &name, unsigned int len) {
        snprintf(vals, sizeof vals, "%s", name.c_str());
        snprintf(cluster, sizeof cluster, "%s", kCluster);
        parse_query_args(&req, key, cols, vals, len);
        req.clustname = cluster;
        req.timeout = 120;
        req.flag = 1;
    }
};

// The connection floor of one device: its two requests (length 1, then the
// length needed), each on a new connection to the daemon's known port.
struct DeviceFloor {
    bench::ConnectionFloor probe, whole;

    bool prepare(ccd_handle *h) {
        std::string name = dev(0);
        char one[1];
        unsigned int len = 1;
        if (ccd_query(h, "NETDISK", one, &len, name.c_str(), "dev_name") != CCD_R_BUFSMALL)
            return false;
        Request p(name, 1), w(name, len);
        ccdlib_set_reqid(&p.req.req_id);
        ccdlib_set_reqid(&w.req.req_id);
        std::string me = host();
        return probe.find(me.c_str()) && whole.find(me.c_str()) &&
               probe.prepare(CCDD_QUERY, &p.req) && whole.prepare(CCDD_QUERY, &w.req);
    }
    double per_device(int count) {
        double t0 = bench::now();
        for (int i = 0; i < count; ++i)
            if (probe.call() != 0 || whole.call() != 0)
                bench::die("connection floor");
        return (bench::now() - t0) / count;
    }
};

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--vrel") == 0)
            g_vrel = argv[i + 1];
        else if (strcmp(argv[i], "--ccdd") == 0)
            g_ccdd = argv[i + 1];
        else if (strcmp(argv[i], "--runs") == 0)
            g_runs = atoi(argv[i + 1]);
    }
    if (g_vrel.empty() || g_ccdd.empty() || g_runs < 1) {
        fprintf(stderr, "usage: vrel_bench --vrel PATH --ccdd PATH [--runs R]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    pid_t ccdd = start_ccdd(make_cluster());
    ccd_handle *h = nullptr;
    if (ccd_attach(kCluster, &h) != 0)
        bench::die("ccd_attach");

    printf("vrel over a CCD of %d NETDISK rows through the CCD daemon stand-in (uid %d)\n", kRows,
           static_cast<int>(getuid()));
    DeviceFloor conn;
    if (!conn.prepare(h))
        bench::die("connection floor");
    std::vector<double> base, fl, cfl;
    double t;
    for (int r = 0; r < g_runs; ++r) {
        run_vrel({}, &t);
        base.push_back(t);
        fl.push_back(floor_per_device(h, 100));
        cfl.push_back(conn.per_device(100));
    }
    double t0 = median(base), floor = median(fl), cfloor = median(cfl);
    printf("vrel with no device (open and close): %.2f ms\n", t0 * 1e3);
    printf("floor: the library's two queries per device: %.3f ms\n", floor * 1e3);
    printf("connection floor: the two requests on bare new connections: %.3f ms\n", cfloor * 1e3);
    printf("%8s %12s %16s %8s %10s\n", "devices", "vrel ms", "per device ms", "ratio",
           "conn ratio");
    double at1000 = 0;
    for (int n : {10, 100, 1000}) {
        std::vector<double> times, floors, conns;
        for (int r = 0; r < g_runs; ++r) {
            run_vrel(devices(0, n), &t);
            times.push_back(t);
            floors.push_back(floor_per_device(h, n < 100 ? n : 100));
            conns.push_back(conn.per_device(n < 100 ? n : 100));
        }
        double per = (median(times) - t0) / n;
        at1000 = per / median(floors);
        printf("%8d %12.2f %16.3f %8.2f %10.2f\n", n, median(times) * 1e3, per * 1e3, at1000,
               per / median(conns));
    }
    printf("at 1000 devices: %.2f x the library's floor (target 1.2)%s\n", at1000,
           at1000 <= 1.2 ? "" : "  MISSED");
    printf("the library's two queries: %.2f x the connection floor\n", floor / cfloor);

    // The run at 1000 devices: every device printed, and the same text as 10
    // runs of 100.
    std::vector<std::string> all = devices(0, 1000);
    std::string whole = run_vrel(all, &t), parts_text;
    for (int k = 0; k < 10; ++k)
        parts_text += run_vrel(
            std::vector<std::string>(all.begin() + k * 100, all.begin() + (k + 1) * 100), &t);
    size_t printed = static_cast<size_t>(std::count(whole.begin(), whole.end(), ' '));
    printf("1000 devices: %zu printed (%zu failures); same output as 10 x 100: %s\n", printed,
           1000 - printed, whole == parts_text ? "yes" : "NO");

    ccd_deattach(h);
    testsupport::stop(ccdd);
    return whole == parts_text && printed == 1000 ? 0 : 1;
}
