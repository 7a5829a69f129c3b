// Daemons for tests and benchmarks (see spawn.h).
#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace testsupport {

namespace {

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool holds_ready_line(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text.compare(0, 6, "ready\n") == 0 || text.find("\nready\n") != std::string::npos;
}

// wait_ready, saying whether pid was reaped: a reaped pid may already name
// another process, which must not be signalled.
bool wait_ready_reaped(const std::string &log_path, pid_t pid, int timeout_ms, bool *reaped) {
    long deadline = now_ms() + timeout_ms;
    *reaped = false;
    for (;;) {
        if (holds_ready_line(log_path))
            return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *reaped = true;
            return false;
        }
        if (now_ms() >= deadline)
            return false;
        usleep(10000);
    }
}

}  // namespace

pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string log = log_path.empty() ? "/dev/null" : log_path;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null_in = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2)
                close(fd);
        }
        if (null_in >= 0) {
            dup2(null_in, 0);
            if (null_in > 2)
                close(null_in);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

bool wait_ready(const std::string &log_path, pid_t pid, int timeout_ms) {
    bool reaped;
    return wait_ready_reaped(log_path, pid, timeout_ms, &reaped);
}

pid_t spawn_ready(const std::vector<std::string> &argv, const std::string &log_path,
                  int timeout_ms) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    pid_t pid = spawn(argv, log_path);
    if (pid < 0)
        return -1;
    bool reaped;
    if (wait_ready_reaped(log_path, pid, timeout_ms, &reaped))
        return pid;
    if (!reaped)
        stop(pid);
    return -1;
}

int stop(pid_t pid, int grace_ms) {
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    long deadline = now_ms() + grace_ms;
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < deadline)
        usleep(5000);
    if (r == 0) {
        kill(pid, SIGKILL);
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    if (r != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
