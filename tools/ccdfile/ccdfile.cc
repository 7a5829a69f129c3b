// ccdfile: inspects and repairs a CCD file with the engine alone, when no CCD
// daemon runs. Options before the command word, then the command's arguments.
#include "ccdfile.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ccdd_lock.h"
#include "ccdlib.h"
#include "cl_message.h"
#include "cl_stdfds.h"
#include "cluster_paths.h"
#include "cluster_version.h"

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
    fprintf(out, "       ccdfile --help | --version\n");
}

int main_usage_error(const char *reason, const char *arg) {
    fprintf(stderr, "ccdfile: %s%.1000s\n", reason, arg);
    print_usage(stderr);
    return CCDFILE_USAGE;
}

// The engine's console lines not yet told: each failure is told once, in
// ccdfile's own line, and what is left is shown as it came when the command
// ends.
std::vector<std::string> g_engine_lines;

// Beyond the first lines kept, the others are shown as they come: none is
// lost.
void keep_engine_line(const char *line) {
    if (g_engine_lines.size() < 64)
        g_engine_lines.emplace_back(line);
    else
        fprintf(stderr, "%s\n", line);
}

// The text of the first engine line kept (after its "ID[...]: (priority) "
// head), or "".
std::string first_engine_text() {
    if (g_engine_lines.empty())
        return std::string();
    const std::string &l = g_engine_lines.front();
    size_t head = l.find("]: (");
    size_t end = head == std::string::npos ? head : l.find(") ", head);
    return end == std::string::npos ? l : l.substr(end + 2);
}

void show_engine_lines() {
    for (const std::string &l : g_engine_lines)
        fprintf(stderr, "%s\n", l.c_str());
    g_engine_lines.clear();
}

void print_help() {
    print_usage(stdout);
    printf("\nInspects and repairs a CCD file without a CCD daemon.\n\nOptions:\n");
    printf("  --root DIR  take the system's fixed paths (the update lock) under DIR\n");
    printf("  --help      show this text\n");
    printf("  --version   show the version\n\nCommands:\n");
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
    fflush(stdout);
    g_engine_lines.clear();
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

int ccdfile_usage(const ccdfile_command *cmd, const char *reason) {
    fprintf(stderr, "ccdfile: %s: %s\n", cmd->name, reason);
    fprintf(stderr, "usage: ccdfile [--root DIR] %s %s\n", cmd->name, cmd->args);
    return CCDFILE_USAGE;
}

int ccdfile_lock_failure(const char *file, int code) {
    int why = errno;
    char lock[CL_PATH_MAX] = "";
    ccdd_lock_path(lock, sizeof lock);
    std::string dir(lock);
    dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    struct stat st;
    if (code == CCD_R_NOACCESS && !dir.empty() && lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        g_engine_lines.clear();
        fflush(stdout);
        fprintf(stderr, "ccdfile: %s: the update lock's folder is missing (%s)\n", dir.c_str(),
                strerror(ENOENT));
        return CCDFILE_FAIL;
    }
    if (code != CCD_R_NOACCESS)
        return ccdfile_report(file, code, CCDFILE_FAIL);
    std::string engine = first_engine_text();
    if (engine.empty())
        return ccdfile_report(lock, code, CCDFILE_FAIL, why);
    g_engine_lines.clear();
    fflush(stdout);
    fprintf(stderr, "ccdfile: %s: %s\n", lock, engine.c_str());
    return CCDFILE_FAIL;
}

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return CCDFILE_FAIL;
    static const struct option kOptions[] = {
        {"root", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'r':
                if (cl_set_root(optarg) != 0)
                    return main_usage_error("--root: path too long", "");
                break;
            case 'h':
                print_help();
                return CCDFILE_OK;
            case 'V':
                printf("ccdfile %s\n", CLUSTER_ADMIN_VERSION);
                return CCDFILE_OK;
            case ':':
                return main_usage_error("option needs an argument: ", argv[optind - 1]);
            default:
                if (optopt != 0) {
                    char opt[3] = {'-', static_cast<char>(optopt), '\0'};
                    return main_usage_error("unknown option ", opt);
                }
                return main_usage_error("unknown option ", argv[optind - 1]);
        }
    }
    if (optind >= argc)
        return main_usage_error("no command given", "");
    const ccdfile_command *cmd = find_command(argv[optind]);
    if (cmd == nullptr)
        return main_usage_error("unknown command ", argv[optind]);
    cl::set_console_sink(keep_engine_line);
    int status = cmd->run(cmd, argc - optind - 1, argv + optind + 1);
    fflush(stdout);
    show_engine_lines();
    return status;
}
