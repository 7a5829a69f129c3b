// vrel as a separate process under tests/support/rooted_run.
#include "vrel_fixture.h"

#include <unistd.h>

#include <sstream>

namespace vreltest {

namespace {

// A lone "-" is the empty string, because the blank-separated records read below cannot hold an
// empty field. Otherwise two digits make one byte: "6e64" gives "nd".
std::string unhex(const std::string &h) {
    std::string out;
    if (h == "-")
        return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

VrelRun run_vrel(const std::string &root, const std::vector<std::string> &args,
                 const std::string &close, int timeout_s) {
    std::string capture = root + "/syslog.capture";
    // A second run under the same root would otherwise read back the messages of the first.
    unlink(capture.c_str());
    std::vector<std::string> argv = {
        ROOTED_RUN, root, SYSLOG_PRELOAD, capture, close.empty() ? "-" : close, VREL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    VrelRun v;
    v.r = testsupport::run(argv, "", timeout_s);
    std::istringstream in(testsupport::read_file(capture));
    std::string ident, text;
    LogLine l;
    // One message is four fields; the loop ends at the first record that is not complete.
    while (in >> ident >> l.facility >> l.priority >> text) {
        l.ident = unhex(ident);
        l.text = unhex(text);
        v.log.push_back(l);
    }
    return v;
}

}  // namespace vreltest
