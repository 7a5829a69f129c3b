// Numbered messages of the CCD engine: system log for 2000-6999, console always.
#include <netconfig.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ccdd_support.h"
#include "cdb.h"
#include "cl_string.h"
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

void report(int number, const char *text) {
    const char *id = ccdd_msgid(number);
    ccdd_log_error(number, id, text);
    show_error(log_prio(number), id, "%s", text);
}

// Every numbered form: the caller's text is formatted (cut at CCDD_MSG_LEN - 1
// characters) before frame reads any reason of its own; frame builds the
// reported text from it with snprintf (cut the same way) and returns what
// snprintf returned. errno is kept as the caller left it, and frame gets it.
template <typename Frame>
__attribute__((format(printf, 2, 0))) void report_form(int number, const char *fmt, va_list ap,
                                                       Frame frame) {
    ErrnoKeeper keep;
    MsgBuf text, done;
    cl_vformat_bounded(text, sizeof text, fmt, ap);
    if (frame(done, text, keep.value()) < 0)
        done[0] = '\0';
    report(number, done);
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
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [](MsgBuf &done, const char *text, int) {
        return snprintf(done, sizeof done, "%s", text);
    });
    va_end(ap);
}

extern "C" void ccdd_unix_err(int number, int errnum, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [errnum](MsgBuf &done, const char *text, int) {
        return snprintf(done, sizeof done, "%s: %s (UNIX errno %d)", text, strerror(errnum),
                        errnum);
    });
    va_end(ap);
}

extern "C" void ccdd_cdb_err(int number, int cdb_code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [cdb_code](MsgBuf &done, const char *text, int) {
        const char *why = cdb_sperrno(cdb_code);
        return snprintf(done, sizeof done, "%s: cdb error: %s", text, why ? why : "");
    });
    va_end(ap);
}

extern "C" void ccdd_tli_err(int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [](MsgBuf &done, const char *text, int) {
        // t_errno is only ever set by the transport layer, but a stray value
        // must not index past its table.
        int e = t_errno;
        const char *why = e >= 0 && e < t_nerr ? t_errlist[e] : t_strerror(e);
        return snprintf(done, sizeof done, "%s: tli error: %s", text, why ? why : "");
    });
    va_end(ap);
}

extern "C" void ccdd_netdir_err(int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [](MsgBuf &done, const char *text, int) {
        const char *why = netdir_sperror();
        return snprintf(done, sizeof done, "netdir error: %s: %s", text, why ? why : "");
    });
    va_end(ap);
}

extern "C" void ccdd_cm_err(int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [](MsgBuf &done, const char *text, int) {
        const char *why = cm_sperror();
        return snprintf(done, sizeof done, "%s: cm error: %s", text, why ? why : "");
    });
    va_end(ap);
}

extern "C" void ccdd_nc_err(int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [](MsgBuf &done, const char *text, int) {
        const char *why = nc_sperror();
        return snprintf(done, sizeof done, "netconf error: %s: %s", text, why ? why : "");
    });
    va_end(ap);
}

extern "C" void ccdd_svr_err(int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [](MsgBuf &done, const char *text, int err) {
        return snprintf(done, sizeof done, "%s: svr error: %d", text, err);
    });
    va_end(ap);
}

extern "C" void ccdd_file_err(int number, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_form(number, fmt, ap, [](MsgBuf &done, const char *text, int err) {
        return snprintf(done, sizeof done, "%s: CCD file: %d", text, err);
    });
    va_end(ap);
}

extern "C" void ccdd_debug_msg(const char *fmt, ...) {
    if (ccdd_debug.load() == 0)
        return;
    ErrnoKeeper keep;
    MsgBuf text;
    va_list ap;
    va_start(ap, fmt);
    cl_vformat_bounded(text, sizeof text, fmt, ap);
    va_end(ap);
    show_error(0, ccdd_msgid(CCDD_MSG_DEBUG), "%s", text);
}
