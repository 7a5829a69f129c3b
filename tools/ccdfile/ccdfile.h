// ccdfile: the command table, shared reporting and argument helpers.
#ifndef CCDFILE_H
#define CCDFILE_H

#include <stdint.h>

#include "cl_number.h"

// Exit statuses.
#define CCDFILE_OK 0
#define CCDFILE_FAIL 1
#define CCDFILE_USAGE 2

// One command word. run gets the arguments after the command word and returns
// the exit status; it calls ccdfile_usage for a usage error.
struct ccdfile_command {
    const char *name;
    const char *args;  // argument synopsis for the usage line
    const char *help;  // one line for --help
    int (*run)(const ccdfile_command *cmd, int argc, char **argv);
};

// The commands of each source file, ended by an entry with a null name.
extern const ccdfile_command ccdfile_read_commands[];
extern const ccdfile_command ccdfile_write_commands[];

// "ccdfile: FILE: TEXT (CODE)" on the standard error stream, TEXT being the
// result code's message, followed by ": " and the system's text for errnum
// when errnum is not 0 (the reason a file could not be used). Returns status.
// It is the one line of the failure: the engine's console lines written for
// it so far are not shown (those of numbers 2000-6999 are in the system log).
int ccdfile_report(const char *file, int code, int status, int errnum = 0);

// The errnum to report beside an engine result, read from errno right after
// the engine call: the system's reason when the result says a file could not
// be used (13), a rewrite failed (32) or a restore could not write the text
// (1), else 0 (the engine leaves errno 0 when no system call failed).
int ccdfile_reason(int code);

// "ccdfile: CMD: REASON" and the usage line of cmd on the standard error
// stream. Returns CCDFILE_USAGE.
int ccdfile_usage(const ccdfile_command *cmd, const char *reason);

// The update lock for file could not be taken (result code): one line that
// names what failed: the lock's folder when it is missing, the lock file with
// the engine's reason when it cannot be used, file when a live update holds
// the lock. Returns CCDFILE_FAIL.
int ccdfile_lock_failure(const char *file, int code);

// A decimal number of digits only (after a '-' when lo < 0) into *out; false
// when text is anything else or does not fit between lo and hi.
inline bool ccdfile_number(const char *text, long long lo, long long hi, long long *out) {
    return cl::decimal(text, lo, hi, *out, cl::Decimal::kWhole);
}

#endif
