// CCD daemon stand-in: what its parts share (the served clusters, the
// misbehaviour script, the request record and the procedures).
#ifndef STANDIN_CCDD_H
#define STANDIN_CCDD_H

#include <string>
#include <vector>

#include "ccdd.h"
#include "ccdd_server.h"

namespace standin {

// Procedure numbers 1 to 16 index the per-procedure tables.
constexpr int kProcs = 17;

// One served cluster: its name and its CCD file, open through the engine.
struct Cluster {
    std::string name;
    std::string path;
    ccd_db db{};
};

// One rule of the script: what to do with the requests of one procedure.
struct Rule {
    enum Kind { kCode, kDelay, kClose, kOverlen, kFile } kind = kCode;
    long arg = 0;      // code C, delay in ms, extra length N, or file length
    std::string name;  // file: the name to answer with
    long first = 0;    // applies to the first `first` requests; 0: to every one
};

struct Script {
    std::vector<Rule> rules[kProcs];
};

// Reads a script file (format in ccdd.cc). false with *error set on a fault.
bool load_script(const std::string &path, Script *script, std::string *error);

// The record file, one line per request; opened once at start-up.
bool open_record(const std::string &path, std::string *error);
void record_request(int proc, const ccdd_trans_req &req);

// Serving: the clusters and the script, fixed before the first request.
void serve_init(std::vector<Cluster *> clusters, Script script);

// Opens (or reopens) a cluster's CCD file for service: 0 or a result code.
int open_cluster(Cluster *c);

// The reply to one request of procedure proc, or null when the connection is
// to be closed without one. The reply stays valid until the next call.
ccdd_trans_res *serve_request(int proc, ccdd_trans_req *req);

// Releases the last reply's allocations.
void serve_release();

}  // namespace standin

#endif
