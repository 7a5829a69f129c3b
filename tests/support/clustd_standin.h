// The membership daemon stand-in (standins/clustd) as a test fixture: runs it
// as a separate process for one cluster under the test's root, waits until
// its address is bound, stops it, and reads back the requests it recorded.
//
//     testsupport::TempRoot root;
//     testsupport::ClustdStandin cm(root, "c1", {"--state", "5"});
//     ASSERT_TRUE(cm.ready());
//     ... cm_getclustmbyname("c1") ... cm_getstate(...) ...
//     EXPECT_EQ(cm.requests().size(), 1u);
#ifndef CLUSTD_STANDIN_H
#define CLUSTD_STANDIN_H

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

// One request as the stand-in recorded it: when it was sent (the kernel's
// stamp, microseconds since the epoch) and its bytes.
struct ClustdRequest {
    long long us = 0;
    std::string bytes;
    int32_t word(size_t off) const {
        int32_t v = 0;
        memcpy(&v, bytes.data() + off, sizeof v);
        return v;
    }
};

class ClustdStandin {
  public:
    // Starts the stand-in for cluster with --root, --record (a file of its
    // own per instance) and args, and waits (5 s at most) until it is bound.
    ClustdStandin(const TempRoot &root, const std::string &cluster,
                  const std::vector<std::string> &args);
    ~ClustdStandin();  // SIGTERM, then reaps it
    ClustdStandin(const ClustdStandin &) = delete;
    ClustdStandin &operator=(const ClustdStandin &) = delete;

    bool ready() const { return ready_; }
    std::vector<ClustdRequest> requests() const;

    // Path of the stand-in program.
    static std::string program();

  private:
    std::string record_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace testsupport

#endif
