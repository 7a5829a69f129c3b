// The process-wide root prefix and the composition of fixed paths under it.
#include "cluster_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Composes paths by putting one process-wide root before them. The root is read and replaced
// without a lock. Both composers report failure through finish, which empties the buffer so that
// no cut path is left to be used.
char g_root[CL_PATH_MAX] = CLUSTER_ROOT_PREFIX;

int finish(char *buf, size_t size, int n) {
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            buf[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" const char *cl_root(void) {
    return g_root;
}

extern "C" int cl_set_root(const char *root) {
    if (root == nullptr)
        root = CLUSTER_ROOT_PREFIX;
    size_t n = strlen(root);
    // The terminator needs a byte too: 1023 characters fit, 1024 do not.
    if (n >= sizeof g_root)
        return -1;
    memcpy(g_root, root, n + 1);
    return 0;
}

extern "C" int cl_path(char *buf, size_t size, const char *path) {
    return finish(buf, size, snprintf(buf, size, "%s%s", g_root, path));
}

extern "C" int cl_path_fmt(char *buf, size_t size, const char *path_fmt, const char *arg) {
    if (size == 0)
        return finish(buf, size, -1);
    int r = snprintf(buf, size, "%s", g_root);
    if (finish(buf, size, r) != 0)
        return -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The root went in through "%s" above, so a percent sign in it stays literal.
    int n = snprintf(buf + r, size - r, path_fmt, arg);
#pragma GCC diagnostic pop
    // Passing -1 clears the whole buffer, including the root already written.
    if (n < 0 || static_cast<size_t>(n) >= size - r)
        return finish(buf, size, -1);
    return 0;
}
