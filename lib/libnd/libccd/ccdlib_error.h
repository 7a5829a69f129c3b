/* CCD client library: the numbers of its own console messages. The
 * reporting forms that write them are declared in ccdlib.h. */
#ifndef CCDLIB_ERROR_H
#define CCDLIB_ERROR_H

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

#ifdef __cplusplus
}
#endif

#endif
