// Error numbers and texts of the local datagram transport and its
// name-to-address conversion.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tli.h"

// Turns the transport and netdir error numbers into text. Each thread has its own t_errno and
// tli_nderror, so a failure in one thread does not disturb the number another is about to report.
// The numbers index two separate tables, with a fixed text for those outside the table. The
// printing functions read the current number themselves, so call them before another call changes
// it.
__thread int t_errno = 0;
__thread int tli_nderror = ND_OK;

extern "C" {

// The position is the error number, so the unused slots must stay: dropping "error 7" would give
// TSYSERR (8) the text of TLOOK.
const char *const t_errlist[] = {
    "no error",                                  // 0
    "address is not valid for this transport",   // TBADADDR
    "options are not supported",                 // TBADOPT
    "no permission for this address",            // TACCES
    "not a transport endpoint",                  // TBADF
    "transport could not assign an address",     // TNOADDR
    "endpoint is not in a state for this call",  // TOUTSTATE
    "error 7",                                   // unused
    "system error",                              // TSYSERR
    "an event on the endpoint needs attention",  // TLOOK
    "datagram size is not valid",                // TBADDATA
    "receive area too small",                    // TBUFOVFLW
    "transport cannot accept data now",          // TFLOW
    "no datagram waiting",                       // TNODATA
    "error 14",                                  // unused
    "no unit-data error pending",                // TNOUDERR
    "flags are not valid",                       // TBADFLAG
    "error 17",                                  // unused
    "call not supported by this transport",      // TNOTSUPPORT
    "error 19",                                  // unused
    "error 20",                                  // unused
    "unknown transport device",                  // TBADNAME
    "error 22",                                  // unused
    "address already in use",                    // TADDRBUSY
};

// 24 entries, so TADDRBUSY (23) is the highest number with a text.
const int t_nerr = static_cast<int>(sizeof t_errlist / sizeof t_errlist[0]);

const char *t_strerror(int errnum) {
    if (errnum < 0 || errnum >= t_nerr)
        return "unknown transport error";
    return t_errlist[errnum];
}

void t_error(const char *msg) {
    // Taken first because fprintf may change errno; the TSYSERR text needs the caller's value,
    // which is also put back at the end.
    int saved = errno;
    const char *text = t_strerror(t_errno);
    if (t_errno == TSYSERR)
        fprintf(stderr, "%s: %s: %s\n", msg ? msg : "", text, strerror(saved));
    else
        fprintf(stderr, "%s: %s\n", msg ? msg : "", text);
    errno = saved;
}

}  // extern "C"

namespace {

// Indexed by the ND_ numbers, 0 to 6, so the order must match them.
const char *const nd_texts[] = {
    "no error",                               // ND_OK
    "bad transport description or name",      // ND_BADARG
    "name cannot form a transport address",   // ND_NOHOST
    "memory allocation failed",               // ND_NOMEM
    "transport not supported",                // ND_NOTRANS
    "system error on the address directory",  // ND_SYSTEM
    "unknown netdir request",                 // ND_NOCTRL
};

__thread char nd_buf[128];

}  // namespace

extern "C" char *netdir_sperror(void) {
    int n = tli_nderror;
    const char *text = "unknown netdir error";
    if (n >= 0 && n < static_cast<int>(sizeof nd_texts / sizeof nd_texts[0]))
        text = nd_texts[n];
    // The copy gives the caller writable storage instead of the constant table, valid until this
    // thread's next call.
    snprintf(nd_buf, sizeof nd_buf, "%s", text);
    return nd_buf;
}

// Goes through netdir_sperror, so it overwrites a text this thread obtained earlier.
extern "C" void netdir_perror(const char *msg) {
    fprintf(stderr, "%s: %s\n", msg ? msg : "", netdir_sperror());
}
