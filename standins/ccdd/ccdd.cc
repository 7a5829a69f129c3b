// A CCD daemon for one node, for tests and demos: serves the CCD daemon's RPC
// program from CCD files through the file engine, records every request, and
// misbehaves on request.
//
// Usage: ccdd [--root DIR] --ccd NAME=FILE [--ccd NAME=FILE]... [--record FILE]
//             [--script FILE] | --help | --version
//
// --root DIR     the root of the fixed paths (update lock, result files)
// --ccd NAME=FILE  serve cluster NAME from the CCD file FILE, which must exist
//                and verify
//
// Start-up: when an update lock was left behind (a stand-in killed in the
// middle of an update), runs the engine's recovery step on every CCD file
// first; opens every CCD file, then registers program 1049159 version 1
// with rpcbind for each connection-oriented transport (tcp, tcp6) on which it
// listens: only on the addresses this host's name resolves to, never on every
// address. A registration of the program that a live server holds (a
// socket of root or of this user at its address) makes it refuse to start; a
// stale one is cleared first, and one whose port a socket of another user
// holds is taken back (with a message on standard error). Once registered it
// prints one line "ready" on standard output. SIGTERM or SIGINT ends it: it
// unregisters and exits 0. Exit status 1: a start-up failure; 2: bad usage;
// 3: the program is registered by another live server.
//
// Service: one loop reads every connection without blocking; a request is at
// most 16 MiB and must arrive whole within 10 s of its first byte (--request-ms
// MS sets another time); at most 256 connections (past it the oldest idle one
// is closed). Requests are served one at a time, in the loop.
//
// Procedures served (library call in parentheses): 13 attach (10), 2 query
// (6), 1 format (4), 3 add_unique (5), 4 remove (8), 11 rmformat (7),
// 16 restorelib (17). Every change goes through the engine's update entry
// with the next generation number and the current date. Other procedures, and
// a request whose library call is not the procedure's, get 30. A cluster not
// served gets 53.
//
// --script FILE  one rule per line, '#' starts a comment:
//     PROC ACTION [ARG...] [first K]
//   PROC is a procedure number (1 to 16) or '*' for all; "first K" limits the
//   rule to the first K requests of the procedure since start-up (without it
//   the rule applies to every request). Actions:
//     code C         answer result code C (with the procedure's reply arm)
//     delay MS       wait MS milliseconds before answering (the daemon serves
//                    nothing else meanwhile)
//     close          close the connection without answering
//     overlen [N]    query: answer 0 with a length N (default 1) beyond the
//                    length the client offered, and as many data bytes
//                    (at most 10485759)
//     file NAME [LEN]  query: answer 0 with the result file NAME and the
//                    length LEN (default 10485760), whatever NAME holds
//   For each request: delay, then close, then code, then file or overlen;
//   otherwise normal service.
//
// --record FILE  written anew at start-up; one line per request received,
//   when it is received, before any delay:
//     t=USEC proc=P call=L cluster=S pid=N usec=N timeout=N flag=N ARG=VALUE...
//   USEC is microseconds since the epoch; ARG=VALUE are the decoded fields of
//   the request's arm in wire order (query: major_key col_entries col_names
//   len; format: major_key col_names idx sync; add_unique: major_key row
//   col_names; remove: major_key col_entries col_names; rmformat: major_key;
//   attach: clustname; restorelib: gennum major_key data). Texts are written
//   with every byte outside '!'..'~', and '\', as \xHH (the wildcard byte 11
//   as \x0b, restorelib's terminator as \x00).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "cl_signals.h"
#include "cl_stdfds.h"
#include "cluster_paths.h"
#include "rpcsvc.h"
#include "standin.h"
#include "standin_number.h"
#include "standin_options.h"

namespace {

constexpr size_t kMaxRecord = 16 << 20;

const StandinCommand kCommand = {
    "ccdd",
    "ccdd [--root DIR] --ccd NAME=FILE [--ccd NAME=FILE]... [--record FILE] [--script FILE]",
    "  --root DIR       the root of the fixed paths (update lock, result files)\n"
    "  --ccd NAME=FILE  serve cluster NAME from the CCD file FILE\n"
    "  --record FILE    one line per request received\n"
    "  --script FILE    misbehaviour on request, one rule per line\n"
    "  --request-ms MS  the time a request has to arrive once started (10000)\n"
    "  --help, --version\n",
    {"root", "ccd", "record", "script", "request-ms"},
};

// Every procedure goes to the stand-in's service, which keeps the reply in
// a record of its own until the next request: the loop encodes it and
// releases nothing.
rpcsvc::Outcome handle(const rpcsvc::Call &call, void *args, void *result, void *) {
    ccdd_trans_res *r =
        standin::serve_request(static_cast<int>(call.proc), static_cast<ccdd_trans_req *>(args));
    if (r == nullptr)
        return rpcsvc::Outcome::kClose;
    *static_cast<ccdd_trans_res *>(result) = *r;
    return rpcsvc::Outcome::kReply;
}

void keep(void *, void *) {}

std::vector<rpcsvc::Proc> procedures() {
    std::vector<rpcsvc::Proc> procs(standin::kProcs);
    for (int p = 1; p < standin::kProcs; ++p)
        procs[p] = {rpcsvc::xdrproc(xdr_ccdd_trans_req),
                    sizeof(ccdd_trans_req),
                    rpcsvc::xdrproc(xdr_ccdd_trans_res),
                    sizeof(ccdd_trans_res),
                    handle,
                    keep};
    return procs;
}

// A lock left by an update that died (a stand-in killed in the middle of
// one): before any file is opened, the recovery step runs on every CCD file
// served, under the lock, as after a failed update. The lock goes only when
// every file verifies; over one that does not it stays, for static readers
// to keep off, and that file stops the start.
void recover_after_crash(const std::list<standin::Cluster> &clusters) {
    if (ccdd_lock_state(nullptr) != CCDD_LOCK_STALE)
        return;
    ccdd_updlock lock;
    if (ccdd_lock_acquire(&lock) != CCD_R_SUCCEED)
        return;  // an update of another process, or a lock that cannot be used
    bool whole = true;
    for (const standin::Cluster &c : clusters) {
        int done = 0;
        int r = ccdd_recover_held(c.path.c_str(), &lock, &done);
        if (r != CCD_R_SUCCEED)
            whole = false;
        else if (done & CCDD_RECOVER_MOVED_BACK)
            fprintf(stderr, "ccdd: cluster %s: moved %s back after an interrupted update\n",
                    c.name.c_str(), c.path.c_str());
    }
    ccdd_lock_release(&lock, whole ? 1 : 0);
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return kStandinFailed;
    std::list<standin::Cluster> clusters;
    std::string record, script_path;
    long long request_ms = 10000;
    auto apply = [&](const std::string &key, const std::string &val) -> int {
        if (key == "root") {
            if (cl_set_root(val.c_str()) != 0) {
                fprintf(stderr, "ccdd: root too long\n");
                return kStandinUsage;
            }
        } else if (key == "ccd") {
            size_t eq = val.find('=');
            if (eq == 0 || eq == std::string::npos || eq + 1 == val.size())
                return kStandinUsage;
            std::string name = val.substr(0, eq);
            for (const standin::Cluster &c : clusters) {
                if (c.name == name) {
                    fprintf(stderr, "ccdd: cluster %s given twice\n", name.c_str());
                    return kStandinUsage;
                }
            }
            clusters.emplace_back();
            clusters.back().name = name;
            clusters.back().path = val.substr(eq + 1);
        } else if (key == "record") {
            record = val;
        } else if (key == "script") {
            script_path = val;
        } else if (key == "request-ms") {
            if (!standin_number(val, 1, 3600 * 1000, &request_ms))
                return kStandinUsage;
        }
        return 0;
    };
    int parsed = standin_parse(argc, argv, kCommand, apply);
    if (parsed >= 0)
        return parsed;
    if (clusters.empty()) {
        fprintf(stderr, "ccdd: no cluster to serve: give --ccd NAME=FILE\nusage: %s\n",
                kCommand.synopsis);
        return kStandinUsage;
    }
    std::string error;
    standin::Script script;
    if ((!script_path.empty() && !standin::load_script(script_path, &script, &error)) ||
        (!record.empty() && !standin::open_record(record, &error))) {
        fprintf(stderr, "ccdd: %s\n", error.c_str());
        return kStandinFailed;
    }
    recover_after_crash(clusters);
    std::vector<standin::Cluster *> served;
    for (standin::Cluster &c : clusters) {
        int r = standin::open_cluster(&c);
        if (r != CCD_R_SUCCEED) {
            fprintf(stderr, "ccdd: cluster %s: cannot open the CCD file %s (result %d)\n",
                    c.name.c_str(), c.path.c_str(), r);
            return kStandinFailed;
        }
        served.push_back(&c);
    }
    standin::serve_init(served, std::move(script));

    const sigset_t waiting = cl_stop_signals();

    char host[1024] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        fprintf(stderr, "ccdd: gethostname: %s\n", strerror(errno));
        return kStandinFailed;
    }
    const std::vector<rpcsvc::Proc> procs = procedures();
    rpcsvc::Options opt;
    opt.name = "ccdd";
    opt.max_record = kMaxRecord;
    opt.request_ms = static_cast<int>(request_ms);
    rpcsvc::Server server({CCDD_PROG, CCDD_VERS, procs.data(), procs.size(), nullptr}, opt);
    int rc = 0;
    std::vector<sockaddr_storage> addrs;
    if (!rpcsvc::Server::resolve(host, &addrs, &error) ||
        server.listen(addrs, rpcsvc::kTcp, &error) != 0) {
        rc = kStandinFailed;
    } else {
        rpcsvc::Claim claim = server.claim(host, &error);
        if (claim != rpcsvc::Claim::kFree)
            rc = claim == rpcsvc::Claim::kLive ? kStandinTaken : kStandinFailed;
        else if (bool unreachable = false; !server.register_all(&error, &unreachable))
            rc = unreachable ? kStandinFailed : kStandinTaken;
    }
    if (rc == 0) {
        printf("ready\n");
        fflush(stdout);
        server.run(&waiting, &cl_stop);
    } else {
        fprintf(stderr, "ccdd: %s\n", error.c_str());
    }
    server.unregister_all();
    standin::serve_release();
    for (standin::Cluster &c : clusters) {
        ccdclose(&c.db);
        ccdd_free_synclist(&c.db);
    }
    return rc;
}
