// Whole versions: a reader that meets a file an update is writing waits for
// that update and reads the version it leaves; one that meets the remains of
// a dead update reads them as they lie, without waiting.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_lock.h"
#include "ccdd_open.h"
#include "ccdd_test_util.h"
#include "ccdd_version.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace {

using ccddtest::with_record;
using testsupport::write_file;

const char kBody[] = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:1\n";

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct VersionFixture : ccddtest::RewriteFixture {
    testsupport::StderrCapture quiet;  // nothing may be reported while waiting
};

TEST_F(VersionFixture, WaitsForTheLiveUpdateAndReadsWhatItLeaves) {
    for (int mode : {CCD_OPEN_STATIC, CCD_OPEN_RDONLY}) {
        SCOPED_TRACE(mode);
        const std::string next = std::string(kBody) + "K:b:2\n";
        for (const char *state : {"missing", "half-written", "record half-written"}) {
            SCOPED_TRACE(state);
            unlink(file.c_str());
            ccdd_updlock lock;
            ASSERT_EQ(ccdd_lock_acquire(&lock), CCD_R_SUCCEED);
            if (std::string(state) == "half-written") {
                ASSERT_TRUE(write_file(file, next.substr(0, 30)));
            } else if (std::string(state) == "record half-written") {
                ASSERT_TRUE(write_file(file, next + "CCD_CHK:D1:2:"));
            }
            std::atomic<bool> done{false};
            int r = -1, length = -1;
            std::thread reader([&] {
                ccd_db d{};
                d.name = file.c_str();
                r = ccdd_read_version(&d, mode, nullptr, nullptr);
                length = d.length;
                ccdclose(&d);
                done = true;
            });
            usleep(100000);
            EXPECT_FALSE(done) << "read a file that an update was writing";
            ASSERT_TRUE(write_file(file, with_record(next, 2, "D1")));
            ccdd_lock_release(&lock, 1);
            reader.join();
            EXPECT_EQ(r, CCD_R_SUCCEED);
            EXPECT_EQ(length, static_cast<int>(next.size()));
        }
    }
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(VersionFixture, NeverWaitsOnAStaleLock) {
    ASSERT_TRUE(write_file(lock, ""));  // left by an update that died
    ASSERT_TRUE(write_file(file, std::string(kBody).substr(0, 30)));
    double t0 = now_s();
    ccd_db d{};
    d.name = file.c_str();
    EXPECT_EQ(ccdd_read_version(&d, CCD_OPEN_STATIC, nullptr, nullptr), CCD_R_SUCCEED);
    EXPECT_EQ(d.length, 30);  // no record: the file as it lies
    ccdclose(&d);
    EXPECT_EQ(ccdd_read_version(&d, CCD_OPEN_RDONLY, nullptr, nullptr), CCD_R_CONSISTENCY);
    EXPECT_LT(now_s() - t0, 1.0);
}

// A version that changes under the reader (written in place) is read again.
TEST_F(VersionFixture, AFileChangedUnderTheReaderIsReadAgain) {
    ASSERT_TRUE(write_file(file, with_record(kBody, 1, "D0")));
    int runs = 0;
    struct Arg {
        VersionFixture *f;
        int *runs;
    } arg{this, &runs};
    ccd_db d{};
    d.name = file.c_str();
    int r = ccdd_read_version(
        &d, CCD_OPEN_RDONLY,
        [](ccd_db *, void *p) {
            Arg *a = static_cast<Arg *>(p);
            // The first time only: text and record replaced in place.
            if ((*a->runs)++ == 0) {
                EXPECT_TRUE(
                    write_file(a->f->file, with_record(std::string(kBody) + "K:c:3\n", 2, "D1")));
            }
            return 0;
        },
        &arg);
    EXPECT_EQ(r, CCD_R_SUCCEED);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(d.gennum, 2);
    ccdclose(&d);
}

}  // namespace
