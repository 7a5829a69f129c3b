/* CCD client library: numbered console messages and debug lines.
 *
 * Every form formats the caller's text (at most 255 characters, longer ones
 * are cut), puts it in the form's frame (again at most 255 characters) and
 * writes it as one console line under the identifier of the message number,
 * at the priority that log_prio gives that number. The finished text is
 * printed literally. Nothing reaches the system log, and errno is unchanged
 * on return. None of the forms takes a lock. */
#ifndef CCDLIB_ERROR_H
#define CCDLIB_ERROR_H

#include <rpc/rpc.h>

#include "ccdlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message numbers of the client library. */
#define CCDLIB_MSG_LOCKWAIT 2010   /* waiting for the update lock */
#define CCDLIB_MSG_LOCKGONE 2011   /* the update lock has gone */
#define CCDLIB_MSG_MUTEX 4001      /* library mutex cannot be initialised */
#define CCDLIB_MSG_CLOCK 4007      /* clock cannot be read */
#define CCDLIB_MSG_HOSTNAME 4010   /* local host name cannot be had */
#define CCDLIB_MSG_OPENRESULT 4205 /* query result file cannot be opened or read */
#define CCDLIB_MSG_UNLINK 4206     /* query result file cannot be deleted */
#define CCDLIB_MSG_BADRESULT 4207  /* query result file refused */
#define CCDLIB_MSG_CLNTCREATE 4403 /* no RPC client to the daemon */
#define CCDLIB_MSG_CLNTCALL 4404   /* an RPC call to the daemon failed */
#define CCDLIB_MSG_BADREPLY 4405   /* a reply does not hold what it announces */
#define CCDLIB_MSG_DEBUG 0         /* debug lines */

/* Debug switch: nonzero makes ccdlib_debug_msg print. */
extern int ccdlib_debug;

/* "QUAMcluster.ccd.ccdlib." and number, in a buffer of the calling thread
 * that the next call on that thread reuses. */
char *ccdlib_msgid(int number);

/* The formatted text itself. */
void ccdlib_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* "<text>: <strerror(err)> (UNIX errno <err>)". */
void ccdlib_unix_err(int number, int err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* "<text>: cm error: <cm_sperror()>". */
void ccdlib_cm_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* clnt_spcreateerror of the text: the text and the reason of the last failed
 * client creation. */
void ccdlib_clnt_spcreateerr(int number, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* clnt_sperror of clnt and the text: the text and the reason of the client's
 * last failed call. */
void ccdlib_clnt_sperr(int number, CLIENT *clnt, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* "netdir error: <text>: <netdir_sperror()>". */
void ccdlib_netdir_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* "netconf error: <text>: <nc_sperror()>". */
void ccdlib_nc_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Turns debug lines on for the rest of the process. */
void ccdlib_debug_on(void);

/* When debug lines are on, writes "<identifier of 0> <text>\n" on the standard
 * error stream; otherwise does nothing (the arguments are not formatted). */
void ccdlib_debug_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
