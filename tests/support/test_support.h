// Test support shared by every test executable: temporary roots, capture of
// the system log, and child processes.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "spawn.h" /* spawn, wait_ready, spawn_ready, stop */

namespace testsupport {

// One message as it reached the system-log interface.
struct SyslogRecord {
    std::string ident;  // identity given to openlog ("" when none was open)
    int option = -1;    // openlog's options
    int facility = -1;  // openlog's facility
    int priority = -1;  // priority as passed to syslog
    std::string text;   // the formatted text
    bool open = false;  // whether openlog was in force when it was sent
};

// Records every system-log call of this process while it lives; the real
// system log is never written by a test executable.
class SyslogCapture {
  public:
    SyslogCapture();
    ~SyslogCapture();
    std::vector<SyslogRecord> records() const;
    int opens() const;   // openlog calls seen
    int closes() const;  // closelog calls seen
    void clear();
};

// A private root directory for the system's fixed paths: created under
// $TMPDIR (or /tmp) with the system's directories inside, made the process
// root with cl_set_root, removed with everything in it on destruction.
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    const std::string &path() const { return path_; }
    // root + fixed path (for example CL_UPDLOCK_FILE)
    std::string at(const std::string &fixed) const { return path_ + fixed; }

  private:
    std::string path_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);
bool exists(const std::string &path);  // anything at path (links followed)
void remove_tree(const std::string &path);

// The number of descriptors this process has open (to show that an operation
// leaks none).
int open_descriptors();

// Redirects the standard error stream (descriptor 2) into a temporary file
// while it lives; text() returns what was written so far.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text();

  private:
    int saved_ = -1;
    std::string path_;
};

// Result of a finished child process.
struct RunResult {
    int exit_code = -1;  // exit status, or -1 when killed
    int signal = 0;      // terminating signal, or 0
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs argv[0] (a path) with argv, feeding input on its standard input and
// collecting both output streams; kills it after timeout_s seconds.
RunResult run(const std::vector<std::string> &argv, const std::string &input = "",
              int timeout_s = 60);

}  // namespace testsupport

#endif
