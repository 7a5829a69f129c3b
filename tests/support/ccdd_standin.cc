// The CCD daemon stand-in as a test fixture (see ccdd_standin.h).
#include "ccdd_standin.h"

#include <sstream>

#include "ccd_reference.h"

#ifndef CCDD_STANDIN_PATH
#define CCDD_STANDIN_PATH ""
#endif

namespace testsupport {

namespace {

// Takes lower-case digits only: 'b' gives 11, while 'B' gives -1, so ccdd_unescape copies "\x0B"
// unchanged.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ccdd_unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The length test comes first, so the look-ahead stays inside text; a cut-off escape such
        // as "\x0" at the end is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
            // "\x0b" becomes 0 * 16 + 11 = 11. A "\x00" puts a zero byte into the string without
            // ending it.
            out.push_back(static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string CcddStandin::program() {
    return CCDD_STANDIN_PATH;
}

CcddStandin::CcddStandin(const TempRoot &root) : dir_(root.path()) {}

CcddStandin::~CcddStandin() {
    stop();
}

std::string CcddStandin::ccd_path(const std::string &cluster) const {
    return dir_ + "/" + cluster + ".ccd";
}

std::string CcddStandin::log() const {
    return read_file(dir_ + "/ccdd.log");
}

bool CcddStandin::start(const Clusters &clusters, const std::string &script, int gennum) {
    stop();
    std::vector<std::string> argv = {program(), "--root", dir_, "--record", record_path()};
    for (const auto &c : clusters) {
        if (!write_file(ccd_path(c.first), ccd_with_record(c.second, gennum)))
            return false;
        argv.push_back("--ccd");
        argv.push_back(c.first + "=" + ccd_path(c.first));
    }
    if (!script.empty()) {
        if (!write_file(script_path(), script))
            return false;
        argv.push_back("--script");
        argv.push_back(script_path());
    }
    // Each start has a log of its own; the "ready" line comes once the
    // stand-in is registered.
    std::string log_path = dir_ + "/ccdd.log";
    pid_ = spawn_ready(argv, log_path, 10000);
    if (pid_ > 0)
        return true;
    write_file(log_path, log() + "[fixture: the stand-in did not get ready]\n");
    return false;
}

int CcddStandin::stop() {
    // The qualifier is needed because this member hides the namespace's stop.
    int status = testsupport::stop(pid_, 5000);
    pid_ = -1;
    return status;
}

std::vector<CcddRecord> CcddStandin::records() const {
    std::vector<CcddRecord> out;
    std::istringstream in(read_file(record_path()));
    std::string line;
    while (std::getline(in, line)) {
        CcddRecord rec;
        std::istringstream words(line);
        std::string w;
        // Words are split before decoding: a blank inside a value is still "\x20" here and cannot
        // break it.
        while (words >> w) {
            size_t eq = w.find('=');
            // Splits at the first '=', so a value may itself contain '='.
            if (eq != std::string::npos)
                rec[w.substr(0, eq)] = ccdd_unescape(w.substr(eq + 1));
        }
        out.push_back(rec);
    }
    return out;
}

}  // namespace testsupport
