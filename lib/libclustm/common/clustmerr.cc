// The membership error number, one per thread, and its texts.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "clustm.h"

int cm_errno = CM_ENOERR;

extern "C" {

const char *const cm_errstr[] = {
    "no error",               // CM_ENOERR
    "invalid cluster name",   // CM_EBADCLUSTER
    "invalid nodeid",         // CM_EBADNODE
    "invalid parameter",      // CM_EINVAL
    "permission denied",      // CM_EPERM
    "rpc request timed out",  // CM_ETIMEDOUT
    "out of memory",          // CM_ENOMEM
    "bad protocol version",   // CM_EVERSION
    "communication error",    // CM_ECOMM
};

const int cm_nerr = static_cast<int>(sizeof cm_errstr / sizeof cm_errstr[0]);

}  // extern "C"

namespace {

pthread_mutex_t g_key_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_key_made = false;
pthread_key_t g_key;

// On Linux the main thread is the one whose thread id is the process id.
bool main_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

}  // namespace

extern "C" int *__cm_errno(void) {
    if (main_thread())
        return &cm_errno;
    pthread_mutex_lock(&g_key_lock);
    if (!g_key_made)
        g_key_made = pthread_key_create(&g_key, free) == 0;
    bool made = g_key_made;
    pthread_mutex_unlock(&g_key_lock);
    if (!made)
        return &cm_errno;
    int *cell = static_cast<int *>(pthread_getspecific(g_key));
    if (cell == nullptr) {
        cell = static_cast<int *>(calloc(1, sizeof *cell));
        if (cell == nullptr)
            return &cm_errno;
        if (pthread_setspecific(g_key, cell) != 0) {
            free(cell);
            return &cm_errno;
        }
    }
    return cell;
}

extern "C" const char *cm_sperror(void) {
    int n = *__cm_errno();
    if (n < 0 || n >= cm_nerr)
        return "unknown error";
    return cm_errstr[n];
}

extern "C" void cm_perror(const char *prefix) {
    fprintf(stderr, "%s: %s\n", prefix != nullptr ? prefix : "", cm_sperror());
}
