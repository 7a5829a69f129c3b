// ccdfile run by many processes at once on one CCD file, as operators and
// scripts may run it: readers beside writers never see half a version, and
// writers that race each other lose no update and never repeat a generation.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ccd_reference.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using testsupport::read_file;
using testsupport::ref_checksum;
using testsupport::RunResult;
using testsupport::write_file;

std::string with_record(const std::string &body, int gennum) {
    return body + "CCD_CHK:D0:" + std::to_string(gennum) + ":" + std::to_string(body.size()) +
           ":4::" + std::to_string(ref_checksum(body)) + ":\n";
}

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

struct Concurrency : ::testing::Test {
    testsupport::TempRoot root;
    std::string file = root.path() + "/ccd.database";

    std::vector<std::string> ccdfile_argv(const std::vector<std::string> &args) {
        std::vector<std::string> v = {CCDFILE_PATH, "--root", root.path()};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    RunResult ccdfile(const std::vector<std::string> &args) {
        return testsupport::run(ccdfile_argv(args));
    }
    // A file of about 1.5 MB: many rows of a filler key F, then the key K the
    // writers add to, so that every copy takes a while and K's rows come last.
    std::string make_file(int gennum) {
        std::string body = "F_fmt:n:v\nF_idx:1\nF_sync:ccd_nofreeze\n";
        for (int i = 0; i < 15000; ++i)
            body += "F:f" + std::to_string(i) + ":" + std::string(88, 'x') + "\n";
        body += "\nK_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:base:0\n\n";
        std::string v = with_record(body, gennum);
        EXPECT_TRUE(write_file(file, v));
        return v;
    }
    // The rows of K, newest first.
    std::vector<std::string> rows_of_k() {
        RunResult r = ccdfile({"query", file, "K"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return lines_of(r.out);
    }
    int gennum() {
        RunResult r = ccdfile({"verify", file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return atoi(r.out.c_str() + r.out.find("gennum=") + 7);
    }
};

// Two writers add rows while eight readers query and verify, for a bounded
// time. Every answer is the rows of one whole version: a run of the newest
// rows of the final file down to the first row, nothing torn, nothing
// reported as failed.
TEST_F(Concurrency, ReadersBesideWritersSeeWholeVersions) {
    make_file(10);
    const double seconds = 4.0;
    const double end = now_s() + seconds;
    std::mutex mu;
    std::vector<std::string> committed, answers, failures;
    std::atomic<int> busy{0}, verifies{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int n = 0; now_s() < end; ++n) {
                std::string row = "w" + std::to_string(w) + "_" + std::to_string(n) + ":v";
                RunResult r = ccdfile({"add", file, "K", row});
                std::lock_guard<std::mutex> g(mu);
                if (r.exit_code == 0)
                    committed.push_back("K:" + row);
                else if (r.err.find("(4)") != std::string::npos)
                    ++busy;
                else
                    failures.push_back("add: " + r.err);
            }
        });
    }
    for (int q = 0; q < 8; ++q) {
        threads.emplace_back([&, q] {
            for (int n = 0; now_s() < end; ++n) {
                bool query = (n + q) % 2 == 0;
                RunResult r = query ? ccdfile({"query", file, "K"}) : ccdfile({"verify", file});
                std::lock_guard<std::mutex> g(mu);
                if (r.exit_code != 0 || !r.err.empty())
                    failures.push_back(std::string(query ? "query" : "verify") + " exit " +
                                       std::to_string(r.exit_code) + ": " + r.err);
                else if (query)
                    answers.push_back(r.out);
                else
                    ++verifies;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();

    std::vector<std::string> final_rows = rows_of_k();
    std::string final_text;
    for (const std::string &l : final_rows)
        final_text += l + "\n";
    // No update lost: every reported success is in the file, and nothing else.
    EXPECT_EQ(final_rows.size(), committed.size() + 1);
    for (const std::string &c : committed)
        EXPECT_NE(final_text.find(c + "\n"), std::string::npos) << c;
    EXPECT_EQ(final_rows.back(), "K:base:0");
    EXPECT_EQ(gennum(), 10 + static_cast<int>(committed.size()));
    int torn = 0;
    for (const std::string &a : answers) {
        bool whole =
            a.size() <= final_text.size() &&
            final_text.compare(final_text.size() - a.size(), a.size(), a) == 0 &&
            (a.size() == final_text.size() || final_text[final_text.size() - a.size() - 1] == '\n');
        if (!whole && torn++ < 3)
            ADD_FAILURE() << "an answer that is no version of the file:\n" << a;
    }
    for (size_t i = 0; i < failures.size() && i < 5; ++i)
        ADD_FAILURE() << failures[i];
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_EQ(torn, 0);
    EXPECT_GT(committed.size(), 0u);
    EXPECT_GT(answers.size(), 0u);
    std::printf(
        "%.0f s, 2 writers and 8 readers: %zu updates committed, %d refused as in progress; "
        "%zu queries and %d verifies, %d torn, %zu failed\n",
        seconds, committed.size(), busy.load(), answers.size(), verifies.load(), torn,
        failures.size());
}

// The generation number of the last record written in an strace log of
// write calls: the record goes out in pieces, "CCD_CHK:", the date and ':',
// the generation and ':', ...
int written_gennum(const std::string &trace) {
    std::string text;
    for (const std::string &l : lines_of(trace)) {
        size_t w = l.find("write(");
        size_t q = w == std::string::npos ? w : l.find('"', w);
        size_t e = q == std::string::npos ? q : l.find("\", ", q + 1);
        if (e == std::string::npos)
            continue;
        std::string piece = l.substr(q + 1, e - q - 1);
        if (piece.compare(0, 8, "CCD_CHK:") == 0)
            text.clear();
        text += piece;
    }
    size_t date_end = text.compare(0, 8, "CCD_CHK:") == 0 ? text.find(':', 8) : std::string::npos;
    return date_end == std::string::npos ? -1 : atoi(text.c_str() + date_end + 1);
}

bool have_strace() {
    return access("/usr/bin/strace", X_OK) == 0;
}

// Writers racing each other with no generation number given, each update
// held inside its lock for a while (the move to the shadow delayed by strace):
// every successful update reads the generation while it holds the lock, so the
// generations of the updates, in the order they were committed, go up by one
// each, none repeated and none reset.
TEST_F(Concurrency, RacingWritersNeverRepeatAGeneration) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string env = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    // A writer turned away by a live update (4) tries again until it has
    // made its updates: no count of tries, which a loaded machine can use up,
    // only a deadline far beyond any normal run, inside the test's time-out.
    const double deadline = now_s() + 200;
    for (int writers : {2, 8}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        const int first = 41;
        make_file(first);
        const int each = writers == 2 ? 6 : 3;
        std::mutex mu;
        std::vector<std::pair<std::string, int>> done;  // row, its generation
        std::vector<std::string> failures;
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                std::string trace = root.path() + "/trace" + std::to_string(w);
                int made = 0;
                for (int n = 0; made < each && now_s() < deadline; ++n) {
                    std::string row = "w" + std::to_string(w) + "_" + std::to_string(n) + ":v";
                    std::vector<std::string> argv = {"/usr/bin/strace",
                                                     "-E",
                                                     env,
                                                     "-f",
                                                     "-o",
                                                     trace,
                                                     "-s",
                                                     "300",
                                                     "-e",
                                                     "trace=write,rename",
                                                     "-e",
                                                     "inject=rename:delay_enter=20000"};
                    for (const std::string &a : ccdfile_argv({"add", file, "K", row}))
                        argv.push_back(a);
                    RunResult r = testsupport::run(argv);
                    if (r.exit_code != 0) {
                        if (r.err.find("(4)") == std::string::npos) {
                            std::lock_guard<std::mutex> g(mu);
                            failures.push_back(r.err);
                        }
                        usleep(static_cast<useconds_t>(2000 + 1000 * w));  // let the holder finish
                        continue;
                    }
                    int gen = written_gennum(read_file(trace));
                    std::lock_guard<std::mutex> g(mu);
                    done.emplace_back("K:" + row, gen);
                    ++made;
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        for (const std::string &f : failures)
            ADD_FAILURE() << f;
        ASSERT_EQ(done.size(), static_cast<size_t>(writers * each))
            << "the writers' deadline passed before every update was made";
        // Commit order: the file holds the rows newest first.
        std::vector<std::string> rows = rows_of_k();
        ASSERT_EQ(rows.size(), done.size() + 1);
        int expect = first + static_cast<int>(done.size());
        for (size_t i = 0; i + 1 < rows.size(); ++i, --expect) {
            int gen = -2;
            for (const auto &[row, g] : done)
                if (row == rows[i])
                    gen = g;
            EXPECT_EQ(gen, expect) << rows[i] << ", committed " << done.size() - i;
        }
        EXPECT_EQ(gennum(), first + static_cast<int>(done.size()));
        std::printf("%d writers: %zu updates, generations %d to %d in commit order\n", writers,
                    done.size(), first + 1, first + static_cast<int>(done.size()));
    }
}

}  // namespace
