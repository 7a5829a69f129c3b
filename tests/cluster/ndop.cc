// ndop: one netdisk operation through the netdisk library, for the cluster
// tests: run on a node, it acts on every node that is up as that node sees
// the cluster.
//
// Usage: ndop hosts | state | add ROW | change ROW | dest ROW | verbose ROW
//           | delete NAME | enable MINOR | disable MINOR | resync | restore TEXT
// Prints "result=R pair=S,V" (the operation's result and the handle's pair),
// after it for hosts "up=I,J,..." (node numbers up), for dest "dest=I,J,..."
// and "dest_path=P", for verbose one "link.I=TEXT" per node with a link; state
// prints "state=S" (the membership state as the client converts it) before
// it, and fails with the pair 5 and the membership error number.
// Exit status: 0 when the operation succeeded, 1 when it failed, 2 usage
// error, 3 when the handle cannot be opened.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cl_stdfds.h"
#include "ndlib.h"

namespace {

int usage() {
    fprintf(
        stderr,
        "usage: ndop hosts | state | add ROW | change ROW | dest ROW | verbose ROW | delete NAME\n"
        "            | enable MINOR | disable MINOR | resync | restore TEXT\n");
    return 2;
}

bool minor_of(const char *text, int &out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 0x7fffffff)
        return false;
    out = static_cast<int>(v);
    return true;
}

void print_up(const ndlib_handle &h) {
    printf("up=");
    const char *sep = "";
    for (int i = 0; i < h.num_nodes && i < MAX_NODES; ++i) {
        if (h.hosts[i].up) {
            printf("%s%d", sep, i);
            sep = ",";
        }
    }
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return 1;
    if (argc < 2)
        return usage();
    const char *op = argv[1];
    const char *arg = argc > 2 ? argv[2] : nullptr;
    bool takes_arg =
        strcmp(op, "hosts") != 0 && strcmp(op, "state") != 0 && strcmp(op, "resync") != 0;
    if (argc != (takes_arg ? 3 : 2))
        return usage();

    static ndlib_handle h;
    if (ndlib_open(&h) != 0) {
        fprintf(stderr, "ndop: ndlib_open: sub-system %d, value %d\n", h.err_subsys, h.err_value);
        return 3;
    }
    static netdisk_info rec;
    bool row_op = strcmp(op, "add") == 0 || strcmp(op, "change") == 0 || strcmp(op, "dest") == 0 ||
                  strcmp(op, "verbose") == 0;
    int minor = 0;
    int rc;
    if (row_op && ndlib_parse(&h, &rec, arg) != 0) {
        rc = -1;
    } else if (strcmp(op, "hosts") == 0) {
        rc = ndlib_hosts(&h);
    } else if (strcmp(op, "state") == 0) {
        cm_state st = {};
        rc = cm_getstate(h.cm_h, &st);
        if (rc == 0) {
            printf("state=%d\n", st.state);
            cm_freestate(&st);
        } else {
            h.err_subsys = NDLIB_ECMSTATE;
            h.err_value = *__cm_errno();
        }
    } else if (strcmp(op, "add") == 0) {
        rc = ndlib_add(&h, &rec);
    } else if (strcmp(op, "change") == 0) {
        rc = ndlib_change(&h, &rec);
    } else if (strcmp(op, "dest") == 0) {
        rc = ndlib_dest(&h, &rec);
    } else if (strcmp(op, "verbose") == 0) {
        rc = ndlib_verbose(&h, &rec);
    } else if (strcmp(op, "delete") == 0) {
        rc = ndlib_delete(&h, arg);
    } else if (strcmp(op, "enable") == 0 || strcmp(op, "disable") == 0) {
        if (!minor_of(arg, minor)) {
            ndlib_close(&h);
            return usage();
        }
        rc = op[0] == 'e' ? ndlib_enable(&h, minor) : ndlib_disable(&h, minor);
    } else if (strcmp(op, "resync") == 0) {
        rc = ndlib_resync(&h);
    } else if (strcmp(op, "restore") == 0) {
        rc = ndlib_restore(&h, arg);
    } else {
        ndlib_close(&h);
        return usage();
    }
    printf("result=%d pair=%d,%d\n", rc, h.err_subsys, h.err_value);
    if (strcmp(op, "hosts") == 0 && rc == 0)
        print_up(h);
    if (strcmp(op, "dest") == 0 && rc == 0) {
        printf("dest=");
        for (int i = 0; i < ND_MAX_ENTRIES && rec.dest[i] >= 0; ++i)
            printf("%s%d", i == 0 ? "" : ",", rec.dest[i]);
        printf("\ndest_path=%s\n", rec.dest_path);
    }
    if (strcmp(op, "verbose") == 0) {
        for (int i = 0; i < MAX_NODES; ++i)
            if (rec.links[i][0] != '\0')
                printf("link.%d=%s\n", i, rec.links[i]);
    }
    ndlib_close(&h);
    return rc == 0 ? 0 : 1;
}
