// The daemon's side of the membership protocol (see clustm_daemon.h).
#include "clustm_daemon.h"

#include "cluster_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool clustmd_privileged(long uid) {
    return uid == 0 || (uid > 0 && static_cast<uid_t>(uid) == geteuid());
}

int clustmd_bind(const std::string &cluster, bool *taken, std::string *why) {
    *taken = false;
    std::string name = std::string(CM_ADDR_PREFIX) + "-" + cluster;
    int fd = t_open(TLI_TICLTS_DEVICE, O_RDWR | O_NONBLOCK, nullptr);
    if (fd < 0) {
        *why = std::string("cannot open an endpoint: ") + t_strerror(t_errno);
        return -1;
    }
    struct tli_bind req = {};
    req.addr = {static_cast<unsigned int>(name.size()), static_cast<unsigned int>(name.size()),
                name.data()};
    if (t_bind(fd, &req, nullptr) != 0) {
        int err = t_errno;
        int sys = errno;
        t_close(fd);
        *taken = err == TADDRBUSY;
        if (err == TADDRBUSY)
            *why = "address " + name + " is taken";
        else if (err == TBADADDR)
            *why = "address " + name + " is not a usable name";
        else {
            // Name the address directory: a missing or unsafe one is the
            // usual cause.
            char dir[CL_PATH_MAX];
            if (cl_path(dir, sizeof dir, CL_CLUSTD_ADDR_DIR) != 0)
                dir[0] = '\0';
            *why = "cannot bind " + name + " in " + dir + ": " + t_strerror(err) +
                   (err == TSYSERR ? std::string(": ") + strerror(sys) : std::string());
        }
        return -1;
    }
    return fd;
}

clustmd_receipt clustmd_receive(int fd, clustmd_datagram &d) {
    struct t_unitdata ud = {};
    ud.addr = {sizeof d.from, 0, d.from};
    ud.udata = {sizeof d.data, 0, d.data};
    int flags = 0;
    d.len = 0;
    d.fromlen = 0;
    d.uid = -1;
    if (tli_rcvudata_uid(fd, &ud, &flags, &d.uid) != 0) {
        if (t_errno == TLOOK) {
            t_rcvuderr(fd, nullptr);  // a reply to a client that is gone
            return clustmd_receipt::kNothing;
        }
        // A sender whose address does not fit cannot be answered: dropped.
        if (t_errno == TNODATA || t_errno == TBUFOVFLW || (t_errno == TSYSERR && errno == EINTR))
            return clustmd_receipt::kNothing;
        return clustmd_receipt::kFailure;
    }
    d.len = ud.udata.len;
    d.fromlen = ud.addr.len;
    memset(&d.req, 0, sizeof d.req);
    if (d.len < CM_REQUEST_SIZE)
        return clustmd_receipt::kShort;
    memcpy(&d.req, d.data, sizeof d.req);
    return clustmd_receipt::kRequest;
}

int clustmd_check(const cm_request &req, int nnodes) {
    if (req.version != CM_PROTO_VERSION || req.cmd < CM_REQ_STOP_NODE ||
        req.cmd > CM_REQ_CONNECTIVITY_CHANGE)
        return CM_ST_VERSION;
    if ((req.cmd == CM_REQ_STOP_NODE || req.cmd == CM_REQ_ABORT_NODE) &&
        (req.nodeid < 0 || req.nodeid >= nnodes))
        return CM_ST_BADNODE;
    return CM_ST_DONE;
}

bool clustmd_reply(int fd, const clustmd_datagram &d, const cm_reply &rep) {
    struct t_unitdata ud = {};
    ud.addr = {d.fromlen, d.fromlen, const_cast<char *>(d.from)};
    ud.udata = {sizeof rep, sizeof rep, reinterpret_cast<char *>(const_cast<cm_reply *>(&rep))};
    return t_sndudata(fd, &ud) == 0;
}
