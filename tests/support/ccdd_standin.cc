// The CCD daemon stand-in as a test fixture (see ccdd_standin.h).
#include "ccdd_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "ccd_reference.h"

#ifndef CCDD_STANDIN_PATH
#define CCDD_STANDIN_PATH ""
#endif

namespace testsupport {

namespace {

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ccd_with_record(const std::string &body, int gennum, const std::string &date) {
    return body + "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" +
           std::to_string(body.size()) + ":4::" + std::to_string(ref_checksum(body)) + ":\n";
}

std::string ccdd_unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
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
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::string log_path = dir_ + "/ccdd.log";
    pid_ = fork();
    if (pid_ == 0) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null_in = open("/dev/null", O_RDONLY);
        if (log >= 0)
            dup2(log, 2);
        if (null_in >= 0)
            dup2(null_in, 0);
        dup2(out[1], 1);
        signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return false;
    }
    // The first line on its output is "ready" once it is registered.
    std::string got;
    long deadline = now_ms() + 10000;
    bool ready = false;
    while (!ready) {
        long left = deadline - now_ms();
        struct pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        ready = got.find("ready\n") != std::string::npos;
    }
    close(out[0]);
    if (!ready) {
        write_file(log_path, log() + "[fixture: no ready line; output: " + got + "]\n");
        stop();
    }
    return ready;
}

int CcddStandin::stop() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    long deadline = now_ms() + 5000;
    pid_t r = 0;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && now_ms() < deadline)
        usleep(5000);
    if (r == 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<CcddRecord> CcddStandin::records() const {
    std::vector<CcddRecord> out;
    std::istringstream in(read_file(record_path()));
    std::string line;
    while (std::getline(in, line)) {
        CcddRecord rec;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                rec[w.substr(0, eq)] = ccdd_unescape(w.substr(eq + 1));
        }
        out.push_back(rec);
    }
    return out;
}

}  // namespace testsupport
