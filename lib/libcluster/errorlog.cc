// Message log writer: the system log and console forms of a numbered message.
#include "errorlog.h"

#include <sys/utsname.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *kPrioNames[] = {"emerg",   "alert",  "crit", "error",
                                      "warning", "notice", "info", "debug"};

// Keeps errno as the caller left it, whatever happens in between.
class ErrnoKeeper {
  public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

  private:
    int saved_;
};

// Bounded copy of at most max characters of src into dst, always terminated.
void copy_bounded(char *dst, size_t dst_size, const char *src, size_t max) {
    size_t n = strnlen(src, max);
    if (n >= dst_size)
        n = dst_size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

extern "C" char *make_msgid(char buf[MSGID_LEN], const char *prefix, const char *number) {
    copy_bounded(buf, MSGID_LEN, prefix, MSGID_LEN - 1);
    size_t used = strlen(buf);
    copy_bounded(buf + used, MSGID_LEN - used, number, MSGID_LEN - 1 - used);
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
    copy_bounded(buf, len, u.nodename, 255);
    return 0;
}

extern "C" void log_syslog(int priority, const char *id, const char *fmt, va_list ap) {
    ErrnoKeeper keep;
    char ident[100];
    snprintf(ident, sizeof ident, "ID[%s]", id);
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
    ErrnoKeeper keep;
    char when[64] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr)
        strftime(when, sizeof when, "%b %d %H:%M:%S", &tm);
    char host[256];
    if (cl_sysinfo_hostname(host, sizeof host) != 0)
        copy_bounded(host, sizeof host, "(sysinfo_error)", 255);
    fprintf(stderr, "%s %s ID[%s]: (%s) ", when, host, id, log_prio_name(priority));
    vfprintf(stderr, fmt, ap);
    fputs("\n", stderr);
}

extern "C" void show_error(int priority, const char *id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console_syslog(priority, id, fmt, ap);
    va_end(ap);
}
