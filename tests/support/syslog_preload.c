/* Loaded into a program run by a test (LD_PRELOAD), so that its system-log
 * calls are recorded in the file named by SYSLOG_CAPTURE_FILE instead of
 * reaching the machine's log: one line per message,
 * "<ident hex> <facility> <priority> <text hex>", written at once. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static char cap_ident[256];
static int cap_facility = -1;

static void hex(char *out, const char *s) {
    static const char d[] = "0123456789abcdef";
    for (; *s != '\0'; ++s) {
        *out++ = d[(unsigned char)*s >> 4];
        *out++ = d[(unsigned char)*s & 15];
    }
    *out = '\0';
}

static void record(int priority, const char *fmt, va_list ap) {
    const char *path = getenv("SYSLOG_CAPTURE_FILE");
    if (path == NULL)
        return;
    char text[2048];
    vsnprintf(text, sizeof text, fmt, ap);
    static char line[2 * sizeof cap_ident + 2 * sizeof text + 64];
    char ih[2 * sizeof cap_ident + 1], th[2 * sizeof text + 1];
    hex(ih, cap_ident);
    hex(th, text);
    int n = snprintf(line, sizeof line, "%s %d %d %s\n", ih[0] ? ih : "-", cap_facility, priority,
                     th[0] ? th : "-");
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) < 0) {
        }
        close(fd);
    }
}

void openlog(const char *ident, int option, int facility) {
    (void)option;
    snprintf(cap_ident, sizeof cap_ident, "%s", ident != NULL ? ident : "");
    cap_facility = facility;
}

void closelog(void) {
    cap_ident[0] = '\0';
    cap_facility = -1;
}

void vsyslog(int priority, const char *fmt, va_list ap) {
    record(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap) {
    (void)flag;
    record(priority, fmt, ap);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...) {
    (void)flag;
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}
