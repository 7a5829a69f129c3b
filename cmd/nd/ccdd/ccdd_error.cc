// Numbered messages of the CCD engine: system log for 2000-6999, console always.
#include <netconfig.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "ccdd_support.h"
#include "cdb.h"
#include "cl_message.h"
#include "clustm.h"
#include "tli.h"

namespace {

std::atomic<int> ccdd_debug{0};
constexpr char kPrefix[] = CCDD_MSGID_PREFIX;

// The finished text of a numbered message goes out as literal text.
void report(int number, const char *text) {
    const char *id = ccdd_msgid(number);
    ccdd_log_error(number, id, text);
    show_error(log_prio(number), id, "%s", text);
}

const char *or_empty(const char *why) {
    return why != nullptr ? why : "";
}

}  // namespace

// Each form formats the caller's text first, then reads its own reason and
// frames the finished text.

extern "C" char *ccdd_msgid(int number) {
    return cl::thread_msgid<kPrefix>(number);
}

extern "C" void ccdd_log_error(int number, const char *id, const char *text) {
    if (number >= 2000 && number < 7000)
        log_error(log_prio(number), id, "%s", text ? text : "");
}

extern "C" void ccdd_debug_on(void) {
    ccdd_debug.store(1);
}

extern "C" void ccdd_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.text());
}

extern "C" void ccdd_unix_err(int number, int errnum, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.frame("%s: %s (UNIX errno %d)", m.text(), strerror(errnum), errnum));
}

extern "C" void ccdd_cdb_err(int number, int cdb_code, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.frame("%s: cdb error: %s", m.text(), or_empty(cdb_sperrno(cdb_code))));
}

extern "C" void ccdd_tli_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    // t_errno is only ever set by the transport layer, but a stray value must
    // not index past its table.
    int e = t_errno;
    const char *why = e >= 0 && e < t_nerr ? t_errlist[e] : t_strerror(e);
    report(number, m.frame("%s: tli error: %s", m.text(), or_empty(why)));
}

extern "C" void ccdd_netdir_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.frame("netdir error: %s: %s", m.text(), or_empty(netdir_sperror())));
}

extern "C" void ccdd_cm_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.frame("%s: cm error: %s", m.text(), or_empty(cm_sperror())));
}

extern "C" void ccdd_nc_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.frame("netconf error: %s: %s", m.text(), or_empty(nc_sperror())));
}

extern "C" void ccdd_svr_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.frame("%s: svr error: %d", m.text(), m.saved_errno()));
}

extern "C" void ccdd_file_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    report(number, m.frame("%s: CCD file: %d", m.text(), m.saved_errno()));
}

extern "C" void ccdd_debug_msg(const char *fmt, ...) {
    if (ccdd_debug.load() == 0)
        return;
    CL_MESSAGE_TEXT(m, fmt);
    show_error(0, ccdd_msgid(CCDD_MSG_DEBUG), "%s", m.text());
}
