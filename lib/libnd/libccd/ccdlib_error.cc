// CCD result code texts, and the client library's console messages.
#include "ccdlib_error.h"

#include <netconfig.h>
#include <rpc/rpc.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cl_message.h"
#include "clustm.h"
#include "errorlog.h"
#include "tli.h"

namespace {

// The code is stored beside its text only so that the compiler can check the table's order;
// lookups go by index.
struct ccd_errmsg {
    int code;
    const char *msg;
};

// The position of a row is its code, so a new code goes at the end and CCD_NCODES grows with it. A
// row inserted in the middle would shift the texts after it, which the assertions below turn into
// a build error.
constexpr ccd_errmsg err_msg[] = {
    {0, "succeed"},
    {1, "failed"},
    {2, "string argument too long"},
    {3, "non-ASCII or null string argument"},
    {4, "CCD verify/update/reconfig in progress"},
    {5, "column specified does not exist"},
    {6, "not match format of a major key"},
    {7, "column already exists"},
    {8, "format was not defined"},
    {9, "integrity check failed"},
    {10, "the specified file does not exist"},
    {11, "the error code is undefined"},
    {12, "buffer is too small"},
    {13, "cannot access file"},
    {14, "RPC transition timed out"},
    {15, "no data to read/write"},
    {16, "no nodes up during last reconfig"},
    {17, "no CCD file was found"},
    {18, "end of CCD file reached "},
    {19, "malloc error"},
    {20, "syntax error in CCD"},
    {21, "daemon is not the CCD master"},
    {22, "freeze operation errors"},
    {23, "already a freeze in progress"},
    {24, "error saving CCD shadow copy"},
    {25, "error restoring CCD"},
    {26, "error in consistency record"},
    {27, "error during CCD copy in buffer"},
    {28, "error during TCP/IP communication"},
    {29, "error producing next gennum"},
    {30, "unknown CCDLIB library call"},
    {31, "CCD is invalid"},
    {32, "error during CCD update"},
    {33, "format already exist"},
    {34, "duplicate RPC Call in progress"},
    {35, "RPC call error"},
    {36, "error in freeze cmd"},
    {37, "error freeze args"},
    {38, "bad argument"},
    {39, "key is not a format"},
    {40, "row already exist"},
    {41, "entry exist for this format"},
    {42, "CCD date integrity error"},
    {43, "CCD length integrity error"},
    {44, "CCD gennum integrity error"},
    {45, "CCD membership integrity error"},
    {46, "CCD checksum integrity error"},
    {47, "error setegid"},
    {48, "CCD restore consistency error"},
    {49, "node has a valid CCD"},
    {50, "node has an invalid CCD"},
    {51, "error forwarding daemon message"},
    {52, "error update CCD reconfiguration"},
    {53, "invalid cluster name"},
    {54, "invalid operation with CCD state"},
    {55, "VKA shared directory not found"},
    {56, "server connection to myself"},
    {57, "too many delayed on-close sockets"},
    {58, "delayed socket not found"},
    {59, "delayed close of the socket fd"},
    {60, "transition was interrupted"},
    {61, "CCD query no matching rows found"},
    {62, "file I/O error"},
    {63, "shared CCD sync file not found"},
    {64, "lack of majority quorum"},
    {65, "CCD purify found errors"},
    {66, "error in purifying CCD"},
    {67, "error in a Unix system call"},
    {68, "error executing the freeze cmd"},
    {69, "listening binding thread blocked"},
    {70, "update/reconfiguration on slave"},
    {71, "error binding port"},
    {72, "error opening restore file"},
    {73, "fatal error abort daemon"},
    {74, "environ variable not set"},
    {75, "invalid wildcard query separator"},
    {76, "query returned incorrect file size"},
    {77, "# search entries doesn't match col count"},
    {78, "bad hostname for RPC client"},
    {79, "inconsistent init CCD"},
    {80, "out-of-sync gennum during restore"},
    {81, "error getting membership"},
    {82, "waiting on connect threads"},
    {83, "request a new reconfiguration"},
    {84, "Not used"},
};

// Runs at compile time. If rows 40 and 41 were swapped, the loop would find code 41 at i = 40 and
// return false.
constexpr bool err_msg_indexed() {
    for (int i = 0; i < CCD_NCODES; ++i) {
        if (err_msg[i].code != i)
            return false;
    }
    return true;
}
// The row count is checked apart from the order, because the loop above looks at the first
// CCD_NCODES rows only and would not notice extra ones.
static_assert(sizeof err_msg / sizeof err_msg[0] == CCD_NCODES);
static_assert(err_msg_indexed());

// A named array, because a string literal cannot itself be a template argument, as ccdlib_msgid
// needs the prefix to be.
constexpr char kPrefix[] = CCDLIB_MSGID_PREFIX;

// Shows one finished text as a console line for number.
void ccdlib_show(int number, const char *text) {
    char id[MSGID_LEN];
    make_msgid_num(id, CCDLIB_MSGID_PREFIX, number);
    // The text goes in as an argument of "%s", so a percent sign in a host or file name is not
    // taken as a conversion.
    show_error(log_prio(number), id, "%s", text);
}

// The RPC library's texts are "<caller's text>: <reasons>" built in a buffer of
// its own that it overruns when the caller's text is long. It is therefore given
// an empty text, and the caller's text is put before the reasons here.
const char *ccdlib_rpc_text(cl::MessageText &m, const char *reasons) {
    // No separator is needed: with an empty caller's text, the RPC library's string still starts
    // with its own ": ". Null reasons leave the caller's text alone.
    return m.frame("%s%s", m.text(), reasons != nullptr ? reasons : "");
}

}  // namespace

int ccdlib_debug = 0;  // C linkage from the header

// Looks up the text of a result code. The code is checked before the pointers, so an unknown code
// gives CCD_R_UNDEFCODE even with a null buf. On success *len becomes the text's length without
// the terminating zero, 7 for "succeed"; on failure neither buf nor *len is changed.
extern "C" int ccd_perror(int code, char *buf, unsigned int *len) {
    if (code < 0 || code >= CCD_NCODES)
        return CCD_R_UNDEFCODE;
    if (buf == nullptr || len == nullptr)
        return CCD_R_BADSTRING;
    size_t n = strlen(err_msg[code].msg);
    if (*len < n)
        return CCD_R_BUFSMALL;
    memcpy(buf, err_msg[code].msg, n + 1);
    *len = static_cast<unsigned int>(n);
    return CCD_R_SUCCEED;
}

extern "C" char *ccdlib_msgid(int number) {
    return cl::thread_msgid<kPrefix>(number);
}

// Each form formats the caller's text first, then reads its own reason and
// frames the finished text.

extern "C" void ccdlib_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    ccdlib_show(number, m.text());
}

// The error number is an argument, not read from errno here, so formatting cannot disturb it and
// callers can pass a number that a function returned, as ccdlib_clnt_create does with the result
// of ccdlib_peer_uid. With ENOENT, "could not delete file x" becomes "could not delete file x: No
// such file or directory (UNIX errno 2)".
extern "C" void ccdlib_unix_err(int number, int err, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    ccdlib_show(number, m.frame("%s: %s (UNIX errno %d)", m.text(), strerror(err), err));
}

// There is no error argument: the reason is what cm_sperror gives at this moment, so report before
// making another cm call.
extern "C" void ccdlib_cm_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    ccdlib_show(number, m.frame("%s: cm error: %s", m.text(), cm_sperror()));
}

// The reason comes from the RPC library's record of the last failed client creation, so call this
// right after clnt_create returned null and before another attempt.
extern "C" void ccdlib_clnt_spcreateerr(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    ccdlib_show(number, ccdlib_rpc_text(m, clnt_spcreateerror("")));
}

// The reason is read from the client handle, which must therefore still exist: report first, then
// destroy it. With a null clnt the caller's text is shown alone.
extern "C" void ccdlib_clnt_sperr(int number, CLIENT *clnt, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    ccdlib_show(number, clnt == nullptr ? m.text() : ccdlib_rpc_text(m, clnt_sperror(clnt, "")));
}

// Here the fixed label comes before the caller's text, and the reason after it.
extern "C" void ccdlib_netdir_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    ccdlib_show(number, m.frame("netdir error: %s: %s", m.text(), netdir_sperror()));
}

// For failures of the netconfig routines, whose own nc_sperror supplies the reason.
extern "C" void ccdlib_nc_err(int number, const char *fmt, ...) {
    CL_MESSAGE_TEXT(m, fmt);
    ccdlib_show(number, m.frame("netconf error: %s: %s", m.text(), nc_sperror()));
}

// Nothing in the library's code here sets the flag back to 0, so debug lines stay on once enabled.
extern "C" void ccdlib_debug_on(void) {
    ccdlib_debug = 1;
}

extern "C" void ccdlib_debug_msg(const char *fmt, ...) {
    // Tested before the text is formatted, so a disabled debug line costs little more than the
    // call and its arguments.
    if (ccdlib_debug == 0)
        return;
    CL_MESSAGE_TEXT(m, fmt);
    char id[MSGID_LEN];
    make_msgid_num(id, CCDLIB_MSGID_PREFIX, CCDLIB_MSG_DEBUG);
    // Debug lines go straight to stderr and not through show_error. The newline is added here, so
    // fmt needs none.
    fprintf(stderr, "%s %s\n", id, m.text());
}
