// vrel: prints the whole-disk names of the netdisk devices that this node may
// serve, given the active cluster members.
//
// Usage: vrel N member... device...
//   N members are active; for each device (in order) whose masters include no
//   active member other than this node, the last component of this node's
//   path to it, with its last character changed to '2', and one blank. No
//   newline is written. Failures go to the system log; when the netdisk
//   handle cannot be opened, the reason is told on standard error as well.
//   "vrel --help" and "vrel --version", alone, answer on standard output.
// Exit status: 0; 1 when the netdisk handle cannot be opened; 2 usage error.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cl_stdfds.h"
#include "cl_string.h"
#include "cluster_version.h"
#include "errorlog.h"
#include "ndlib.h"

namespace {

// The active member count, set once from argument 1 before anything else.
int active_nodes = 0;

constexpr int kMsgMax = 255;
constexpr int kErrorPriority = 3;
constexpr int kUsage = 2;

constexpr char kUsageText[] = "usage: vrel N member... device...\n";

// The answers to "--help" and "--version" given alone; false when argv is
// neither, and the arguments are read as positions.
bool self_answer(int argc, char **argv) {
    if (argc != 2)
        return false;
    if (strcmp(argv[1], "--version") == 0) {
        printf("vrel %s\n", CLUSTER_ADMIN_VERSION);
        return true;
    }
    if (strcmp(argv[1], "--help") != 0)
        return false;
    fputs(kUsageText, stdout);
    fputs(
        "\nPrints, for each netdisk device whose masters include no active member\n"
        "other than this node, this node's whole-disk name for it and one blank.\n"
        "N is the number of active members, followed by their node names and the\n"
        "device names. Failures go to the system log (facility local0) as messages\n"
        "QUAMcluster.vrel.3000 (the netdisk handle cannot be opened) and\n"
        "QUAMcluster.vrel.3010 (a device cannot be read or printed).\n\n"
        "Exit status: 0; 1 the netdisk handle cannot be opened; 2 usage error.\n",
        stdout);
    return true;
}

int usage_error(const char *reason) {
    fprintf(stderr, "vrel: %s\n", reason);
    fputs(kUsageText, stderr);
    return kUsage;
}

// Argument 1 as atoi reads it (text that is not a number gives 0), but
// without overflow: false for a negative count.
bool member_count(const char *arg, int &n) {
    errno = 0;
    long v = strtol(arg, nullptr, 10);
    if (v < 0)
        return false;
    n = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return true;
}

// A bounded format into a buffer of its own: a longer text is cut.
__attribute__((format(printf, 3, 4))) void format_cut(char *dst, size_t size, const char *fmt,
                                                      ...) {
    va_list ap;
    va_start(ap, fmt);
    cl_vformat_bounded(dst, size, fmt, ap);
    va_end(ap);
}

}  // namespace

// The identifier "QUAMcluster.vrel." followed by the number, newly allocated;
// NULL when memory is exhausted.
char *vrel_msgid(const char *number) {
    char *id = static_cast<char *>(malloc(MSGID_LEN));
    if (id == nullptr)
        return nullptr;
    return make_msgid(id, VREL_MSGID_PREFIX, number);
}

// Logs "Subsystem: S, Internal Error: V, <detail>" under the message number.
__attribute__((format(printf, 4, 5))) void vrel_nd_error(const char *number, int subsys, int value,
                                                         const char *fmt, ...) {
    char *id = vrel_msgid(number);
    if (id == nullptr)
        return;
    char detail[kMsgMax + 1];
    va_list ap;
    va_start(ap, fmt);
    cl_vformat_bounded(detail, sizeof detail, fmt, ap);
    va_end(ap);
    char msg[kMsgMax + 1];
    format_cut(msg, sizeof msg, "Subsystem: %d, Internal Error: %d, %s", subsys, value, detail);
    log_error(kErrorPriority, id, "%s", msg);
    free(id);
}

// 1 when one of the first count node entries other than this node is an
// active member (arguments 2 .. active_nodes + 1). The position of this
// node's entry, when found, is stored in *index.
int any_other_member(int count, const char (*nodes)[ND_ENTRY_LEN], char **argv,
                     const char *node_name, int *index) {
    if (count > ND_MAX_ENTRIES)
        count = ND_MAX_ENTRIES;
    for (int i = 0; i < count; ++i) {
        if (strcmp(nodes[i], node_name) == 0) {
            *index = i;
            break;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (strcmp(nodes[i], node_name) == 0)
            continue;
        for (int m = 0; m < active_nodes; ++m)
            if (strcmp(nodes[i], argv[2 + m]) == 0)
                return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return 1;
    if (self_answer(argc, argv))
        return fflush(stdout) == 0 ? 0 : 1;
    if (argc < 2)
        return usage_error("no member count");
    if (!member_count(argv[1], active_nodes))
        return usage_error("the member count is negative");
    ndlib_handle h;
    if (ndlib_open(&h) != 0) {
        vrel_nd_error("3000", h.err_subsys, h.err_value, "ndlib_open");
        // Without a system log the reason would be lost.
        char why[512];
        ndlib_errtext(&h, why, sizeof why);
        fprintf(stderr, "vrel: cannot open the netdisk handle: %s\n", why);
        return 1;
    }
    // Devices begin after the N member names; none when that lies beyond the
    // last argument, so the member names read below always exist.
    static netdisk_info rec;
    for (long i = static_cast<long>(active_nodes) + 2; i < argc; ++i) {
        if (ndlib_devinfo(&h, &rec, argv[i]) != 0) {
            vrel_nd_error("3010", h.err_subsys, h.err_value, "ndlib_devinfo(dev=%s)", argv[i]);
            continue;
        }
        int index = -1;
        if (any_other_member(rec.masters, rec.nodes, argv, h.node_name, &index) == 1)
            continue;
        if (index < 0)  // this node is none of the masters
            continue;
        char *path = rec.dpaths[index];
        size_t len = strlen(path);
        if (len == 0) {
            // The row gives this node no path: it fails as a row that ends
            // early does.
            vrel_nd_error("3010", NDLIB_EBADROW, 0, "ndlib_devinfo(dev=%s)", argv[i]);
            continue;
        }
        path[len - 1] = '2';
        const char *slash = strrchr(path, '/');
        printf("%s ", slash != nullptr ? slash + 1 : path);
    }
    fflush(stdout);
    ndlib_close(&h);
    return 0;
}
