// The membership daemon stand-in as a test fixture (see clustd_standin.h).
#include "clustd_standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#ifndef CLUSTD_PATH
#define CLUSTD_PATH ""
#endif

namespace testsupport {

std::string ClustdStandin::program() {
    return CLUSTD_PATH;
}

ClustdStandin::ClustdStandin(const TempRoot &root, const std::string &cluster,
                             const std::vector<std::string> &args) {
    // Counts across all fixtures of the process, so two on the same root get different record
    // files and the wait below cannot be met by the earlier one's file.
    static int count = 0;
    record_ = root.path() + "/var/tmp/clustd.rec." + std::to_string(++count);
    std::vector<std::string> argv = {program(), "--root",   root.path(), "--cluster",
                                     cluster,   "--record", record_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, root.path() + "/var/tmp/clustd.log");
    // The record file is created once the address is bound.
    struct stat st;
    // At most 500 sleeps of 10 ms, about 5 s, ending as soon as the file exists.
    for (int i = 0; i < 500 && stat(record_.c_str(), &st) != 0; ++i)
        usleep(10000);
    ready_ = stat(record_.c_str(), &st) == 0;
}

ClustdStandin::~ClustdStandin() {
    stop(pid_);
}

std::vector<ClustdRequest> ClustdStandin::requests() const {
    std::vector<ClustdRequest> out;
    std::istringstream in(read_file(record_));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        ClustdRequest r;
        size_t len = 0;
        std::string hex;
        // len is read only to step over that column; bytes gets its size from the hex text.
        f >> r.us >> len >> hex;
        // Two digits make a byte: "0aff" gives 0x0a, then 0xff. Writing i + 1 < size() also keeps
        // an empty hex out of the loop, where size() - 1 would wrap around.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            r.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        out.push_back(r);
    }
    return out;
}

}  // namespace testsupport
