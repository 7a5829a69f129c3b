// Result code texts and the client library's console messages.
#include "ccdlib_error.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netconfig.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "ccdlib.h"
#include "clustm.h"
#include "test_support.h"
#include "tli.h"

using testsupport::StderrCapture;
using testsupport::SyslogCapture;

namespace {

// Checks the code-to-text lookup, the message identifiers, the console line each reporting
// function prints, and the debug switch. The position in this table is the result code, so a line
// added or moved shifts the codes after it. For the reports, a table row holds a call and the
// priority, identifier and text it should give; the call runs with stderr and syslog captured, and
// `parse` splits the line for comparison. Rows that depend on a library's error state set it
// themselves just before reporting, because that state is shared between them.
const char *const kTexts[CCD_NCODES] = {
    "succeed",
    "failed",
    "string argument too long",
    "non-ASCII or null string argument",
    "CCD verify/update/reconfig in progress",
    "column specified does not exist",
    "not match format of a major key",
    "column already exists",
    "format was not defined",
    "integrity check failed",
    "the specified file does not exist",
    "the error code is undefined",
    "buffer is too small",
    "cannot access file",
    "RPC transition timed out",
    "no data to read/write",
    "no nodes up during last reconfig",
    "no CCD file was found",
    "end of CCD file reached ",
    "malloc error",
    "syntax error in CCD",
    "daemon is not the CCD master",
    "freeze operation errors",
    "already a freeze in progress",
    "error saving CCD shadow copy",
    "error restoring CCD",
    "error in consistency record",
    "error during CCD copy in buffer",
    "error during TCP/IP communication",
    "error producing next gennum",
    "unknown CCDLIB library call",
    "CCD is invalid",
    "error during CCD update",
    "format already exist",
    "duplicate RPC Call in progress",
    "RPC call error",
    "error in freeze cmd",
    "error freeze args",
    "bad argument",
    "key is not a format",
    "row already exist",
    "entry exist for this format",
    "CCD date integrity error",
    "CCD length integrity error",
    "CCD gennum integrity error",
    "CCD membership integrity error",
    "CCD checksum integrity error",
    "error setegid",
    "CCD restore consistency error",
    "node has a valid CCD",
    "node has an invalid CCD",
    "error forwarding daemon message",
    "error update CCD reconfiguration",
    "invalid cluster name",
    "invalid operation with CCD state",
    "VKA shared directory not found",
    "server connection to myself",
    "too many delayed on-close sockets",
    "delayed socket not found",
    "delayed close of the socket fd",
    "transition was interrupted",
    "CCD query no matching rows found",
    "file I/O error",
    "shared CCD sync file not found",
    "lack of majority quorum",
    "CCD purify found errors",
    "error in purifying CCD",
    "error in a Unix system call",
    "error executing the freeze cmd",
    "listening binding thread blocked",
    "update/reconfiguration on slave",
    "error binding port",
    "error opening restore file",
    "fatal error abort daemon",
    "environ variable not set",
    "invalid wildcard query separator",
    "query returned incorrect file size",
    "# search entries doesn't match col count",
    "bad hostname for RPC client",
    "inconsistent init CCD",
    "out-of-sync gennum during restore",
    "error getting membership",
    "waiting on connect threads",
    "request a new reconfiguration",
    "Not used",
};

// One console line taken apart: priority name, identifier and text.
struct Line {
    // Stays false when the output does not have the expected form, so a test can tell that from a
    // line with empty parts.
    bool ok = false;
    std::string prio;
    std::string id;
    std::string text;
};

// Accepts exactly one line with its newline, such as "Jan 02 03:04:05 host ID[x.2010]: (notice)
// waiting\n". Text before it, a second line or a missing newline makes the match fail. The
// identifier comes before the priority in the output, hence m[2] ahead of m[1] in the result.
Line parse(const std::string &out) {
    static const std::regex re(
        "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]* ID\\[([^\\]]*)\\]: \\(([a-z "
        "]*)\\) ([^\n]*)\n$");
    std::smatch m;
    Line l;
    if (std::regex_match(out, m, re))
        l = {true, m[2], m[1], m[3]};
    return l;
}

// A TCP client to a peer that hangs up at once: its first call fails.
class FailedClient {
  public:
    // Any failed step returns early and leaves clnt_ null, which the test checks through `get`
    // before using the client.
    FailedClient() {
        lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        // The port was left at 0, so bind picks a free one and getsockname writes it back into the
        // address for the client to connect to.
        if (bind(lsock_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(lsock_, 1) != 0 ||
            getsockname(lsock_, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
            return;
        // Makes the RPC library open the socket itself, and clnt_destroy then closes it.
        int sock = RPC_ANYSOCK;
        // With a port in the address no port mapper is asked. The connection completes in the
        // listen queue, so this returns although accept has not been called yet.
        clnt_ = clnttcp_create(&a, 1049159, 1, &sock, 0, 0);
        if (clnt_ == nullptr)
            return;
        // Closing the accepted end at once leaves the coming call without a reply. It must come
        // after the client has connected, or accept would block.
        close(accept(lsock_, nullptr, nullptr));
        timeval tv{5, 0};
        auto none = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
        // The result is ignored on purpose: the failure is kept in the client handle, where
        // clnt_sperror finds it later. The five seconds bound the wait.
        clnt_call(clnt_, 1, none, nullptr, none, nullptr, tv);
    }
    ~FailedClient() {
        if (clnt_ != nullptr)
            clnt_destroy(clnt_);
        close(lsock_);
    }
    // The object keeps ownership; the handle is valid as long as the object lives.
    CLIENT *get() { return clnt_; }

  private:
    int lsock_ = -1;
    CLIENT *clnt_ = nullptr;
};

// The expected form of a message that is too long: its first 255 characters, with shorter texts
// unchanged.
std::string cut(std::string s) {
    return s.substr(0, 255);
}

}  // namespace

TEST(CcdPerror, EveryTextAndItsBounds) {
    for (int code = 0; code < CCD_NCODES; ++code) {
        // A null entry in the table would crash here, so it has to hold a text for each code below
        // CCD_NCODES.
        const unsigned n = static_cast<unsigned>(strlen(kTexts[code]));
        char buf[128];
        memset(buf, '@', sizeof buf);
        // The length passed in is the room for characters without the zero. One too few must be
        // refused with both buffer and length untouched: "succeed" has 7, so 6 fails.
        unsigned len = n - 1;
        EXPECT_EQ(ccd_perror(code, buf, &len), CCD_R_BUFSMALL) << code;
        EXPECT_EQ(len, n - 1) << code;
        EXPECT_EQ(buf[0], '@') << code;

        len = n;  // exactly the text: n characters and the zero, nothing more
        ASSERT_EQ(ccd_perror(code, buf, &len), CCD_R_SUCCEED) << code;
        EXPECT_EQ(len, n) << code;
        EXPECT_STREQ(buf, kTexts[code]) << code;
        // For "succeed" the zero is at buf[7], and buf[8] must still hold the filler.
        EXPECT_EQ(buf[n + 1], '@') << code;

        len = 127;
        ASSERT_EQ(ccd_perror(code, buf, &len), CCD_R_SUCCEED) << code;
        // With room to spare, the length comes back as the text's own, not the 127 passed in.
        EXPECT_EQ(len, n) << code;
    }
    unsigned len = 31;
    char buf[32];
    // This text ends in a space, which belongs to it: 24 characters, the last at index 23.
    EXPECT_EQ(ccd_perror(18, buf, &len), CCD_R_SUCCEED);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(buf[23], ' ');
}

TEST(CcdPerror, UndefinedCodesAndMissingBuffers) {
    // 85 is the first number past the table. The extremes would go wrong in a lookup that does not
    // check both ends.
    for (int code : {-1, 85, INT_MIN, INT_MAX}) {
        char buf[8] = "keep";
        unsigned len = 7;
        EXPECT_EQ(ccd_perror(code, buf, &len), CCD_R_UNDEFCODE) << code;
        EXPECT_STREQ(buf, "keep");
        EXPECT_EQ(len, 7u);
    }
    unsigned len = 100;
    char buf[128];
    EXPECT_EQ(ccd_perror(0, nullptr, &len), CCD_R_BADSTRING);
    EXPECT_EQ(ccd_perror(0, buf, nullptr), CCD_R_BADSTRING);
    EXPECT_EQ(len, 100u);
}

TEST(CcdlibMsgid, NumbersInDecimalWithinTheBuffer) {
    EXPECT_STREQ(ccdlib_msgid(4404), "QUAMcluster.ccd.ccdlib.4404");
    EXPECT_STREQ(ccdlib_msgid(0), "QUAMcluster.ccd.ccdlib.0");
    char *id = ccdlib_msgid(INT_MIN);
    EXPECT_STREQ(id, "QUAMcluster.ccd.ccdlib.-2147483648");
    // The same pointer comes back, so the text behind id has now changed to number 7; a caller
    // that needs an identifier for longer must copy it.
    EXPECT_EQ(ccdlib_msgid(7), id);  // one buffer, reused
}

TEST(CcdlibReport, ConsoleLineOfEveryForm) {
    // Declared ahead of the table because its rows call clnt_sperror on it both when they are
    // built and when they report.
    FailedClient failed;
    ASSERT_NE(failed.get(), nullptr);
    std::string long_text(300, 'L');
    // Leaves room for five characters of the frame before the cut at 255: ": " and the first three
    // of the system's text.
    std::string near_full(250, 'n');
    // With 240 characters the cut falls inside the RPC reason: 15 characters of it remain, ": RPC:
    // Remote s" for a system error.
    std::string rpc_long(240, 'r');
    // The expected text is worked out while the table is built, before any report runs. The number
    // picks the priority: 1999 is info, 2010 notice, 3000 warning, 4001 error, and 0 is an error
    // too.
    struct Case {
        const char *name;
        std::function<void()> report;
        const char *prio;
        const char *id;
        std::string text;
    } cases[] = {
        {"err", [] { ccdlib_err(2010, "waiting for %s", "updlock"); }, "notice",
         "QUAMcluster.ccd.ccdlib.2010", "waiting for updlock"},
        {"err, info range", [] { ccdlib_err(1999, "x"); }, "info", "QUAMcluster.ccd.ccdlib.1999",
         "x"},
        {"err, warning range", [] { ccdlib_err(3000, "x"); }, "warning",
         "QUAMcluster.ccd.ccdlib.3000", "x"},
        {"err, number 0", [] { ccdlib_err(0, "x"); }, "error", "QUAMcluster.ccd.ccdlib.0", "x"},
        {"percent printed literally", [] { ccdlib_err(2011, "%s", "100%d %s%n"); }, "notice",
         "QUAMcluster.ccd.ccdlib.2011", "100%d %s%n"},
        {"err cut at 255", [&] { ccdlib_err(4001, "%s", long_text.c_str()); }, "error",
         "QUAMcluster.ccd.ccdlib.4001", cut(long_text)},
        {"unix", [] { ccdlib_unix_err(4010, 22, "gethostname failed"); }, "error",
         "QUAMcluster.ccd.ccdlib.4010",
         std::string("gethostname failed: ") + strerror(22) + " (UNIX errno 22)"},
        {"unix, frame cut at 255", [&] { ccdlib_unix_err(4206, 2, "%s", near_full.c_str()); },
         "error", "QUAMcluster.ccd.ccdlib.4206",
         cut(near_full + ": " + strerror(2) + " (UNIX errno 2)")},
        {"unix, long text leaves no frame",
         [&] { ccdlib_unix_err(4206, 2, "%s", long_text.c_str()); }, "error",
         "QUAMcluster.ccd.ccdlib.4206", cut(long_text)},
        {"clnt_spcreateerr",
         [] {
             rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
             // The argument itself contains %s. It must be printed as it stands, which shows that
             // the finished text is not used as a format again.
             ccdlib_clnt_spcreateerr(4403, "creating client on %s", "h%s");
         },
         "error", "QUAMcluster.ccd.ccdlib.4403",
         [] {
             // This runs while the table is built, so it needs the same error state that the
             // report sets again later.
             rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
             return std::string(clnt_spcreateerror("creating client on h%s"));
         }()},
        {"clnt_spcreateerr cut at 255",
         [&] {
             rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
             ccdlib_clnt_spcreateerr(4403, "%s", long_text.c_str());
         },
         "error", "QUAMcluster.ccd.ccdlib.4403", cut(long_text)},
        // The RPC library's own texts overrun its buffer for callers' texts of this
        // length; the finished text must still be whole and cut at 255.
        {"clnt_spcreateerr, long text and a system error",
         [&] {
             rpc_createerr.cf_stat = RPC_SYSTEMERROR;
             rpc_createerr.cf_error.re_errno = ECONNREFUSED;
             ccdlib_clnt_spcreateerr(4403, "%s", rpc_long.c_str());
         },
         "error", "QUAMcluster.ccd.ccdlib.4403",
         cut(rpc_long + ": RPC: Remote system error - " + strerror(ECONNREFUSED))},
        {"clnt_spcreateerr, long text and a port mapper failure",
         [&] {
             rpc_createerr.cf_stat = RPC_PMAPFAILURE;
             // A port mapper failure carries a second status, and its text follows the first one
             // in the message.
             rpc_createerr.cf_error.re_status = RPC_PROGNOTREGISTERED;
             ccdlib_clnt_spcreateerr(4403, "%s", rpc_long.c_str());
         },
         "error", "QUAMcluster.ccd.ccdlib.4403",
         cut(rpc_long + ": RPC: Port mapper failure - RPC: Program not registered")},
        {"clnt_sperr", [&] { ccdlib_clnt_sperr(4404, failed.get(), "request %d", 6); }, "error",
         "QUAMcluster.ccd.ccdlib.4404", clnt_sperror(failed.get(), "request 6")},
        {"clnt_sperr, long text",
         [&] { ccdlib_clnt_sperr(4404, failed.get(), "%s", rpc_long.c_str()); }, "error",
         "QUAMcluster.ccd.ccdlib.4404",
         cut(rpc_long + std::string(clnt_sperror(failed.get(), "x")).substr(1))},
        {"clnt_sperr without a client", [] { ccdlib_clnt_sperr(4404, nullptr, "request %d", 6); },
         "error", "QUAMcluster.ccd.ccdlib.4404", "request 6"},
        {"cm",
         [] {
             *__cm_errno() = CM_EINVAL;
             ccdlib_cm_err(4502, "cm_control(%d)", 5);
         },
         "error", "QUAMcluster.ccd.ccdlib.4502", "cm_control(5): cm error: invalid parameter"},
        {"cm, unknown error number",
         [] {
             *__cm_errno() = 9;
             ccdlib_cm_err(4502, "%s", "state");
         },
         "error", "QUAMcluster.ccd.ccdlib.4502", "state: cm error: unknown error"},
        {"netdir",
         [] {
             tli_nderror = ND_NOHOST;
             ccdlib_netdir_err(4501, "name %s", "clustd.cmd-c1");
         },
         "error", "QUAMcluster.ccd.ccdlib.4501",
         [] {
             // Set here as well because netdir_sperror reads this variable at once, while the
             // table is being built.
             tli_nderror = ND_NOHOST;
             return std::string("netdir error: name clustd.cmd-c1: ") + netdir_sperror();
         }()},
        {"netdir cut at 255",
         [&] {
             tli_nderror = ND_NOHOST;
             ccdlib_netdir_err(4501, "%s", long_text.c_str());
         },
         "error", "QUAMcluster.ccd.ccdlib.4501", cut("netdir error: " + long_text)},
        {"nc", [] { ccdlib_nc_err(4500, "getnetconfigent %s", "ticlts"); }, "error",
         "QUAMcluster.ccd.ccdlib.4500",
         std::string("netconf error: getnetconfigent ticlts: ") + nc_sperror()},
    };
    for (const Case &c : cases) {
        SyslogCapture slog;
        std::string out;
        // An arbitrary value set before the capture starts and compared after it ends: reporting
        // an error must not disturb the caller's errno.
        errno = 1234;
        {
            // The inner block ends the capture before the checks run, so their own failure
            // messages reach the real stderr.
            StderrCapture cap;
            c.report();
            out = cap.text();
        }
        EXPECT_EQ(errno, 1234) << c.name;
        Line l = parse(out);
        ASSERT_TRUE(l.ok) << c.name << ": " << out;
        EXPECT_EQ(l.prio, c.prio) << c.name;
        EXPECT_EQ(l.id, c.id) << c.name;
        EXPECT_EQ(l.text, c.text) << c.name;
        // The reports go to the console alone and must leave nothing in syslog.
        EXPECT_TRUE(slog.records().empty()) << c.name;
    }
    // The RPC texts carry the library's reasons, not only the caller's text.
    auto text_of = [&](const std::string &name) {
        for (const Case &c : cases) {
            if (c.name == name)
                return c.text;
        }
        return std::string();
    };
    EXPECT_NE(text_of("clnt_spcreateerr").find("Unknown host"), std::string::npos);
    // The expected text came from the same library call as the report, so a bare prefix would
    // match on both sides. Being longer than the prefix proves that a reason follows it.
    EXPECT_GT(text_of("clnt_sperr").size(), strlen("request 6: RPC: "));
}

TEST(CcdlibDebug, SilentUntilSwitchedOn) {
    StderrCapture cap;
    ccdlib_debug_msg("before %s", "on");
    // The capture stays open through the whole test and its text accumulates, so this empty result
    // must be read before the switch is turned on.
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(ccdlib_debug, 0);
    // The switch is global and is not turned back off here, so a test that expects silence has to
    // run before this point.
    ccdlib_debug_on();
    EXPECT_EQ(ccdlib_debug, 1);
    ccdlib_debug_msg("query %s: %d%%", "NETDISK", 5);
    // The cut at 255 applies to the message alone: the identifier in front and the newline behind
    // come on top of it.
    ccdlib_debug_msg("%s", std::string(400, 'd').c_str());
    EXPECT_EQ(cap.text(), "QUAMcluster.ccd.ccdlib.0 query NETDISK: 5%\nQUAMcluster.ccd.ccdlib.0 " +
                              std::string(255, 'd') + "\n");
}
