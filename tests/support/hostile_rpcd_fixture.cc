// The hostile RPC server as a separate process for tests.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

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

bool HostileRpcd::start(unsigned long prog, const std::string &script, uid_t user) {
    stop();
    std::string name = dir_ + "/script" + std::to_string(++runs_);
    std::string record = dir_ + "/record";
    log_ = dir_ + "/log";
    if (!write_file(name, script) || !write_file(record, ""))
        return false;
    std::vector<std::string> argv;
    if (user != 0) {
        std::string id = std::to_string(user);
        if (chmod(dir_.c_str(), 0755) != 0 || chmod(name.c_str(), 0644) != 0 ||
            chown(record.c_str(), user, user) != 0)
            return false;
        argv = {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"};
    }
    std::vector<std::string> own = {
        HOSTILE_RPCD_PATH, "--prog", std::to_string(prog), "--script", name, "--record", record};
    argv.insert(argv.end(), own.begin(), own.end());
    pid_ = spawn_ready(argv, log_, 10000);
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
