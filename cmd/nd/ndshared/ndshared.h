/* Shared-disk daemon client: one RPC client per call to the daemon of a node,
 * made by the node's host name with the RPC library's "netpath" selection.
 *
 * Results follow the daemon's protocol: 0 when the daemon carried the request
 * out, otherwise the failure values given below. The RPC library's creation
 * and call errors are written on the standard error stream.
 *
 * The stubs keep one result record each for the whole process: calls of the
 * same procedure must not overlap between threads. */
#ifndef NDSHARED_H
#define NDSHARED_H

#include "ndsd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NDSHARED_TIMEOUT 25         /* seconds per call, resync excepted */
#define NDSHARED_RESYNC_TIMEOUT 360 /* seconds for a resynchronisation */

/* The daemon's link for path; NULL when no client can be made, the call fails
 * (also for an answer text beyond NDSD_TEXT_MAX bytes) or the daemon refuses. The text lives in
 * storage that the next call of this function reuses: copy it at once. */
char *ndshared_slink_1_client(const char *host, const char *path);

/* 0; 1 when no client can be made; -1 when the call fails or the daemon
 * refuses with res_errno 0; the daemon's res_errno when it refuses (2: the
 * device node did not exist). */
int ndshared_unlink_1_client(const char *host, const char *path);

/* 0, or 1 on any failure. */
int ndshared_touch_1_client(const char *host, const char *path);
int ndshared_disable_1_client(const char *host, int minor);
int ndshared_enable_1_client(const char *host, int minor);

/* 0; 2 when the request identifier cannot be set; 1 on any other failure. */
int ndshared_resync_1_client(const char *host);

/* Sets req_pid to this process's number and req_usec to the microseconds of
 * the clock. 0, or -1 when the clock cannot be read (req_pid is set). */
int ndshared_set_reqid(ndsd_trans_req *req);

#ifdef CLUSTER_TEST_SEAMS
/* Test builds: called with every client made, after its time-out is set and
 * before the call, with the procedure number. Tests read or change the
 * client's settings here. */
extern void (*ndshared_client_hook)(CLIENT *clnt, unsigned long proc);
#endif

#ifdef __cplusplus
}
#endif

#endif
