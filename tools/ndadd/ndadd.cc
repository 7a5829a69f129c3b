// ndadd: adds NETDISK rows to the local cluster's CCD through the netdisk
// library (ndlib_open, ndlib_parse, ndlib_add), for demonstrations and setup.
//
// Usage: ndadd [--root DIR] ROW...
//   ROW is a whole NETDISK row ("NETDISK:nd1:12:alpha,beta:...:gid").
//   --root DIR  take the system's fixed paths under DIR
// Exit status: 0 when every row was added; 1 when the handle cannot be opened
// or a row was refused (the reason is told); 2 usage error.
#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "cl_stdfds.h"
#include "cluster_paths.h"
#include "cluster_version.h"
#include "ndlib.h"

namespace {

constexpr int kUsage = 2;

void usage(FILE *out) {
    fputs("usage: ndadd [--root DIR] ROW...\n       ndadd --help | --version\n", out);
}

void help() {
    usage(stdout);
    fputs(
        "\nAdds NETDISK rows to the local cluster's CCD through the netdisk library.\n"
        "ROW is a whole row: NETDISK and its 13 columns, separated by ':'\n"
        "(" NETDISK_COLS
        ").\n\n"
        "Options:\n"
        "  --root DIR  take the system's fixed paths under DIR\n"
        "  --help      show this text\n"
        "  --version   show the version\n\n"
        "Exit status: 0 every row added; 1 the handle cannot be opened or a row was\n"
        "refused; 2 usage error.\n",
        stdout);
}

int usage_error(const char *reason) {
    fprintf(stderr, "ndadd: %s\n", reason);
    usage(stderr);
    return kUsage;
}

// The handle's last failure in words; what names the step or the row (cut:
// a row may be long).
void report(const ndlib_handle &h, const char *what) {
    char text[512];
    ndlib_errtext(&h, text, sizeof text);
    fflush(stdout);
    fprintf(stderr, "ndadd: %.100s: %s\n", what, text);
}

// A NETDISK row of the format's 13 columns: the key and the column count,
// which ndlib_parse does not look at (it skips the key and stops after gid).
bool netdisk_row(const char *row) {
    const char *colon = strchr(row, ':');
    if (colon == nullptr || static_cast<size_t>(colon - row) != strlen(NETDISK_KEY) ||
        strncmp(row, NETDISK_KEY, strlen(NETDISK_KEY)) != 0) {
        fprintf(stderr, "ndadd: %.100s: not a NETDISK row (its key must be " NETDISK_KEY ")\n",
                row);
        return false;
    }
    int columns = 1;
    for (const char *p = colon + 1; *p != '\0'; ++p)
        columns += *p == ':';
    if (columns > 13) {
        fprintf(stderr, "ndadd: %.100s: %d columns, the NETDISK format has 13\n", row, columns);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return 1;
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
                    return usage_error("--root: path too long");
                break;
            case 'h':
                help();
                return 0;
            case 'V':
                printf("ndadd %s\n", CLUSTER_ADMIN_VERSION);
                return 0;
            case ':': {
                char reason[64];
                snprintf(reason, sizeof reason, "%s needs an argument", argv[optind - 1]);
                return usage_error(reason);
            }
            default: {
                char reason[CL_PATH_MAX];
                if (optopt != 0)
                    snprintf(reason, sizeof reason, "unknown option -%c", optopt);
                else
                    snprintf(reason, sizeof reason, "unknown option %.1000s", argv[optind - 1]);
                return usage_error(reason);
            }
        }
    }
    if (optind >= argc)
        return usage_error("no row given");
    ndlib_handle h;
    if (ndlib_open(&h) != 0) {
        report(h, "cannot open the netdisk handle");
        return 1;
    }
    int status = 0;
    static netdisk_info rec;
    for (int i = optind; i < argc; ++i) {
        if (!netdisk_row(argv[i])) {
            status = 1;
            continue;
        }
        if (ndlib_parse(&h, &rec, argv[i]) != 0 || ndlib_add(&h, &rec) != 0) {
            report(h, argv[i]);
            status = 1;
            continue;
        }
        printf("added %s\n", rec.dev_name);
    }
    ndlib_close(&h);
    return status;
}
