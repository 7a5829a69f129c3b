// The allocation-failure walk: runs one operation once for every allocation it
// makes, with that allocation failing, and once more with none failing.
//
// A library built with CLUSTER_TEST_SEAMS has a seam that makes its n-th
// allocation from now fail and counts the allocations made since (for the CCD
// code ccd_alloc_fail_at and ccd_alloc_calls). For n = 1, 2, ... the walk
//   1. calls reset() to put the fixture back as the operation expects it
//      (reset may allocate: the seam is armed only after it),
//   2. arms the seam for the n-th allocation and calls run(),
//   3. disarms the seam and calls check(point, result) with what run returned,
// and stops after the first run that made fewer than n allocations: nothing
// failed in it, and point.failed is false there (check it for success). A
// fatal failure (ASSERT_*) inside check ends the walk too.
//
//   long points = testsupport::walk_allocations(
//       kCcdSeam, [&] { reset_files(); }, [&] { return ccdopen(&db, 6); },
//       [&](const testsupport::AllocPoint &p, int r) {
//           if (!p.failed) {
//               EXPECT_EQ(r, 0);
//               return;
//           }
//           EXPECT_EQ(r, 19) << p;
//       });
//
// The result is the number of runs in which an allocation failed. A walk
// longer than limit runs is reported as a test failure and stopped.
#ifndef ALLOC_WALK_H
#define ALLOC_WALK_H

#include <gtest/gtest.h>

#include <ostream>
#include <type_traits>

namespace testsupport {

// The fault seam of one library.
struct AllocSeam {
    void (*fail_at)(long n);  // the n-th allocation from now fails (0: none); count from 0
    long (*calls)();          // allocations since the last fail_at
};

// Where a walk stands: the allocation made to fail, and whether it did.
struct AllocPoint {
    long n = 0;
    bool failed = false;
};

inline std::ostream &operator<<(std::ostream &os, const AllocPoint &p) {
    return os << (p.failed ? "failing allocation " : "no allocation failing, run ") << p.n;
}

template <class Reset, class Run, class Check>
long walk_allocations(const AllocSeam &seam, Reset reset, Run run, Check check,
                      long limit = 100000) {
    long failed_runs = 0;
    for (long n = 1;; ++n) {
        if (n > limit) {
            ADD_FAILURE() << "the allocation walk did not end within " << limit << " runs";
            break;
        }
        reset();
        seam.fail_at(n);
        AllocPoint p{n, false};
        if constexpr (std::is_void_v<decltype(run())>) {
            run();
            p.failed = seam.calls() >= n;
            seam.fail_at(0);
            check(p);
        } else {
            auto result = run();
            p.failed = seam.calls() >= n;
            seam.fail_at(0);
            check(p, result);
        }
        if (!p.failed || ::testing::Test::HasFatalFailure()) {
            break;
        }
        ++failed_runs;
    }
    return failed_runs;
}

}  // namespace testsupport

#endif
