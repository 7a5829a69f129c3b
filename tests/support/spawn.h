// Daemons for tests and benchmarks: started in the background with their
// output in a log file, waited on until they say "ready", and stopped. It
// needs nothing of GoogleTest, so that the benchmarks start their daemons the
// same way the tests do.
#ifndef SPAWN_H
#define SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] (a path) in the background with argv, its standard input on
// /dev/null and both output streams appended to log_path (or /dev/null when
// empty). Returns its pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path = "");

// Waits until the file at log_path holds the line "ready" or pid has ended
// (it is then reaped); true for ready.
bool wait_ready(const std::string &log_path, pid_t pid, int timeout_ms);

// spawn with log_path emptied first, then wait_ready. On ready, the pid; else
// the program is stopped and -1 returned, with its output left in log_path.
pid_t spawn_ready(const std::vector<std::string> &argv, const std::string &log_path,
                  int timeout_ms);

// Sends SIGTERM (then SIGKILL after grace_ms) and reaps the child. Returns its
// exit status, or -1 when a signal ended it or it was not there to reap.
int stop(pid_t pid, int grace_ms = 2000);

}  // namespace testsupport

#endif
