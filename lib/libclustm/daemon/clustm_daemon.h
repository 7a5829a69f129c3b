// The daemon's side of the membership protocol, shared by the membership
// daemon and its stand-in: the bound address, the receipt of one request with
// its sender, the checks every daemon makes of a request, and the reply.
#ifndef CLUSTM_DAEMON_H
#define CLUSTM_DAEMON_H

#include <cstdint>
#include <string>

#include "clustm.h"
#include "tli.h"

// One datagram as received: the request (zero-filled when the datagram was
// shorter), its length, the sender's address and the sending user (-1 when
// the kernel did not say).
struct clustmd_datagram {
    cm_request req;
    unsigned int len;  // bytes received, at most sizeof data
    char data[65536];  // the datagram as it came (the stand-in records it)
    char from[TLI_ADDR_MAX];
    unsigned int fromlen;
    long uid;
};

// Binds a non-blocking endpoint to the daemon's address for cluster
// ("clustd.cmd-" cluster). Returns the endpoint, or -1 with *taken true when a
// live daemon holds the address, and a reason in why.
int clustmd_bind(const std::string &cluster, bool *taken, std::string *why);

enum class clustmd_receipt {
    kRequest,  // a datagram of at least 20 bytes: d.req holds its first 20
    kShort,    // a datagram too short to be a request (it gets no reply)
    kNothing,  // nothing to read, or a pending unit-data error, now cleared
    kFailure,  // the endpoint failed (t_errno)
};

// Receives one datagram without blocking. A unit-data error (a reply to a
// client that is gone) is cleared and reads as kNothing.
clustmd_receipt clustmd_receive(int fd, clustmd_datagram &d);

// The status the request alone earns: CM_ST_VERSION for a version other than
// 1 or a code outside 0..8, CM_ST_BADNODE for a node number outside
// 0..nnodes-1 in requests 0 and 1, otherwise CM_ST_DONE.
int clustmd_check(const cm_request &req, int nnodes);

// Whether uid may make the requests that change the cluster (every code but
// 5): root, or the user this daemon runs as.
bool clustmd_privileged(long uid);

// Sends the 48-byte reply to the sender of d. False when the send failed
// (t_errno set); a datagram that cannot be delivered is not a failure.
bool clustmd_reply(int fd, const clustmd_datagram &d, const cm_reply &rep);

#endif
