// Benchmark of one update of a large CCD file against floors measured in the
// same run on the same file.
//
// It writes a CCD file of N NETDISK rows (about 100 bytes each) under their
// format rows, with a valid consistency record, and times
//   (u) ccdupdate adding one NETDISK row (the whole rewrite: shadow, copy,
//       record, read-back, check, and the flushes to disk),
// against two floors: cp of the file, and a loop of 2048-byte read() calls with
// memchr for the newlines. The flush part of (u) is reported apart, and the
// target is set on the update without it:
//     update - flush  <=  1.5 x (cp + 5 x read floor).
// Each figure is the median of several runs with the file in the page cache.
// Peak memory of an update is measured in a fresh process per file size.
//
//   ccdd_update_bench [--dir DIR] [--runs R] [N...]      (N defaults to 100000 1000000)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_lock.h"
#include "ccdd_open.h"
#include "ccdd_update.h"
#include "cluster_paths.h"

#include "bench_files.h"

namespace {

using bench::die;
using bench::now;
using bench::read_floor;

int run_command(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double cp_floor(const std::string &path) {
    std::string copy = path + ".cp";
    double t0 = now();
    if (run_command({"cp", path, copy}) != 0)
        die("cp");
    double t = now() - t0;
    unlink(copy.c_str());
    return t;
}

int g_row = 0;

// One update adding a row; *flush gets the seconds spent flushing to disk.
double update_once(const std::string &path, double *flush) {
    char row[128];
    int n = snprintf(row, sizeof row, "NETDISK\nnew%07d:1:0,1:/dev/x:vol:sd:0:1:1:0,1:0600:0:3",
                     g_row++);
    std::string req(CCD_REQ_HEADER_SIZE, '\0');
    int32_t gennum = 2 + g_row;
    memcpy(req.data(), &gennum, sizeof gennum);
    memcpy(req.data() + 4, "Tue Dec 22 03h00m00", 19);
    req.append(row, static_cast<size_t>(n));
    req.push_back('\0');
    ccd_db db;
    memset(&db, 0, sizeof db);
    db.name = path.c_str();
    // The update as ccdupdate runs it (lock, then the rewrite), with the time
    // of the flushes handed back.
    long long sync_ns = 0;
    double t0 = now();
    ccdd_updlock lock;
    int r = ccdd_lock_acquire(&lock);
    if (r == 0)
        r = ccdd_update_held(&db, &lock, CCD_OP_ADD, req.data(), static_cast<int>(req.size()),
                             &sync_ns);
    double t = now() - t0;
    if (r != 0) {
        fprintf(stderr, "ccdupdate: %d\n", r);
        exit(1);
    }
    *flush = static_cast<double>(sync_ns) * 1e-9;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Peak resident memory of one update in a fresh process, in kB.
long update_peak_kb(const char *self, const std::string &path, const std::string &root) {
    std::string out = path + ".peak";
    if (run_command({self, "--peak", root, path, out}) != 0)
        die("peak child");
    FILE *f = fopen(out.c_str(), "r");
    long kb = -1;
    if (f != nullptr) {
        if (fscanf(f, "%ld", &kb) != 1)
            kb = -1;
        fclose(f);
    }
    unlink(out.c_str());
    return kb;
}

int peak_child(const char *root, const char *path, const char *out) {
    cl_set_root(root);
    double flush = 0;
    update_once(path, &flush);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    FILE *f = fopen(out, "w");
    if (f == nullptr)
        return 1;
    fprintf(f, "%ld\n", ru.ru_maxrss);
    fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--peak") == 0)
        return peak_child(argv[2], argv[3], argv[4]);
    std::string dir = "/var/tmp";
    int runs = 5;
    std::vector<long> sizes;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else {
            sizes.push_back(atol(argv[i]));
        }
    }
    if (sizes.empty())
        sizes = {100000, 1000000};
    if (runs < 1)
        runs = 1;

    char tmpl[4096];
    snprintf(tmpl, sizeof tmpl, "%s/ccdd_update_bench.XXXXXX", dir.c_str());
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp");
    std::string root = tmpl;
    std::string lockdir = root + "/var/opt/QUAMcluster/ccd";
    run_command({"mkdir", "-p", lockdir});
    // The update lock's directory is writable by its owner alone, whatever the
    // umask.
    if (chmod(lockdir.c_str(), 0755) != 0)
        die("chmod");
    cl_set_root(root.c_str());

    printf("%-9s %9s %9s %9s %9s %9s %9s %7s %7s %9s\n", "rows", "MB", "update", "flush", "upd-fl",
           "cp", "read", "ratio", "target", "peak kB");
    for (long rows : sizes) {
        std::string path = root + "/ccd.database";
        bench::make_netdisk_file(path, rows);
        struct stat st;
        stat(path.c_str(), &st);
        double warm = 0;
        update_once(path, &warm);  // warms the page cache and leaves a shadow, as in use
        std::vector<double> upd, fl, cps, reads;
        for (int r = 0; r < runs; r++) {
            double flush = 0;
            double t = update_once(path, &flush);
            upd.push_back(t);
            fl.push_back(flush);
            cps.push_back(cp_floor(path));
            double t0 = now();
            read_floor(path);
            reads.push_back(now() - t0);
        }
        double u = median(upd), f = median(fl), c = median(cps), rd = median(reads);
        std::vector<double> nofl;
        for (size_t i = 0; i < upd.size(); i++)
            nofl.push_back(upd[i] - fl[i]);
        double un = median(nofl);
        double floor = c + 5 * rd;
        long peak = update_peak_kb(argv[0], path, root);
        printf("%-9ld %9.1f %8.3fs %8.3fs %8.3fs %8.3fs %8.3fs %7.2f %7s %9ld\n", rows,
               static_cast<double>(st.st_size) / 1e6, u, f, un, c, rd, un / floor,
               un <= 1.5 * floor ? "met" : "MISSED", peak);
        unlink(path.c_str());
        unlink((path + ".shadow").c_str());
    }
    printf("ratio = (update - flush) / (cp + 5 x read floor); target 1.5\n");
    run_command({"rm", "-rf", root});
    return 0;
}
