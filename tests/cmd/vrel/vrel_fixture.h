// vrel as a separate process: run with a private root over its fixed paths
// and its system-log messages recorded.
#ifndef VREL_FIXTURE_H
#define VREL_FIXTURE_H

#include <string>
#include <vector>

#include "test_support.h"

namespace vreltest {

struct LogLine {
    std::string ident;
    int facility = -1;
    int priority = -1;
    std::string text;
};

struct VrelRun {
    testsupport::RunResult r;
    std::vector<LogLine> log;
};

// Runs vrel with args under root (a TempRoot's path); close lists standard
// descriptors to close first ("012" or ""). The run is killed after
// timeout_s seconds.
VrelRun run_vrel(const std::string &root, const std::vector<std::string> &args,
                 const std::string &close = "", int timeout_s = 60);

}  // namespace vreltest

#endif
