// ccdfile: inspects and repairs a CCD file with the engine alone, when no CCD
// daemon runs. Options before the command word, then the command's arguments.
#include "ccdfile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "ccdlib.h"
#include "cl_stdfds.h"
#include "cluster_paths.h"

namespace {

// Picks a command by name from two tables and hands it the rest of the command line; the status
// that command returns becomes the program's exit status. Options before the command word are
// handled here, so a root given there is set before the command runs. The other functions are
// helpers that the commands call to report an engine result, print their usage line or parse a
// number.
const ccdfile_command *const kTables[] = {
    ccdfile_read_commands,
    ccdfile_write_commands,
};

// The whole word must match. The read table is searched first, so it would win if both tables held
// the same name.
const ccdfile_command *find_command(const char *name) {
    for (const ccdfile_command *table : kTables) {
        for (const ccdfile_command *c = table; c->name != nullptr; c++) {
            if (strcmp(c->name, name) == 0) {
                return c;
            }
        }
    }
    return nullptr;
}

void print_usage(FILE *out) {
    fprintf(out, "usage: ccdfile [--root DIR] COMMAND ARGS...\n");
    fprintf(out, "       ccdfile --help\n");
}

void print_help() {
    print_usage(stdout);
    printf("\nInspects and repairs a CCD file without a CCD daemon.\n\nOptions:\n");
    printf("  --root DIR  take the system's fixed paths (the update lock) under DIR\n");
    printf("  --help      show this text\n\nCommands:\n");
    for (const ccdfile_command *table : kTables) {
        for (const ccdfile_command *c = table; c->name != nullptr; c++) {
            printf("  %s %s\n      %s\n", c->name, c->args, c->help);
        }
    }
    printf(
        "\nExit status: 0 success; 1 failure (query: no row matched); 2 usage error\n"
        "(query: any other failure).\n");
}

}  // namespace

int ccdfile_report(const char *file, int code, int status, int errnum) {
    char text[256];
    unsigned int len = sizeof text - 1;
    if (ccd_perror(code, text, &len) != 0) {
        snprintf(text, sizeof text, "unknown result code");
    }
    // Pushes out buffered results first, so they come before the error when both streams go to one
    // place.
    fflush(stdout);
    if (errnum != 0)
        fprintf(stderr, "ccdfile: %s: %s (%d): %s\n", file, text, code, strerror(errnum));
    else
        fprintf(stderr, "ccdfile: %s: %s (%d)\n", file, text, code);
    return status;
}

int ccdfile_reason(int code) {
    // For other codes errno may be left from an unrelated call, so it is not passed on.
    return code == CCD_R_NOACCESS || code == CCD_R_UPDATE || code == CCD_R_FAILED ? errno : 0;
}

int ccdfile_usage(const ccdfile_command *cmd) {
    fprintf(stderr, "usage: ccdfile [--root DIR] %s %s\n", cmd->name, cmd->args);
    return CCDFILE_USAGE;
}

// With lo at 0 or above a minus sign is not skipped and fails the digit test, so even "-0" is
// refused. *out is written only on success.
bool ccdfile_number(const char *text, long long lo, long long hi, long long *out) {
    bool neg = text[0] == '-' && lo < 0;
    const char *p = neg ? text + 1 : text;
    if (*p == '\0') {
        return false;
    }
    unsigned long long mag = 0;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        unsigned d = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed: after
        // 1844674407370955161 a 5 still fits, a 6 does not.
        if (mag > (~0ULL - d) / 10) {
            return false;
        }
        mag = mag * 10 + d;
    }
    long long v;
    if (neg) {
        // Negating lo directly would overflow for the lowest long long; with lo -5 this gives 4 +
        // 1 = 5.
        if (mag > static_cast<unsigned long long>(-(lo + 1)) + 1) {
            return false;
        }
        v = mag == 0 ? 0 : -static_cast<long long>(mag - 1) - 1;
    } else {
        if (mag > static_cast<unsigned long long>(hi)) {
            return false;
        }
        v = static_cast<long long>(mag);
    }
    if (v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return CCDFILE_FAIL;
    int i = 1;
    // Stops at the first word without "--", so later options reach the command untouched. A final
    // --root without a directory is reported as unknown.
    while (i < argc && argv[i][0] == '-' && argv[i][1] == '-') {
        if (strcmp(argv[i], "--help") == 0) {
            print_help();
            return CCDFILE_OK;
        }
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (cl_set_root(argv[i + 1]) != 0) {
                fprintf(stderr, "ccdfile: --root: path too long\n");
                return CCDFILE_USAGE;
            }
            i += 2;
            continue;
        }
        fprintf(stderr, "ccdfile: unknown option %s\n", argv[i]);
        print_usage(stderr);
        return CCDFILE_USAGE;
    }
    if (i >= argc) {
        print_usage(stderr);
        return CCDFILE_USAGE;
    }
    const ccdfile_command *cmd = find_command(argv[i]);
    if (cmd == nullptr) {
        fprintf(stderr, "ccdfile: unknown command %s\n", argv[i]);
        print_usage(stderr);
        return CCDFILE_USAGE;
    }
    // For "ccdfile --root R verify F", i is 3, so verify gets argc 1 and argv[0] is F.
    return cmd->run(cmd, argc - i - 1, argv + i + 1);
}
