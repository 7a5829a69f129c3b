// Static access: a CCD file read directly, the update-lock wait, a handle
// held open across updates by another process, and the allocation walk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_walk.h"
#include "ccd_reference.h"
#include "ccdd_db.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_test_util.h"
#include "ccdd_update.h"
#include "ccdlib.h"
#include "ccdlib_test_util.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using ccddtest::with_record;
using ccdlibtest::count_of;
using testsupport::StderrCapture;
using testsupport::TempRoot;
using testsupport::write_file;

// These tests drive the static side of the CCD client: attach to a file by path, query it with no
// daemon, detach. The fixture owns a temporary root, the CCD file and update-lock paths in it, and
// one handle h that the tests fill and TearDown releases. A test writes the file first, then
// attaches, then queries, since attach does not create the file. The larger tests add a second
// party: a thread that removes the lock, a forked writer that commits updates while readers query,
// or an allocator made to fail.
const char kBody[] =
    "NETDISK_fmt:dev_name:nodes\n"
    "NETDISK_idx:1\n"
    "NETDISK_sync:ccd_nofreeze\n"
    "NETDISK:nd1:0\n"
    "NETDISK:nd2:1\n"
    "NOFMT:x\n";

struct StaticFixture : ::testing::Test {
    TempRoot root;
    std::string file = root.path() + "/ccd.database";
    std::string lock = root.at(CL_UPDLOCK_FILE);
    ccd_handle *h = nullptr;

    // A test must leave h either null or attached: a leftover junk pointer would be passed to the
    // detach here. This runs before root is destroyed, so the file still exists.
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_EQ(ccd_deattach_static(h), 0);
        }
    }
    int query(const char *key, std::string &out, const char *values = nullptr,
              const char *columns = nullptr, unsigned int room = 4096) {
        return ccdlibtest::query_text(ccd_query_static, h, key, out, values, columns, room);
    }
};

TEST_F(StaticFixture, QueriesAnswerFromTheFile) {
    ASSERT_TRUE(write_file(file, kBody));  // no record: static access takes it
    StderrCapture err;
    ASSERT_EQ(ccd_attach_static(file.c_str(), &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->clustname, nullptr);
    EXPECT_EQ(h->wildchar, '*');
    EXPECT_STREQ(h->filename, file.c_str());

    // kBody declares the columns dev_name and nodes, which explains the results: "size" is no
    // column, and NOFMT has a row but no NOFMT_fmt line. White space is dropped before matching,
    // so "nd 2" finds nd2, and "n*" matches both rows through the wild character. A failing query
    // leaves out empty.
    struct {
        const char *key, *values, *columns;
        int result;
        const char *answer;
    } cases[] = {
        {"NETDISK_fmt", nullptr, nullptr, 0, "NETDISK_fmt:dev_name:nodes"},
        {"NETDISK", nullptr, nullptr, 0, "NETDISK:nd1:0\nNETDISK:nd2:1"},
        {" NET DISK ", "nd 2", "dev_name", 0, "NETDISK:nd2:1"},
        {"NETDISK", "n*", "dev_name", 0, "NETDISK:nd1:0\nNETDISK:nd2:1"},
        {"NETDISK", "nd9", "dev_name", CCD_R_NOMATCH, ""},
        {"NOFMT", nullptr, nullptr, CCD_R_NOFORMAT, ""},
        {"NETDISK", "x", "size", CCD_R_NOCOLUMN, ""},
        {"NETDISK", "a:b", "dev_name:dev_name", CCD_R_COLEXISTS, ""},
        {"NETDISK", "caf\xe9", "dev_name", CCD_R_BADSTRING, ""},
        {"", nullptr, nullptr, CCD_R_BADSTRING, ""},
        {nullptr, nullptr, nullptr, CCD_R_BADSTRING, ""},
        {"a:a", nullptr, nullptr, CCD_R_COLEXISTS, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(query(c.key, out, c.values, c.columns), c.result) << (c.key ? c.key : "null");
        EXPECT_EQ(out, c.answer) << (c.key ? c.key : "null");
    }
    std::string out;
    EXPECT_EQ(query(std::string(1025, 'K').c_str(), out), CCD_R_STRTOOLONG);

    // Too small, then exactly the length reported.
    unsigned int len = 1;
    // Each row is 13 characters, so the two rows and the newline between them make 27. The length
    // reported leaves out the terminator, so a caller needs one byte more than it: exact has 29
    // bytes, with the terminator at index 27 and a guard '#' at 28 that must survive.
    char small[2];
    EXPECT_EQ(ccd_query_static(h, "NETDISK", small, &len, nullptr, nullptr), CCD_R_BUFSMALL);
    EXPECT_EQ(len, strlen("NETDISK:nd1:0\nNETDISK:nd2:1"));
    std::vector<char> exact(len + 2, '#');
    EXPECT_EQ(ccd_query_static(h, "NETDISK", exact.data(), &len, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(exact.data(), len), "NETDISK:nd1:0\nNETDISK:nd2:1");
    EXPECT_EQ(exact[len], '\0') << "the terminator after the answer";
    EXPECT_EQ(exact[len + 1], '#');

    // Only the pointers are wrong here, not the length: a null buffer and a null length are bad
    // arguments, while a null handle gives the no-file result.
    len = 10;
    EXPECT_EQ(ccd_query_static(h, "NETDISK", nullptr, &len, nullptr, nullptr), CCD_R_BADARG);
    EXPECT_EQ(ccd_query_static(h, "NETDISK", small, nullptr, nullptr, nullptr), CCD_R_BADARG);
    EXPECT_EQ(ccd_query_static(nullptr, "NETDISK", small, &len, nullptr, nullptr), CCD_R_NOFILE);
    EXPECT_EQ(err.text(), "") << "no message without a lock";
}

TEST_F(StaticFixture, AttachRefusals) {
    StderrCapture err;
    // The junk value shows that attach itself clears the handle on failure. Starting from null,
    // the check below would pass even if attach never touched it.
    h = reinterpret_cast<ccd_handle *>(8);
    EXPECT_EQ(ccd_attach_static(nullptr, &h), CCD_R_NOFILE);
    EXPECT_EQ(h, nullptr);
    h = reinterpret_cast<ccd_handle *>(8);
    EXPECT_EQ(ccd_attach_static(file.c_str(), &h), CCD_R_NOCCDFILE);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(testsupport::exists(file)) << "attach must not create the file";
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(ccd_deattach_static(nullptr), CCD_R_NOFILE);
    // A record that does not match its text: the engine's integrity result.
    ASSERT_TRUE(write_file(file, std::string(kBody) + "CCD_CHK:D:1:5:4::1:\n"));
    EXPECT_NE(ccd_attach_static(file.c_str(), &h), 0);
    EXPECT_EQ(h, nullptr);
}

TEST_F(StaticFixture, DaemonOperationsRefuseAStaticHandle) {
    ASSERT_TRUE(write_file(file, kBody));
    ASSERT_EQ(ccd_attach_static(file.c_str(), &h), 0);
    char buf[8];
    unsigned int len = sizeof buf - 1;
    EXPECT_EQ(ccd_query(h, "NETDISK", buf, &len, nullptr, nullptr), CCD_R_NOFILE);
    // A refused query must not touch the caller's length, so it still holds the 7 that was
    // offered.
    EXPECT_EQ(len, sizeof buf - 1);
    EXPECT_EQ(ccd_format(h, "K", "a:b", 1, "ccd_nofreeze"), CCD_R_NOFILE);
    EXPECT_EQ(ccd_remove_format(h, "K"), CCD_R_NOFILE);
    EXPECT_EQ(ccd_add_unique(h, "K", "1:2", "a:b"), CCD_R_NOFILE);
    EXPECT_EQ(ccd_remove(h, "K", "1", "a"), CCD_R_NOFILE);
    EXPECT_EQ(ccd_restore(h, "K", "K:1"), CCD_R_NOFILE);
    for (int op = 0; op <= 6; ++op)
        EXPECT_EQ(ccd_control(h, op, 1), CCD_R_NOFILE) << op;
    EXPECT_EQ(ccd_wildchar(h, '#'), CCD_R_NOFILE);
    // Each kind is released by its own detach only.
    EXPECT_EQ(ccd_deattach(h), CCD_R_NOFILE);
    // Reading h after the refused detach shows that the handle was not released and that the
    // refused wildcard change did not stick. TearDown then frees it with the static detach.
    EXPECT_EQ(h->wildchar, '*');
}

// The lock goes away after about 2.5 s: messages 2010 at 0, 1 and 2 s, one 2011.
TEST_F(StaticFixture, AttachAndQueryWaitForTheUpdateLock) {
    ASSERT_TRUE(write_file(file, kBody));
    // The order matters: the second pass queries through the h that the first pass attached. Each
    // pass makes its own lock and its own capture, so the message counts belong to one call.
    for (bool attach : {true, false}) {  // the query uses the handle attached first
        ASSERT_TRUE(write_file(lock, ""));
        StderrCapture err;
        // Taken before the thread starts, so the 2500 ms sleep lies wholly inside the measured
        // time and the lower bound holds however the thread is scheduled.
        auto start = std::chrono::steady_clock::now();
        std::thread remover([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            unlink(lock.c_str());
        });
        std::string out;
        if (attach) {
            EXPECT_EQ(ccd_attach_static(file.c_str(), &h), 0);
        } else {
            EXPECT_EQ(query("NETDISK_idx", out), 0);
        }
        auto waited = std::chrono::steady_clock::now() - start;
        remover.join();
        EXPECT_GE(waited, std::chrono::milliseconds(2500));
        std::string text = err.text();
        const char *what = attach ? "ccd_attach_static" : "ccd_query_static";
        int waits = count_of(text, "ID[QUAMcluster.ccd.ccdlib.2010]: ");
        // Polls at 0, 1 and 2 s find the lock and the one at 3 s finds it gone, which makes three
        // messages. A fourth is allowed for a slow machine where the removal comes after the 3 s
        // poll.
        EXPECT_GE(waits, 3) << text;
        EXPECT_LE(waits, 4) << text;
        EXPECT_EQ(count_of(text, std::string(what) + ": Waiting for CCD Lock\n"), waits) << text;
        EXPECT_EQ(count_of(text, "ID[QUAMcluster.ccd.ccdlib.2011]: "), 1) << text;
        EXPECT_EQ(count_of(text, std::string(what) + ": CCD Lock clear\n"), 1) << text;
        // The last wait message must come before the clear message.
        EXPECT_LT(text.rfind("ccdlib.2010]"), text.find("ccdlib.2011]")) << text;
    }
}

// A writer process adds rows v1, v2, ... through the engine while reader
// threads hold static handles open and query: every answer is one whole
// version (rows v0 .. vM, nothing missing) no older than the last version
// committed before the query began.
TEST_F(StaticFixture, HeldOpenHandlesSeeEveryNewVersionWhole) {
    ASSERT_TRUE(write_file(file, with_record("K_fmt:val\nK_idx:1\nK_sync:ccd_nofreeze\nK:v0\n")));
    // Shared with the writer process: the newest committed version, and how
    // many readers have had their first answer.
    constexpr int kReaders = 4;
    // An anonymous shared mapping stays common to both processes after fork; ordinary memory would
    // be copied, and the counters would then drift apart.
    auto *shared = static_cast<std::atomic<int> *>(mmap(nullptr, 2 * sizeof(std::atomic<int>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int> *committed = new (&shared[0]) std::atomic<int>(0);
    std::atomic<int> *started = new (&shared[1]) std::atomic<int>(0);
    // Updates 50 ms apart: readers meet the lock (and wait a second) often,
    // and still read between updates. The writer starts once every reader has
    // read the first version, so each sees at least that one and the newest,
    // however slowly a loaded machine runs the threads.
    constexpr int kUpdates = 40;
    // Fork while no reader thread exists yet: a child has only the forking thread, so a lock held
    // by another thread at that moment would stay locked in it.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        while (started->load() < kReaders)
            usleep(1000);
        ccd_db db{};
        db.name = file.c_str();
        for (int i = 1; i <= kUpdates; ++i) {
            // The number passed runs one ahead of the row: i = 1 adds v1 with 2, and i = 40 adds
            // v40 with 41.
            std::string req = ccddtest::update_request(i + 1, "D", "K\nv" + std::to_string(i));
            if (ccdupdate(&db, CCD_OP_ADD, req.data(), static_cast<int>(req.size())) != 0)
                _exit(1);
            // Stored only after the update returned 0, so a reader that loads i may insist on
            // seeing row vi.
            committed->store(i);
            usleep(50 * 1000);
        }
        ccdd_free_synclist(&db);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // must run only in the parent.
        _exit(0);
    }

    std::atomic<bool> done{false};
    std::atomic<int> answers{0}, failures{0};
    std::vector<std::set<int>> seen(kReaders);
    std::vector<std::thread> readers;
    {
        StderrCapture err;  // lock waits are expected here
        for (int t = 0; t < kReaders; ++t) {
            readers.emplace_back([&, t] {
                ccd_handle *mine = nullptr;
                if (ccd_attach_static(file.c_str(), &mine) != 0) {
                    ++failures;
                    // Counted even on a failed attach; otherwise the writer would wait for this
                    // reader for ever and waitpid would not return.
                    ++*started;
                    return;
                }
                std::vector<char> buf(1 << 16);
                for (bool last = false; !last;) {
                    // done is read before the query, not after it. The pass that sees it true
                    // still makes a full query, one that begins after the writer has exited, and
                    // so must return v40.
                    last = done;
                    // Loaded before the query, so a commit during the query can only make the
                    // answer newer than required.
                    int floor = committed->load();
                    unsigned int len = static_cast<unsigned int>(buf.size() - 1);
                    int r = ccd_query_static(mine, "K", buf.data(), &len, nullptr, nullptr);
                    std::set<int> rows;
                    std::istringstream in(std::string(buf.data(), r == 0 ? len : 0));
                    // "K:v12" gives 12. Any other line gives -1, which then sorts first and fails
                    // the whole-version check.
                    for (std::string line; std::getline(in, line);)
                        rows.insert(line.rfind("K:v", 0) == 0 ? std::stoi(line.substr(3)) : -1);
                    int newest = rows.empty() ? -1 : *rows.rbegin();
                    // Distinct rows that start at 0 and number newest + 1 leave no gap. Rows 0, 1
                    // and 3 have newest 3 but only 3 entries instead of 4, so that answer is not
                    // whole.
                    bool whole = r == 0 && !rows.empty() && *rows.begin() == 0 &&
                                 static_cast<int>(rows.size()) == newest + 1;
                    if (!whole || newest < floor) {
                        ++failures;
                        ADD_FAILURE() << "result " << r << ", rows up to " << newest << " of "
                                      << rows.size() << ", committed before: " << floor;
                    }
                    // seen[t] is empty only before this reader's first answer, so it is counted
                    // once. Each thread touches only its own set, which is why seen needs no lock.
                    if (seen[t].empty())
                        ++*started;
                    seen[t].insert(newest);
                    ++answers;
                }
                ccd_deattach_static(mine);
            });
        }
        int status = 0;
        waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Set only after the writer has been reaped, so that the readers' last queries meet the
        // final file.
        done = true;
        for (auto &r : readers)
            r.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(answers, 0);
    for (const auto &s : seen) {
        EXPECT_GT(s.size(), 1u) << "a reader saw one version only";
        EXPECT_EQ(*s.rbegin(), kUpdates) << "a reader never saw the newest version";
    }
    munmap(shared, 2 * sizeof(std::atomic<int>));
}

TEST_F(StaticFixture, AllocationFailuresInAttachLeaveNothing) {
    ASSERT_TRUE(write_file(file, with_record(kBody)));
    StderrCapture err;
    // Taken after the capture is set up, so descriptors the capture holds are part of the
    // baseline.
    int fds = testsupport::open_descriptors();
    long points = testsupport::walk_allocations(
        ccddtest::kCcdSeam, [] {},
        [&] {
            h = reinterpret_cast<ccd_handle *>(8);
            return ccd_attach_static(file.c_str(), &h);
        },
        [&](const testsupport::AllocPoint &p, int r) {
            // A run in which no allocation failed must attach normally; the checks below are for
            // the failing runs.
            if (!p.failed) {
                EXPECT_EQ(r, 0);
                return;
            }
            // 17: the engine's open gives it when its stream cannot be had.
            EXPECT_TRUE(r == CCD_R_MALLOC || r == CCD_R_FAILED || r == CCD_R_NOCCDFILE)
                << p << ": " << r;
            EXPECT_EQ(h, nullptr) << p;
            EXPECT_EQ(testsupport::open_descriptors(), fds) << p;
        });
    EXPECT_GE(points, 3);
    std::string out;
    // Uses the handle left by the successful run, to show that the failures before it did no
    // lasting harm.
    EXPECT_EQ(query("NETDISK_idx", out), 0);
    EXPECT_EQ(out, "NETDISK_idx:1");
}

}  // namespace
