// Fuzz targets: system-log entry points that drop every message (with
// _FORTIFY_SOURCE syslog compiles to __syslog_chk, so both spellings are
// defined), and the argument that silences the target's standard error.
#undef _FORTIFY_SOURCE
#include "quiet_log.h"

#include <stdarg.h>
#include <syslog.h>

#include <vector>

extern "C" {

void openlog(const char *, int, int) {}
void closelog(void) {}
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}

void fuzz_quiet_stderr(int *argc, char ***argv) {
    static std::vector<char *> args;
    static char quiet[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.push_back(quiet);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

}  // extern "C"
