// Rewrites under faults: every allocation of every operation failing in turn,
// and every write failing in turn. After each fault the CCD file is the old
// version byte for byte (or, when the operation still succeeded, the new one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_open.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_test_util.h"
#include "ccdd_update.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using ccddtest::update_request;
using ccddtest::with_record;
using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

struct Op {
    const char *name;
    int code;  // 0: a restore
    const char *data;
};

const Op kOps[] = {
    {"format", CCD_OP_FORMAT, "L:1:ccd_nofreeze:x:y"},
    {"add", CCD_OP_ADD, "K\nb:2"},
    {"remove", CCD_OP_REMOVE, "K:a:"},
    {"rmformat", CCD_OP_RMFORMAT, "K"},
    {"keyrestore", CCD_OP_KEYRESTORE, "K:K:z:9\nK:y:8"},
    {"restore", 0, "B_fmt:b\nB_idx:1\nB_sync:ccd_nofreeze\nB:1\n"},
};

// A small file keeps every fault point cheap.
const char kBody[] = "# config\nK_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:1\n\nA:1\n";

struct FaultFixture : ccddtest::RewriteFixture {
    std::string old_version = with_record(kBody);

    // The old version in place, no shadow, no lock, the sync list built.
    void reset(const Op &op) {
        free_synclist();
        ASSERT_TRUE(write_file(file, old_version));
        unlink(shadow.c_str());
        unlink(lock.c_str());
        if (op.code == CCD_OP_RMFORMAT) {
            ASSERT_EQ(ccdopen(&db, CCD_OPEN_SYNCLIST), CCD_R_SUCCEED);
            ccdclose(&db);
        }
    }
    int run(const Op &op) {
        if (op.code == 0) {
            db.new_gennum = 2;
            strcpy(db.new_date, "D1");
            std::string data = std::string(CCD_REQ_HEADER_SIZE, 'h') + op.data;
            return ccdrestore(&db, data.data(), static_cast<int>(data.size()), 4);
        }
        std::string r = update_request(2, "D1", op.data);
        return ccdupdate(&db, op.code, r.c_str(), static_cast<int>(r.size()));
    }
    // The new version the operation writes without faults.
    std::string new_version(const Op &op) {
        reset(op);
        EXPECT_EQ(run(op), CCD_R_SUCCEED) << op.name;
        return read_file(file);
    }
    // After a fault: the old version and no shadow, the lock left by an update;
    // or, when the operation succeeded after all, the new version.
    void expect_whole(const Op &op, int r, const std::string &new_v, const std::string &where) {
        if (r == CCD_R_SUCCEED) {
            EXPECT_EQ(read_file(file), new_v) << where;
            EXPECT_FALSE(exists(lock)) << where;
            return;
        }
        EXPECT_EQ(read_file(file), old_version) << where << " result " << r;
        EXPECT_FALSE(exists(shadow)) << where;
        if (op.code != 0) {
            EXPECT_TRUE(exists(lock)) << where;
        }
    }
};

// Both ways of reopening the rewritten file are walked: with and without the
// scans a plain copy makes unnecessary.
TEST_F(FaultFixture, EveryAllocationFailingInTurn) {
    long points = 0;
    for (int fast : {1, 0})
        for (const Op &op : kOps) {
            ccdd_update_fast_reopen(fast);
            std::string new_v = new_version(op);
            std::map<int, int> results;
            points += testsupport::walk_allocations(
                ccddtest::kCcdSeam, [&] { reset(op); }, [&] { return run(op); },
                [&](const testsupport::AllocPoint &p, int r) {
                    std::string where = std::string(op.name) + " " + testing::PrintToString(p);
                    EXPECT_EQ(db.stream, nullptr) << where;
                    if (!p.failed) {
                        EXPECT_EQ(r, CCD_R_SUCCEED) << where;
                        EXPECT_EQ(read_file(file), new_v) << where;
                        return;
                    }
                    ++results[r];
                    // 24/13: the copy cannot open its source/target; 17, 1: the
                    // reopen cannot open the file or get its line buffer; 19: a
                    // lookup or sync-list entry cannot be allocated.
                    EXPECT_TRUE(r == CCD_R_SHADOW || r == CCD_R_NOACCESS || r == CCD_R_NOCCDFILE ||
                                r == CCD_R_FAILED || r == CCD_R_MALLOC)
                        << where << " result " << r;
                    expect_whole(op, r, new_v, where);
                });
            std::string summary;
            for (auto [r, count] : results)
                summary += " " + std::to_string(r) + "x" + std::to_string(count);
            std::printf("allocation faults of %s (%s reopen): results%s\n", op.name,
                        fast ? "short" : "full", summary.c_str());
        }
    ccdd_update_fast_reopen(1);
    std::printf("allocation points walked: %ld\n", points);
    EXPECT_GT(points, 0);
}

// Each write of an operation fails in turn: a file size limit of k bytes makes
// the write that would pass byte k fail (SIGXFSZ ignored), for every k up to
// the size of the new file.
TEST_F(FaultFixture, EveryWriteFailingInTurn) {
    int points = 0;
    for (int fast : {1, 0})
        for (const Op &op : kOps) {
            ccdd_update_fast_reopen(fast);
            std::string new_v = new_version(op);
            for (size_t k = 0; k <= new_v.size(); ++k) {
                reset(op);
                fflush(nullptr);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    signal(SIGXFSZ, SIG_IGN);
                    struct rlimit lim = {k, k};
                    setrlimit(RLIMIT_FSIZE, &lim);
                    _exit(run(op));
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status)) << op.name << " limit " << k;
                int r = WEXITSTATUS(status);
                std::string where = std::string(op.name) + " limit " + std::to_string(k);
                if (k < new_v.size()) {
                    EXPECT_NE(r, CCD_R_SUCCEED) << where;
                    ++points;
                } else {
                    EXPECT_EQ(r, CCD_R_SUCCEED) << where;
                }
                expect_whole(op, r, new_v, where);
            }
        }
    ccdd_update_fast_reopen(1);
    std::printf("write fault points walked: %d\n", points);
}

}  // namespace
