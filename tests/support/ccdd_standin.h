// The CCD daemon stand-in (standins/ccdd) as a test fixture: writes the CCD
// files, runs the stand-in as a separate process over real ONC RPC, waits
// until it is registered, stops it, and reads back what it recorded.
//
// rpcbind holds one registration of the program per host, so a test that
// starts the stand-in takes the CTest resource lock "rpcbind_1049159"
// (cluster_test(... RESOURCE_LOCK rpcbind_1049159)), and the suite runs with
// rpcbind up (tools/test starts it; by hand: /work/bin/nsrun ctest ...).
//
//     testsupport::TempRoot root;
//     testsupport::CcddStandin ccdd(root);
//     ASSERT_TRUE(ccdd.start({{"clu", "K_fmt:name:value\nK_idx:1\n"
//                                     "K_sync:ccd_nofreeze\nK:a:1\n\n"}}))
//         << ccdd.log();
//     ... ccd_attach("clu", &h) ... ccd_query(...) ...
//     std::vector<testsupport::CcddRecord> rec = ccdd.records();
//     EXPECT_EQ(rec.back().at("call"), "6");
//
// The script (start's second argument) takes one rule per line, '#' starts a comment:
//     PROC ACTION [ARG...] [first K]
// PROC is a procedure number (13 attach, 2 query, 1 format, 3 add_unique,
// 4 remove, 11 rmformat, 16 restorelib; the others answer 30) or '*' for
// all. "first K" limits the rule to the first K requests of the procedure;
// without it the rule holds for every request. Actions:
//     code C          answer result code C (with the procedure's reply arm)
//     delay MS        wait MS milliseconds before answering
//     close           close the connection without answering
//     overlen [N]     query: answer 0 with a length N (default 1) beyond the
//                     length the client offered, and as many data bytes
//     file NAME [LEN] query: answer 0 with result file NAME and length LEN
//                     (default 10485760)
// Order per request: delay, close, code, then file or overlen, else normal
// service. Example: "2 code 4 first 3" answers the first three queries with 4.
//
// The record has one line per request, written when it arrives:
//     t=USEC proc=P call=L cluster=S pid=N usec=N timeout=N flag=N ARG=VALUE...
// USEC is microseconds since the epoch (the stand-in's clock when the request
// arrived); the ARGs are the request arm's fields in wire order (query:
// major_key col_entries col_names len; format: major_key col_names idx sync;
// add_unique: major_key row col_names; remove: major_key col_entries
// col_names; rmformat: major_key; attach: clustname; restorelib: gennum
// major_key data). records() returns each line as a map from field name to
// value, texts decoded (the stand-in writes bytes outside '!'..'~', and '\',
// as \xHH: the wildcard byte as \x0b, restorelib's terminator as \x00).
#ifndef CCDD_STANDIN_H
#define CCDD_STANDIN_H

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ccd_reference.h" /* ccd_with_record */
#include "test_support.h"

namespace testsupport {

// One recorded request: field name to value ("t", "proc", "call", "cluster",
// "pid", "usec", "timeout", "flag", then the arm's fields).
using CcddRecord = std::map<std::string, std::string>;

class CcddStandin {
  public:
    // Cluster name and the body of its CCD file (a record is added).
    using Clusters = std::vector<std::pair<std::string, std::string>>;

    explicit CcddStandin(const TempRoot &root);
    ~CcddStandin();  // stops the stand-in when it runs
    CcddStandin(const CcddStandin &) = delete;
    CcddStandin &operator=(const CcddStandin &) = delete;

    // Writes each CCD file (ccd_path) with a record of generation gennum,
    // starts the stand-in with --root, one --ccd per cluster, --record
    // (record_path) and, when script is not empty, --script with that text,
    // and waits (10 s at most) for its "ready" line. false when it exits or
    // does not become ready; log() then tells why.
    bool start(const Clusters &clusters, const std::string &script = "", int gennum = 1);

    // SIGTERM, then waits for the exit (SIGKILL after 5 s). Returns the exit
    // status (-1 when killed by a signal or not running).
    int stop();

    pid_t pid() const { return pid_; }
    std::string ccd_path(const std::string &cluster) const;
    std::string record_path() const { return dir_ + "/ccdd.record"; }
    std::string script_path() const { return dir_ + "/ccdd.script"; }
    // What the stand-in wrote on its standard output and error since the last
    // start.
    std::string log() const;
    std::vector<CcddRecord> records() const;

    // Path of the stand-in program.
    static std::string program();

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Decodes the \xHH escapes of a recorded text.
std::string ccdd_unescape(const std::string &text);

}  // namespace testsupport

#endif
