// The production CCD daemon on a test cluster, measured from inside a node
// (bench/ccdd-cluster runs it there). One word per measure:
//
//   floor --endpoints URL,... --ccd FILE --runs N
//       one etcd txn (compare-and-swap of a key of its own) and one local
//       rewrite of a copy of the CCD file through the engine (an added row):
//       the least an update can cost. Prints "txn_us T rewrite_us W".
//   update --runs N --peers HOST,...
//       N rows added through the client library: the time until the answer
//       (acknowledged) and until every peer's daemon answers a query with
//       the row (seen). Prints "acked_us A seen_us S" (medians) and p99s.
//   restore --rows N
//       the rows of key BENCHQ replaced by N rows (one update).
//   query --rows N --count C --procs P
//       P processes at once, each C lookups of a random one of the N rows by
//       its name. Each attaches first; the lookups of all start together
//       and are timed from then until the last process has reported, so
//       that forking and attaching are not counted as lookups. Prints
//       "qps Q median_us M p99_us P".
//   soak-read --seconds S --procs P --rows N --ccd FILE --vrel PATH
//             --node K --devices D
//       P processes for S seconds, without pause: half of them look up a
//       random one of the N rows of BENCHQ through the daemon, a quarter the
//       same from FILE through one static handle held for the run (which
//       waits while an update holds the lock), a quarter run vrel (no
//       active member) over the D devices v0 .. v(D-1) that the soak gives
//       every node as master, whose output must be this node's (K)
//       whole-disk names of them. A read fails when it gives no answer or a
//       wrong one.
//       Prints "lookups L static T vrel V failed F" (counts of the whole run).
//   soak-write --seconds S --tag T --keep W
//       for S seconds: adds row T-i of BENCHW; once W rows are in place,
//       looks up the oldest row it added (through the daemon) and removes
//       it, so the CCD keeps its size (each call repeated while it answers
//       a code worth repeating). Writes one line per answer to
//       standard output: "+ T-i" added, "- T-i" removed (both acknowledged),
//       "? T-i" an add or remove whose outcome is not known (its answer
//       was not 0), "lost T-i" an acknowledged row the look-up did not find.
#include <rpc/rpc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ccdd.h"
#include "ccdd_server.h"
#include "ccdlib.h"
#include "cluster_paths.h"
#include "etcd_client.h"

namespace {

long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "ccdd_cluster_bench: %s\n", what.c_str());
    exit(1);
}

long long pct(std::vector<long long> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= s.size()) {
        size_t at = s.find(',', from);
        std::string one = s.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (!one.empty())
            out.push_back(one);
        if (at == std::string::npos)
            break;
        from = at + 1;
    }
    return out;
}

std::string arg(int argc, char **argv, const char *name, const char *def) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    if (def == nullptr)
        die(std::string("missing ") + name);
    return def;
}

ccd_handle *attach() {
    ccd_handle *h = nullptr;
    int r = ccd_attach("c1", &h);
    if (r != 0)
        die("attach: result " + std::to_string(r));
    return h;
}

void ensure_format(ccd_handle *h, const char *key) {
    int r = ccd_format(h, key, "name:value", 1, "ccd_nofreeze");
    if (r != 0 && r != CCD_R_FORMATEXISTS)
        die(std::string("format ") + key + ": result " + std::to_string(r));
}

// Whether the daemon of host answers a query of BENCH for name with a row.
bool peer_has(const std::string &host, const std::string &name) {
    CLIENT *c = clnt_create(host.c_str(), CCDD_PROG, CCDD_VERS, "tcp");
    if (c == nullptr)
        return false;
    ccdd_trans_req req;
    memset(&req, 0, sizeof req);
    req.clustname = const_cast<char *>("c1");
    req.timeout = 10;
    req.req_id.pid = getpid();
    req.req.libcall = 6;
    ccdd_query_req &q = req.req.ccdd_union_req_u.query_req;
    q.major_key = const_cast<char *>("BENCH");
    q.col_names = const_cast<char *>("name");
    q.col_entries = const_cast<char *>(name.c_str());
    q.len = 4096;
    ccdd_trans_res *res = ccdd_query_1(&req, c);
    bool ok = res != nullptr && res->ret == 0;
    if (res != nullptr)
        xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(xdr_ccdd_trans_res)),
                 reinterpret_cast<char *>(res));
    clnt_destroy(c);
    return ok;
}

int floor_main(int argc, char **argv) {
    int runs = atoi(arg(argc, argv, "--runs", "50").c_str());
    ccdd_etcd::Client etcd(split(arg(argc, argv, "--endpoints", nullptr)));
    std::vector<long long> txn, rewrite;
    int64_t rev = 0;
    for (int i = 0; i < runs; ++i) {
        ccdd_etcd::TxnReply t;
        long long t0 = now_us();
        if (etcd.txn({{"/bench/floor", rev}}, {{"/bench/floor", std::to_string(i)}},
                     {"/bench/floor"}, 5000, &t) != ccdd_etcd::Result::kOk)
            die("etcd txn: " + etcd.error());
        txn.push_back(now_us() - t0);
        rev = t.succeeded ? t.revision : (t.kvs.empty() ? 0 : t.kvs[0].mod_revision);
    }
    // The rewrite works on a copy, under a root of its own (its own lock).
    char dir[] = "/tmp/ccdd-floor.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        die("mkdtemp");
    std::string root = dir;
    std::string lockdir = root + "/var/opt/QUAMcluster/ccd";
    std::string mk = "mkdir -p " + lockdir + " && chmod 0755 " + root + "/var " + root +
                     "/var/opt " + root + "/var/opt/QUAMcluster " + lockdir + " && cp " +
                     arg(argc, argv, "--ccd", nullptr) + " " + root + "/x.ccd";
    if (system(mk.c_str()) != 0)
        die("cannot copy the CCD file");
    cl_set_root(root.c_str());
    std::string path = root + "/x.ccd";
    ccd_db db{};
    db.name = path.c_str();
    db.node_count = 1;
    db.up_count = 1;
    db.member_set[0] = 1;
    if (ccdopen(&db, CCD_OPEN_SYNCLIST) != 0)
        die("the copy does not open");
    int32_t gen = db.gennum;
    for (int i = 0; i < runs; ++i) {
        std::string data = "BENCH\nfloor" + std::to_string(i) + ":v";
        std::string req(CCD_REQ_HEADER_SIZE, '\0');
        ++gen;
        memcpy(req.data(), &gen, sizeof gen);
        memcpy(req.data() + 4, "Sat Jan  2 00h00m00 ", 20);
        req += data;
        req.push_back('\0');
        long long t0 = now_us();
        int r = ccdupdate(&db, CCD_OP_ADD, req.data(), static_cast<int>(req.size()));
        if (r == 0)
            r = ccdopen(&db, CCD_OPEN_SYNCLIST);
        if (r != 0)
            die("rewrite: result " + std::to_string(r));
        rewrite.push_back(now_us() - t0);
    }
    ccdclose(&db);
    ccdd_free_synclist(&db);
    std::string rm = "rm -rf " + root;
    (void)!system(rm.c_str());
    printf("txn_us %lld rewrite_us %lld\n", pct(txn, 0.5), pct(rewrite, 0.5));
    return 0;
}

int update_main(int argc, char **argv) {
    int runs = atoi(arg(argc, argv, "--runs", "50").c_str());
    std::vector<std::string> peers = split(arg(argc, argv, "--peers", ""));
    ccd_handle *h = attach();
    ensure_format(h, "BENCH");
    std::vector<long long> acked, seen;
    for (int i = 0; i < runs; ++i) {
        std::string name = "u" + std::to_string(getpid()) + "x" + std::to_string(i);
        long long t0 = now_us();
        int r = ccd_add_unique(h, "BENCH", (name + ":v").c_str(), "name:value");
        if (r != 0)
            die("add: result " + std::to_string(r));
        acked.push_back(now_us() - t0);
        for (const std::string &p : peers) {
            long long give_up = now_us() + 10000000;
            while (!peer_has(p, name)) {
                if (now_us() > give_up)
                    die(p + " never showed " + name);
            }
        }
        seen.push_back(now_us() - t0);
    }
    printf("acked_us %lld seen_us %lld acked_p99_us %lld seen_p99_us %lld\n", pct(acked, 0.5),
           pct(seen, 0.5), pct(acked, 0.99), pct(seen, 0.99));
    ccd_deattach(h);
    return 0;
}

int restore_main(int argc, char **argv) {
    long rows = atol(arg(argc, argv, "--rows", nullptr).c_str());
    ccd_handle *h = attach();
    ensure_format(h, "BENCHQ");
    std::string text;
    for (long i = 0; i < rows; ++i)
        text += "BENCHQ:q" + std::to_string(i) + ":" + std::string(80, 'v') + "\n";
    int r = ccd_restore(h, "BENCHQ", text.c_str());
    if (r != 0)
        die("restore: result " + std::to_string(r));
    ccd_deattach(h);
    return 0;
}

int query_main(int argc, char **argv) {
    long rows = atol(arg(argc, argv, "--rows", nullptr).c_str());
    int count = atoi(arg(argc, argv, "--count", "500").c_str());
    int procs = atoi(arg(argc, argv, "--procs", "1").c_str());
    std::vector<int> pipes;
    std::vector<pid_t> kids;
    // Each process says it has attached on ready, then waits for a byte on go.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        die("pipe");
    for (int p = 0; p < procs; ++p) {
        int fd[2];
        if (pipe(fd) != 0)
            die("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(fd[0]);
            close(ready[0]);
            close(go[1]);
            for (int earlier : pipes)
                close(earlier);
            ccd_handle *h = attach();
            char b = 0;
            bool said = write(ready[1], &b, 1) == 1;
            close(ready[1]);  // one that dies before this ends the parent's wait
            if (!said || read(go[0], &b, 1) != 1)
                _exit(3);
            std::mt19937 rng(static_cast<unsigned>(getpid()));
            std::vector<long long> lat;
            std::vector<char> buf(4096);
            for (int i = 0; i < count; ++i) {
                std::string name = "q" + std::to_string(rng() % rows);
                unsigned len = static_cast<unsigned>(buf.size());
                long long s = now_us();
                int r = ccd_query(h, "BENCHQ", buf.data(), &len, name.c_str(), "name");
                lat.push_back(now_us() - s);
                if (r != 0) {
                    fprintf(stderr, "ccdd_cluster_bench: query %s: result %d\n", name.c_str(), r);
                    _exit(2);
                }
            }
            (void)!write(fd[1], lat.data(), lat.size() * sizeof(long long));
            _exit(0);
        }
        close(fd[1]);
        pipes.push_back(fd[0]);
        kids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    // Until every process is ready, or the end of the pipe when one died.
    char b;
    for (int p = 0; p < procs && read(ready[0], &b, 1) == 1; ++p) {
    }
    close(ready[0]);
    long long t0 = now_us();
    std::string start(static_cast<size_t>(procs), 'g');
    (void)!write(go[1], start.data(), start.size());
    close(go[1]);
    std::vector<long long> all;
    for (int fd : pipes) {
        std::vector<long long> lat(static_cast<size_t>(count));
        size_t got = 0, want = lat.size() * sizeof(long long);
        while (got < want) {
            ssize_t n = read(fd, reinterpret_cast<char *>(lat.data()) + got, want - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(fd);
        lat.resize(got / sizeof(long long));
        all.insert(all.end(), lat.begin(), lat.end());
    }
    long long took = now_us() - t0;
    bool ok = true;
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    if (!ok)
        die("a query failed");
    printf("qps %.0f median_us %lld p99_us %lld\n",
           static_cast<double>(all.size()) * 1e6 / static_cast<double>(took), pct(all, 0.5),
           pct(all, 0.99));
    return 0;
}

// The output vrel gives on node for the devices v0 .. v(count-1).
std::string vrel_expected(int node, int count) {
    std::string out;
    for (int d = 0; d < count; ++d)
        out += "v" + std::to_string(d) + "t" + std::to_string(node) + "d0s2 ";
    return out;
}

// Runs vrel 0 v0 .. v(count-1); its standard output, or "" with *ok false.
std::string run_vrel(const std::string &vrel, int count, bool *ok) {
    int fd[2];
    *ok = false;
    if (pipe(fd) != 0)
        return "";
    pid_t pid = fork();
    if (pid < 0) {
        close(fd[0]);
        close(fd[1]);
        return "";
    }
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        std::vector<std::string> words = {vrel, "0"};
        for (int d = 0; d < count; ++d)
            words.push_back("v" + std::to_string(d));
        std::vector<char *> av;
        for (std::string &w : words)
            av.push_back(w.data());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(fd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    *ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return out;
}

// A lookup's answer is the row asked for: "BENCHQ:qI:" and its value.
bool is_row(const char *buf, unsigned len, const std::string &name) {
    std::string want = "BENCHQ:" + name + ":" + std::string(80, 'v');
    return len == want.size() && memcmp(buf, want.data(), len) == 0;
}

int soak_read_main(int argc, char **argv) {
    long long seconds = atoll(arg(argc, argv, "--seconds", nullptr).c_str());
    int procs = atoi(arg(argc, argv, "--procs", "8").c_str());
    long rows = atol(arg(argc, argv, "--rows", nullptr).c_str());
    std::string ccd = arg(argc, argv, "--ccd", nullptr);
    std::string vrel = arg(argc, argv, "--vrel", nullptr);
    int node = atoi(arg(argc, argv, "--node", nullptr).c_str());
    int devices = atoi(arg(argc, argv, "--devices", "10").c_str());
    if (rows <= 0 || seconds <= 0 || procs <= 0)
        die("soak-read: --rows, --seconds and --procs take positive numbers");
    const std::string expected = vrel_expected(node, devices);
    const long long end = now_us() + seconds * 1000000;
    std::vector<int> pipes;
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
        int fd[2];
        if (pipe(fd) != 0)
            die("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(fd[0]);
            long long counts[4] = {0, 0, 0, 0};  // lookups, static, vrel, failed
            ccd_handle *h = attach();
            ccd_handle *sh = nullptr;
            int r = ccd_attach_static(ccd.c_str(), &sh);
            if (r != 0) {
                fprintf(stderr, "ccdd_cluster_bench: static attach %s: result %d\n", ccd.c_str(),
                        r);
                sh = nullptr;
            }
            std::mt19937 rng(static_cast<unsigned>(getpid()));
            std::vector<char> buf(4096);
            // Half the processes look up through the daemon, a quarter read
            // the file, a quarter run vrel.
            const int kind = p % 4 < 2 ? 0 : p % 4 - 1;
            for (long long i = 0; now_us() < end; ++i) {
                std::string name = "q" + std::to_string(rng() % rows);
                unsigned len = static_cast<unsigned>(buf.size() - 1);
                bool good = false;
                std::string what;
                switch (kind) {
                    case 0:
                        ++counts[0];
                        r = ccd_query(h, "BENCHQ", buf.data(), &len, name.c_str(), "name");
                        good = r == 0 && is_row(buf.data(), len, name);
                        what = "lookup " + name + ": result " + std::to_string(r);
                        break;
                    case 1:
                        ++counts[1];
                        r = sh == nullptr ? -1
                                          : ccd_query_static(sh, "BENCHQ", buf.data(), &len,
                                                             name.c_str(), "name");
                        good = r == 0 && is_row(buf.data(), len, name);
                        what = "static lookup " + name + ": result " + std::to_string(r);
                        break;
                    default: {
                        ++counts[2];
                        bool ok = false;
                        std::string out = run_vrel(vrel, devices, &ok);
                        good = ok && out == expected;
                        what = "vrel: [" + out + "]" + (ok ? "" : " (failed)");
                        break;
                    }
                }
                if (!good) {
                    ++counts[3];
                    if (counts[3] <= 5)
                        fprintf(stderr, "ccdd_cluster_bench: %s\n", what.c_str());
                }
            }
            (void)!write(fd[1], counts, sizeof counts);
            _exit(0);
        }
        close(fd[1]);
        pipes.push_back(fd[0]);
        kids.push_back(pid);
    }
    long long total[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < pipes.size(); ++k) {
        long long counts[4] = {0, 0, 0, 0};
        size_t got = 0;
        while (got < sizeof counts) {
            ssize_t n = read(pipes[k], reinterpret_cast<char *>(counts) + got, sizeof counts - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(pipes[k]);
        int st = 0;
        waitpid(kids[k], &st, 0);
        if (got != sizeof counts || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "ccdd_cluster_bench: a reader process ended without its counts\n");
            ++total[3];
        }
        for (int c = 0; c < 4; ++c)
            total[c] += counts[c];
    }
    printf("lookups %lld static %lld vrel %lld failed %lld\n", total[0], total[1], total[2],
           total[3]);
    return 0;
}

int soak_write_main(int argc, char **argv) {
    long long seconds = atoll(arg(argc, argv, "--seconds", nullptr).c_str());
    std::string tag = arg(argc, argv, "--tag", nullptr);
    long keep = atol(arg(argc, argv, "--keep", "100").c_str());
    if (seconds <= 0 || keep <= 0)
        die("soak-write: --seconds and --keep take positive numbers");
    ccd_handle *h = attach();
    ensure_format(h, "BENCHW");
    const long long end = now_us() + seconds * 1000000;
    const std::string value(100, 'w');
    std::vector<char> buf(4096);
    // The rows added and not yet removed, oldest first (acknowledged or not).
    std::vector<std::pair<std::string, bool>> live;
    size_t oldest = 0;
    // An answer worth repeating (4: a race lost to another node's commit,
    // or the node catching up) means the change was not made: repeated, as
    // a client does, for up to about 5 s.
    auto repeated = [](auto call) {
        int r = call();
        for (int n = 0; n < 250 && ccd_retry_error(r); ++n) {
            usleep(20 * 1000);
            r = call();
        }
        return r;
    };
    for (long i = 0; now_us() < end; ++i) {
        std::string name = tag + "-" + std::to_string(i);
        std::string row = name + ":" + value;
        int r = repeated([&] { return ccd_add_unique(h, "BENCHW", row.c_str(), "name:value"); });
        printf("%s %s\n", r == 0 ? "+" : "?", name.c_str());
        if (r != 0)
            fprintf(stderr, "ccdd_cluster_bench: add %s: result %d\n", name.c_str(), r);
        live.emplace_back(name, r == 0);
        if (live.size() - oldest <= static_cast<size_t>(keep)) {
            fflush(stdout);
            continue;
        }
        // Named copies, not a structured binding: the lambdas below capture them.
        const std::string gone = live[oldest].first;
        const bool acked = live[oldest].second;
        ++oldest;
        if (acked) {
            unsigned len = static_cast<unsigned>(buf.size());
            r = repeated([&] {
                len = static_cast<unsigned>(buf.size());
                return ccd_query(h, "BENCHW", buf.data(), &len, gone.c_str(), "name");
            });
            if (r != 0)
                printf("lost %s\n", gone.c_str());
        }
        r = repeated([&] { return ccd_remove(h, "BENCHW", gone.c_str(), "name"); });
        printf("%s %s\n", r == 0 ? "-" : "?", gone.c_str());
        fflush(stdout);
    }
    ccd_deattach(h);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string word = argc > 1 ? argv[1] : "";
    if (word == "floor")
        return floor_main(argc, argv);
    if (word == "update")
        return update_main(argc, argv);
    if (word == "restore")
        return restore_main(argc, argv);
    if (word == "query")
        return query_main(argc, argv);
    if (word == "soak-read")
        return soak_read_main(argc, argv);
    if (word == "soak-write")
        return soak_write_main(argc, argv);
    fprintf(stderr,
            "usage: ccdd_cluster_bench floor|update|restore|query|soak-read|soak-write ...\n");
    return 2;
}
