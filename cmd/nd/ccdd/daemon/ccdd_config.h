// The CCD daemon's configuration file, CL_CCDD_CONF_FILE under the root:
// one setting per line, '#' starts a comment, blank lines are skipped.
//
//   cluster NAME         the cluster served (required)
//   ccd PATH             its CCD file, an absolute path (required)
//   endpoints URL,...    etcd's client URLs, this node's own member first
//                        (required; "http://ADDRESS:PORT" each, at most 16)
//   node N               this node's number, 0 to 7 (default 0)
//   nodes N              the nodes the cluster is configured with, 1 to 8
//                        (default 1); the member list of every version this
//                        node commits names nodes 0 to N-1
//
// etcd itself runs one voting member on 3 of the nodes (5 from 5 nodes on;
// one, node0, for a cluster of 1 or 2 nodes, where a second voter would only
// add a way to lose the majority), with --pre-vote=true and a request limit
// above the largest stored value (--max-request-bytes 67108864); every other
// node runs an etcd gateway to the voters (tools/cluster.d/etcd.sh), so each
// node's first endpoint is its own.
#ifndef CCDD_CONFIG_H
#define CCDD_CONFIG_H

#include <string>
#include <vector>

namespace ccdd_daemon {

struct Config {
    std::string cluster;
    std::string ccd;
    std::vector<std::string> endpoints;
    int node = 0;
    int nodes = 1;
};

// Parses the file's text. false with *error naming the line and the fault.
bool parse_config(const std::string &text, Config *out, std::string *error);

// Reads and parses the file at path: a regular file, not a link, owned by
// root or this user and writable by no one else. false with *error.
bool load_config(const std::string &path, Config *out, std::string *error);

}  // namespace ccdd_daemon

#endif
