// Numbered messages of the CCD engine: system log for 2000-6999, console always.
#include <netconfig.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ccdd_support.h"
#include "cdb.h"
#include "clustm.h"
#include "tli.h"

namespace {

std::atomic<int> ccdd_debug{0};
char msgbuf[MSGID_LEN];

// Keeps errno as the caller left it, whatever the reporting does.
class ErrnoKeeper {
  public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    int value() const { return saved_; }

  private:
    int saved_;
};

using MsgBuf = char[CCDD_MSG_LEN];

// The caller's text; vsnprintf cuts it at CCDD_MSG_LEN - 1 characters.
void __attribute__((format(printf, 2, 0))) format_text(MsgBuf &out, const char *fmt, va_list ap) {
    out[0] = '\0';
    if (fmt == nullptr || vsnprintf(out, sizeof out, fmt, ap) < 0)
        out[0] = '\0';
}

void report(int number, const char *text) {
    const char *id = ccdd_msgid(number);
    ccdd_log_error(number, id, text);
    show_error(log_prio(number), id, "%s", text);
}

}  // namespace

extern "C" char *ccdd_msgid(int number) {
    return make_msgid_num(msgbuf, CCDD_MSGID_PREFIX, number);
}

extern "C" void ccdd_log_error(int number, const char *id, const char *text) {
    if (number >= 2000 && number < 7000)
        log_error(log_prio(number), id, "%s", text ? text : "");
}

extern "C" void ccdd_debug_on(void) {
    ccdd_debug.store(1);
}

extern "C" void ccdd_err(int number, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    report(number, text);
}

extern "C" void ccdd_unix_err(int number, int errnum, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    snprintf(done, sizeof done, "%s: %s (UNIX errno %d)", text, strerror(errnum), errnum);
    report(number, done);
}

extern "C" void ccdd_cdb_err(int number, int cdb_code, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    const char *why = cdb_sperrno(cdb_code);
    snprintf(done, sizeof done, "%s: cdb error: %s", text, why ? why : "");
    report(number, done);
}

extern "C" void ccdd_tli_err(int number, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    // t_errno is only ever set by the transport layer, but a stray value
    // must not index past its table.
    int e = t_errno;
    const char *why = e >= 0 && e < t_nerr ? t_errlist[e] : t_strerror(e);
    snprintf(done, sizeof done, "%s: tli error: %s", text, why ? why : "");
    report(number, done);
}

extern "C" void ccdd_netdir_err(int number, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    const char *why = netdir_sperror();
    snprintf(done, sizeof done, "netdir error: %s: %s", text, why ? why : "");
    report(number, done);
}

extern "C" void ccdd_cm_err(int number, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    const char *why = cm_sperror();
    snprintf(done, sizeof done, "%s: cm error: %s", text, why ? why : "");
    report(number, done);
}

extern "C" void ccdd_nc_err(int number, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    const char *why = nc_sperror();
    snprintf(done, sizeof done, "netconf error: %s: %s", text, why ? why : "");
    report(number, done);
}

extern "C" void ccdd_svr_err(int number, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    snprintf(done, sizeof done, "%s: svr error: %d", text, keep.value());
    report(number, done);
}

extern "C" void ccdd_file_err(int number, const char *fmt, ...) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    snprintf(done, sizeof done, "%s: CCD file: %d", text, keep.value());
    report(number, done);
}

extern "C" void ccdd_debug_msg(const char *fmt, ...) {
    if (ccdd_debug.load() == 0)
        return;
    ErrnoKeeper keep;
    MsgBuf text;
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    show_error(0, ccdd_msgid(CCDD_MSG_DEBUG), "%s", text);
}
