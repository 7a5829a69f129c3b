// Shared by the RPC benchmarks: the connection floor of one call to the CCD
// daemon. The daemon's port is known (asked of rpcbind once, before timing);
// each call is a new TCP connection to it, one request record written as
// encoded beforehand, the whole reply record read, and close: no rpcbind, no
// client creation, no decoding, no owner check.
#ifndef BENCH_RPC_FLOOR_H
#define BENCH_RPC_FLOOR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccdd.h"
#include "ccdlib_clnt.h"

namespace bench {

class ConnectionFloor {
  public:
    // Finds the daemon on host; false when rpcbind does not know it.
    bool find(const char *host) {
        return ccdlib_rpc_find(host, CCDD_PROG, CCDD_VERS, 5000, &addr_, &len_) == 0;
    }

    // Encodes the request once: the call header of procedure proc and req.
    bool prepare(rpcproc_t proc, ccdd_trans_req *req) {
        std::vector<char> buf(65536);
        XDR x;
        xdrmem_create(&x, buf.data() + 4, static_cast<u_int>(buf.size() - 4), XDR_ENCODE);
        struct rpc_msg call = {};
        call.rm_xid = 1;
        call.rm_direction = CALL;
        call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
        call.rm_call.cb_prog = CCDD_PROG;
        call.rm_call.cb_vers = CCDD_VERS;
        call.rm_call.cb_proc = proc;
        call.rm_call.cb_cred = _null_auth;
        call.rm_call.cb_verf = _null_auth;
        bool ok = xdr_callmsg(&x, &call) && xdr_ccdd_trans_req(&x, req);
        u_int n = xdr_getpos(&x);
        xdr_destroy(&x);
        if (!ok)
            return false;
        uint32_t mark = htonl(0x80000000u | n);
        memcpy(buf.data(), &mark, 4);
        record_.assign(buf.data(), n + 4);
        return true;
    }

    // One call: 0, or -1 when any step fails.
    int call() const {
        int fd = socket(addr_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int r = -1;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr_), len_) == 0 &&
            write(fd, record_.data(), record_.size()) == static_cast<ssize_t>(record_.size()))
            r = read_reply(fd);
        close(fd);
        return r;
    }

  private:
    static bool read_full(int fd, char *p, size_t n) {
        while (n > 0) {
            ssize_t got = read(fd, p, n);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    static int read_reply(int fd) {
        std::vector<char> body;
        for (;;) {
            uint32_t mark;
            if (!read_full(fd, reinterpret_cast<char *>(&mark), 4))
                return -1;
            mark = ntohl(mark);
            size_t at = body.size(), n = mark & 0x7fffffffu;
            body.resize(at + n);
            if (!read_full(fd, body.data() + at, n))
                return -1;
            if (mark & 0x80000000u)
                return body.size() >= 24 ? 0 : -1;
        }
    }

    struct sockaddr_storage addr_ = {};
    socklen_t len_ = 0;
    std::string record_;
};

}  // namespace bench

#endif
