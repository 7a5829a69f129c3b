// Tagged allocation of the CCD code, with the test build's failure seam.
#include <atomic>
#include <cstdlib>

#include "ccdd_support.h"

namespace {

#ifdef CLUSTER_TEST_SEAMS
std::atomic<long> fail_at{0};
std::atomic<long> calls{0};

// True when this call is the one the test asked to fail.
bool seam_fails() {
    long n = ++calls;
    long target = fail_at.load();
    return target != 0 && n == target;
}
#else
constexpr bool seam_fails() {
    return false;
}
#endif

}  // namespace

extern "C" void ccd_alloc_init(void) {}

extern "C" void *ccd_malloc(size_t size, const char *tag) {
    // malloc(0) may legitimately give NULL, which callers would take for
    // exhaustion.
    void *p = seam_fails() ? nullptr : malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        ccdd_err(CCDD_MSG_NOMEM, "ccd_malloc error %s: size=%zu", tag ? tag : "", size);
    return p;
}

extern "C" void ccd_free(void *ptr, const char *) {
    free(ptr);
}

#ifdef CLUSTER_TEST_SEAMS
extern "C" void ccd_alloc_fail_at(long n) {
    fail_at.store(n);
    calls.store(0);
}

extern "C" long ccd_alloc_calls(void) {
    return calls.load();
}
#endif
