// The hostile RPC server as a separate process for tests.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "hostile_rpcd.h"
#include "test_support.h"

namespace testsupport {

HostileRpcd::HostileRpcd() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hostile.XXXXXX";
    char *p = mkdtemp(tmpl.data());
    if (p != nullptr)
        dir_ = p;
}

HostileRpcd::~HostileRpcd() {
    stop();
    if (!dir_.empty())
        remove_tree(dir_);
}

bool HostileRpcd::start(unsigned long prog, const std::string &script) {
    stop();
    std::string name = dir_ + "/script" + std::to_string(++runs_);
    log_ = dir_ + "/log";
    if (!write_file(name, script) || !write_file(dir_ + "/record", ""))
        return false;
    pid_ = spawn_ready({HOSTILE_RPCD_PATH, "--prog", std::to_string(prog), "--script", name,
                        "--record", dir_ + "/record"},
                       log_, 10000);
    return pid_ > 0;
}

bool HostileRpcd::unregister() {
    if (pid_ <= 0 || kill(pid_, SIGUSR1) != 0)
        return false;
    for (int i = 0; i < 500; ++i) {
        if (log().find("unregistered\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void HostileRpcd::stop() {
    if (pid_ > 0)
        testsupport::stop(pid_);
    pid_ = -1;
}

int HostileRpcd::count(const std::string &word) const {
    std::istringstream in(read_file(dir_ + "/record"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.rfind(word, 0) == 0;
    return n;
}

int HostileRpcd::connections() const {
    return count("conn");
}

int HostileRpcd::calls() const {
    return count("call ");
}

std::string HostileRpcd::log() const {
    return log_.empty() ? std::string() : read_file(log_);
}

}  // namespace testsupport
