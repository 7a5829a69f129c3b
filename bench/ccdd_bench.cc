// Benchmark of the CCD file engine's read side against floors measured in the
// same run on the same files.
//
// For each size it writes a CCD file of N NETDISK rows (about 100 bytes each)
// under their format rows, with a valid consistency record, and times
//   (a) ccdopen in mode 6 (the integrity check) and ccdclose,
//   (b) the query sequence for the last row of the file by dev_name,
//   (c) ccdmatch of a key that is not in the file,
// against two floors: a loop of 2048-byte read() calls with memchr for the
// newlines, and a byte sum of the file held in memory. Each figure is the
// median of several runs on a file in the page cache. Peak memory of a query
// with a small answer is measured in a fresh process per file.
//
//   ccdd_bench [--dir DIR] [--runs R] [--profile open|query|match] [N...]
//
// N defaults to 10000 100000 1000000. --profile runs only the one operation,
// R times on each file, for a profiler to look at.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_open.h"
#include "ccdd_query.h"
#include "ccdd_support.h"

#include "bench_files.h"

namespace {

using bench::now;
using bench::read_floor;

// --- floors ---------------------------------------------------------------------

std::string slurp(const std::string &path) {
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// Fixed blocks of 64 bytes, so that the compiler vectorises the sum at -O2.
long long byte_sum(const std::string &data) {
    const signed char *p = reinterpret_cast<const signed char *>(data.data());
    size_t n = data.size();
    long long sum = 0;
    for (; n >= 64; n -= 64, p += 64) {
        int part = 0;
        for (int i = 0; i < 64; i++) {
            part += p[i];
        }
        sum += part;
    }
    for (size_t i = 0; i < n; i++) {
        sum += p[i];
    }
    return sum;
}

// --- engine -------------------------------------------------------------------------

int open_check(const std::string &path) {
    ccd_db db{};
    db.name = path.c_str();
    int r = ccdopen(&db, CCD_OPEN_RDONLY);
    ccdclose(&db);
    return r;
}

struct Opened {
    ccd_db db{};
    explicit Opened(const std::string &path) {
        db.name = path.c_str();
        int r = ccdopen(&db, CCD_OPEN_STATIC);
        if (r != 0) {
            fprintf(stderr, "ccdopen %s: %d\n", path.c_str(), r);
            exit(1);
        }
    }
    ~Opened() { ccdclose(&db); }
};

int query_last(ccd_db *db, const std::string &dev, std::string *answer) {
    char out[1024];
    int len = 0;
    int r = ccdd_query_seq(db, "NETDISK", "dev_name", dev.c_str(), sizeof out - 1, out, &len);
    if (answer != nullptr) {
        *answer = out;
    }
    return r;
}

int match_missing(ccd_db *db) {
    char *value = nullptr;
    int r = ccdmatch(db, "NOSUCHKEY", &value);
    ccd_free(value, "VAL");
    return r;
}

// Peak resident memory of a fresh process that opens the file and runs the
// query (this program run with --query-child), as the process itself reports
// it: the high-water mark of its own address space, untouched by the parent.
long child_peak_kb(const std::string &path, const std::string &dev) {
    std::string cmd =
        "/proc/" + std::to_string(getpid()) + "/exe --query-child '" + path + "' " + dev;
    FILE *p = popen(cmd.c_str(), "r");
    long kb = -1;
    if (p == nullptr || fscanf(p, "%ld", &kb) != 1) {
        kb = -1;
    }
    if (p != nullptr && pclose(p) != 0) {
        kb = -1;
    }
    return kb;
}

long own_peak_kb() {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmHWM: %ld", &kb) == 1) {
            break;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return kb;
}

template <class F>
void timed(std::vector<double> &times, F f) {
    double t0 = now();
    f();
    times.push_back(now() - t0);
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct Figures {
    long rows;
    double mb;
    double read, sum, open, query, match;
    long peak_kb;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--query-child") == 0) {
        int r;
        {
            Opened o(argv[2]);
            std::string answer;
            r = query_last(&o.db, argv[3], &answer);
        }
        printf("%ld\n", own_peak_kb());
        return r == 0 ? 0 : 1;
    }
    std::string dir;
    std::string profile;
    int runs = 7;
    std::vector<long> sizes;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
            profile = argv[++i];
        } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (argv[i][0] >= '1' && argv[i][0] <= '9') {
            sizes.push_back(atol(argv[i]));
        } else {
            fprintf(stderr,
                    "usage: %s [--dir DIR] [--runs R] [--profile open|query|match] [ROWS...]\n",
                    argv[0]);
            return 2;
        }
    }
    if (sizes.empty()) {
        sizes = {10000, 100000, 1000000};
    }
    if (runs < 1) {
        runs = 1;
    }
    bool own_dir = dir.empty();
    if (own_dir) {
        const char *tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ccdd_bench.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
    }

    std::vector<Figures> all;
    for (long rows : sizes) {
        std::string path = dir + "/ccd." + std::to_string(rows);
        std::string dev = bench::make_netdisk_file(path, rows);
        std::string data = slurp(path);  // also brings the file into the page cache
        Figures f{};
        f.rows = rows;
        f.mb = static_cast<double>(data.size()) / 1e6;

        // Results first: the figures are only worth something when right.
        if (open_check(path) != 0) {
            fprintf(stderr, "%s: ccdopen mode 6 failed\n", path.c_str());
            return 1;
        }
        {
            Opened o(path);
            std::string answer;
            int r = query_last(&o.db, dev, &answer);
            if (r != 0 || answer.compare(0, 8 + dev.size(), "NETDISK:" + dev) != 0 ||
                answer.find('\n') != std::string::npos) {
                fprintf(stderr, "%s: query for %s gave %d '%s'\n", path.c_str(), dev.c_str(), r,
                        answer.c_str());
                return 1;
            }
            if (match_missing(&o.db) != 18) {
                fprintf(stderr, "%s: ccdmatch of a missing key did not give 18\n", path.c_str());
                return 1;
            }
        }

        volatile long sink = 0;
        if (!profile.empty()) {
            Opened o(path);
            for (int i = 0; i < runs; i++) {
                sink = sink + (profile == "open"    ? open_check(path)
                               : profile == "query" ? query_last(&o.db, dev, nullptr)
                                                    : match_missing(&o.db));
            }
            unlink(path.c_str());
            continue;
        }
        // One round times every figure once, so that a busy machine slows the
        // floors and the engine alike; each figure is the median of its rounds.
        std::vector<double> t_read, t_sum, t_open, t_query, t_match;
        {
            Opened o(path);
            for (int i = 0; i < runs; i++) {
                timed(t_read, [&] { sink = sink + read_floor(path); });
                timed(t_sum, [&] { sink = sink + byte_sum(data); });
                timed(t_open, [&] { sink = sink + open_check(path); });
                timed(t_query, [&] { sink = sink + query_last(&o.db, dev, nullptr); });
                timed(t_match, [&] { sink = sink + match_missing(&o.db); });
            }
        }
        f.read = median(t_read);
        f.sum = median(t_sum);
        f.open = median(t_open);
        f.query = median(t_query);
        f.match = median(t_match);
        f.peak_kb = child_peak_kb(path, dev);
        all.push_back(f);
        unlink(path.c_str());
    }
    if (own_dir) {
        rmdir(dir.c_str());
    }

    printf("%-8s %8s | %9s %9s | %9s %6s | %9s %6s | %9s %6s | %8s\n", "rows", "MB", "read ms",
           "sum ms", "open ms", "ratio", "query ms", "ratio", "match ms", "ratio", "peak KB");
    for (const Figures &f : all) {
        double open_floor = 2 * f.read + f.sum;
        printf("%-8ld %8.1f | %9.2f %9.2f | %9.2f %6.2f | %9.2f %6.2f | %9.2f %6.2f | %8ld\n",
               f.rows, f.mb, f.read * 1e3, f.sum * 1e3, f.open * 1e3, f.open / open_floor,
               f.query * 1e3, f.query / f.read, f.match * 1e3, f.match / f.read, f.peak_kb);
    }
    printf(
        "ratios: open against 2 x read + sum (target <= 1.5); query and match against read "
        "(target <= 2)\n");
    // Cost per megabyte of the largest file against the next smaller one.
    for (size_t i = 1; i < all.size(); i++) {
        const Figures &a = all[i - 1];
        const Figures &b = all[i];
        printf(
            "per-MB cost %ld rows / %ld rows: open %.2f  query %.2f  match %.2f  (target <= "
            "1.3)\n",
            b.rows, a.rows, (b.open / b.mb) / (a.open / a.mb), (b.query / b.mb) / (a.query / a.mb),
            (b.match / b.mb) / (a.match / a.mb));
    }
    return 0;
}
