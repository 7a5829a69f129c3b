// ndadd: adds NETDISK rows to the local cluster's CCD through the netdisk
// library (ndlib_open, ndlib_parse, ndlib_add), for demonstrations and setup.
//
// Usage: ndadd [--root DIR] ROW...
//   ROW is a whole NETDISK row ("NETDISK:nd1:12:alpha,beta:...:gid").
//   --root DIR  take the system's fixed paths under DIR
// Exit status: 0 when every row was added; 1 when the handle cannot be opened
// or a row was refused (its pair is shown); 2 usage error.
#include <cstdio>
#include <cstring>

#include "cl_stdfds.h"
#include "cluster_paths.h"
#include "ndlib.h"

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return 1;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--root") == 0) {
        if (cl_set_root(argv[2]) != 0) {
            fprintf(stderr, "ndadd: root too long\n");
            return 2;
        }
        first = 3;
    }
    if (first >= argc || strncmp(argv[first], "--", 2) == 0) {
        fprintf(stderr, "usage: ndadd [--root DIR] ROW...\n");
        return 2;
    }
    ndlib_handle h;
    if (ndlib_open(&h) != 0) {
        fprintf(stderr, "ndadd: ndlib_open: sub-system %d, value %d\n", h.err_subsys, h.err_value);
        return 1;
    }
    int status = 0;
    static netdisk_info rec;
    for (int i = first; i < argc; ++i) {
        if (ndlib_parse(&h, &rec, argv[i]) != 0 || ndlib_add(&h, &rec) != 0) {
            fprintf(stderr, "ndadd: %s: sub-system %d, value %d\n", argv[i], h.err_subsys,
                    h.err_value);
            status = 1;
            continue;
        }
        printf("added %s\n", rec.dev_name);
    }
    ndlib_close(&h);
    return status;
}
