// Message log writer: the system log and console forms of a numbered message.
#include "errorlog.h"

#include <sys/utsname.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cl_message.h"
#include "cl_string.h"

namespace {

// Derives identifiers and priorities from message numbers and writes messages to the system log or
// standard error. The writers take a finished identifier and priority, so callers derive both
// first. The variadic writers only pack their arguments for the va_list ones, which do the output
// and preserve errno. This table is indexed by priority, 0 to 7.
constexpr const char *kPrioNames[] = {"emerg",   "alert",  "crit", "error",
                                      "warning", "notice", "info", "debug"};

cl::ConsoleSink g_console_sink = nullptr;

}  // namespace

extern "C" char *make_msgid(char buf[MSGID_LEN], const char *prefix, const char *number) {
    size_t used = cl_copy_bounded(buf, MSGID_LEN, prefix);
    // At most 63 characters were copied, so at least one byte remains for the terminator. A
    // 23-character prefix leaves 41 bytes, room for 40 characters of number.
    cl_copy_bounded(buf + used, MSGID_LEN - used, number);
    return buf;
}

extern "C" char *make_msgid_num(char buf[MSGID_LEN], const char *prefix, int number) {
    char num[16];
    snprintf(num, sizeof num, "%d", number);
    return make_msgid(buf, prefix, num);
}

extern "C" int log_prio(int number) {
    if (number >= 1000 && number <= 1999)
        return LOG_INFO;
    if (number >= 2000 && number <= 2999)
        return LOG_NOTICE;
    if (number >= 3000 && number <= 3999)
        return LOG_WARNING;
    return LOG_ERR;
}

extern "C" const char *log_prio_name(int priority) {
    if (priority < 0 || priority > 7)
        return "unknown error";
    return kPrioNames[priority];
}

extern "C" int cl_sysinfo_hostname(char *buf, size_t len) {
    struct utsname u;
    if (len == 0 || uname(&u) != 0)
        return -1;
    cl_copy_bounded(buf, len, u.nodename);
    return 0;
}

extern "C" void log_syslog(int priority, const char *id, const char *fmt, va_list ap) {
    cl::ErrnoKeeper keep;
    char ident[100];
    snprintf(ident, sizeof ident, "ID[%s]", id);
    // The C library may keep the pointer to ident instead of copying the text, so closelog has to
    // run before this local buffer goes away.
    openlog(ident, 0, LOG_LOCAL0);
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    syslog(priority, "%s", text);
    closelog();
}

extern "C" void log_error(int priority, const char *id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_syslog(priority, id, fmt, ap);
    va_end(ap);
}

extern "C" void console_syslog(int priority, const char *id, const char *fmt, va_list ap) {
    cl::ErrnoKeeper keep;
    char when[64] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr)
        strftime(when, sizeof when, "%b %d %H:%M:%S", &tm);
    char host[256];
    if (cl_sysinfo_hostname(host, sizeof host) != 0)
        cl_copy_bounded(host, sizeof host, "(sysinfo_error)");
    if (g_console_sink != nullptr) {
        char head[512], text[1024], line[sizeof head + sizeof text];
        snprintf(head, sizeof head, "%s %s ID[%s]: (%s) ", when, host, id, log_prio_name(priority));
        vsnprintf(text, sizeof text, fmt, ap);
        snprintf(line, sizeof line, "%s%s", head, text);
        errno = keep.saved();
        g_console_sink(line);
        return;
    }
    fprintf(stderr, "%s %s ID[%s]: (%s) ", when, host, id, log_prio_name(priority));
    vfprintf(stderr, fmt, ap);
    fputs("\n", stderr);
}

void cl::set_console_sink(ConsoleSink sink) {
    g_console_sink = sink;
}

extern "C" void show_error(int priority, const char *id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console_syslog(priority, id, fmt, ap);
    va_end(ap);
}
