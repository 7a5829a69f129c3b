/* RPC clients over sockets of our own: the CCD client library's transport,
 * also used by the shared-disk daemon client. Not installed.
 *
 * The RPC library's own client creation binds every socket it makes to a
 * reserved port when run as root (trying them all once they are in TIME_WAIT)
 * and restarts its time-out on every read, so a server that trickles its
 * reply holds a call for as long as it likes. Here the caller's socket is
 * connected without a reserved port, and a call, from its first byte sent to
 * its last byte read, ends when its time-out has passed. */
#ifndef CCDLIB_CLNT_H
#define CCDLIB_CLNT_H

#include <rpc/rpc.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A client speaking prog/vers over the connected stream socket fd, which it
 * owns from here on (closed by clnt_destroy, and here when NULL is returned
 * for want of memory). clnt_call sends one record and reads the reply within
 * the time-out set by CLSET_TIMEOUT (else the call's own), over the whole
 * exchange; replies of other transaction identifiers are skipped. A failed
 * send or receive leaves the client unusable: later calls fail with the same
 * error. clnt_control knows CLSET_TIMEOUT, CLGET_TIMEOUT, CLGET_FD,
 * CLSET_FD_CLOSE, CLSET_FD_NCLOSE (clnt_destroy then leaves fd open),
 * CLGET_XID, CLSET_XID and CLGET_SERVER_ADDR. Nothing is allocated by a call
 * beyond what the result routine decodes. */
CLIENT *ccdlib_vc_create(int fd, rpcprog_t prog, rpcvers_t vers);

/* 1 when the last call on c (a client of ccdlib_vc_create) failed before
 * any byte of a reply came back, because the request could not be sent or
 * the connection was closed or reset; 0 after a success, a time-out, or a
 * failure once a byte had arrived. */
int ccdlib_unanswered(CLIENT *c);

/* A stream socket connected to addr within wait_ms milliseconds, from an
 * ordinary port, close-on-exec and non-blocking, never one of the standard
 * descriptors 0-2; -1 with errno otherwise (ETIMEDOUT when the time ran
 * out). */
int ccdlib_connect(const struct sockaddr *addr, socklen_t len, int wait_ms);

/* Finds where prog/vers is served over TCP on host: asks rpcbind on each
 * address the host name resolves to (IPv4 first, then IPv6, as the
 * connection-oriented transports are listed) for its port, each exchange
 * within wait_ms. 0 with *out (that address with the program's port), or -1
 * with the reason in rpc_createerr (RPC_UNKNOWNHOST, RPC_PROGNOTREGISTERED,
 * or RPC_RPCBFAILURE with the failure of the last rpcbind tried), for
 * clnt_spcreateerror. */
int ccdlib_rpc_find(const char *host, rpcprog_t prog, rpcvers_t vers, int wait_ms,
                    struct sockaddr_storage *out, socklen_t *out_len);

/* (*proc)(xdrs, value), for the XDR routines a caller hands over. */
bool_t ccdlib_xdr_apply(xdrproc_t proc, XDR *xdrs, void *value);

/* Sets rpc_createerr to a failure of the system call with error number err. */
void ccdlib_set_createerr(int err);

#ifdef __cplusplus
}
#endif

#endif
