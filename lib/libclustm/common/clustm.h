/* Membership client: requests to the cluster membership daemon over the local
 * datagram transport, the cluster state, and the membership error number. */
#ifndef CLUSTM_H
#define CLUSTM_H

#include <stdint.h>

#include "tli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's address is CM_ADDR_PREFIX "-" cluster name. */
#define CM_ADDR_PREFIX "clustd.cmd"

/* A membership handle. It belongs to its caller from cm_getclustmbyname to
 * cm_freeclustmh. It has no lock: one thread runs one exchange on it at a
 * time (two exchanges at once would drop each other's replies). */
typedef struct clustm_handle {
    char *cluster;                 /* copy of the cluster name, in the handle's storage */
    int endpoint;                  /* own bound transport endpoint */
    struct tli_netconfig *netconf; /* the "ticlts" transport */
    int timeout_ms;                /* deadline of one exchange (15000) */
    int retry_ms;                  /* first wait for a reply (2000) */
} clustm_handle;

/* Request datagram, 20 bytes in native byte order; unused bytes are zero. */
typedef struct cm_request {
    int32_t version; /* always 1 */
    int32_t cmd;     /* CM_REQ_... */
    int32_t reqid;   /* set by each exchange */
    union {
        int16_t nodeid;      /* requests 0 and 1 */
        int32_t first_value; /* request 8 */
    };
    int32_t second_value; /* request 8 */
} cm_request;

/* Reply datagram, exactly 48 bytes; the state part is filled for request 5. */
typedef struct cm_reply {
    int32_t reqid;
    int32_t status; /* CM_ST_... */
    int16_t nnodes;
    int16_t aux16;
    int32_t aux1;
    int32_t aux2;
    int32_t aux3;
    int32_t aux4;
    int32_t state; /* daemon's node state; low 8 bits used */
    int32_t aux5;
    uint32_t mask_b; /* bit i: node i */
    uint32_t mask_a;
    int32_t aux6;
} cm_reply;

#define CM_PROTO_VERSION 1
#define CM_REQUEST_SIZE 20
#define CM_REPLY_SIZE 48

/* Request codes */
#define CM_REQ_STOP_NODE 0
#define CM_REQ_ABORT_NODE 1
#define CM_REQ_STOP_ALL 2
#define CM_REQ_ABORT_ALL 3
#define CM_REQ_RECONFIGURE 4
#define CM_REQ_GETSTATE 5
#define CM_REQ_ABORTPARTITION 6
#define CM_REQ_CONTINUEPARTITION 7
#define CM_REQ_CONNECTIVITY_CHANGE 8

/* Reply status */
#define CM_ST_DONE 0
#define CM_ST_PERM 1
#define CM_ST_BADNODE 2
#define CM_ST_VERSION 3

/* Membership error numbers; cm_errstr[n] is the text of n for 0 <= n < cm_nerr. */
#define CM_ENOERR 0
#define CM_EBADCLUSTER 1 /* never set by this client */
#define CM_EBADNODE 2
#define CM_EINVAL 3
#define CM_EPERM 4
#define CM_ETIMEDOUT 5
#define CM_ENOMEM 6
#define CM_EVERSION 7
#define CM_ECOMM 8

extern const char *const cm_errstr[];
extern const int cm_nerr;

/* The main thread's error number. Every other thread has a number of its own;
 * read the calling thread's through __cm_errno. */
extern int cm_errno;
/* Address of the calling thread's error number (the process-wide cm_errno in
 * the main thread, or when no cell of the thread's own can be had). */
int *__cm_errno(void);
/* Text of the calling thread's error number ("unknown error" outside the table). */
const char *cm_sperror(void);
/* Writes prefix, ": ", that text and a newline on the standard error stream. */
void cm_perror(const char *prefix);

/* Node sets: CM_NODESET_WORDS words; node n is bit n % 32 of word n / 32. */
#define CM_NODESET_WORDS 4
#define CM_NODESET_MAX (CM_NODESET_WORDS * 32)
/* Non-zero when node is in set; 0 for a node outside 0..CM_NODESET_MAX-1 or no set. */
int __clustm_ns_test(const uint32_t *set, int node);

/* The cluster state, filled by cm_getstate. */
typedef struct cm_state {
    int16_t nnodes; /* node numbers covered by the sets */
    int16_t aux16;
    int state; /* 0 to 9: see cm_convstate */
    int aux1;
    int aux2;
    int aux3;
    int aux4;
    int aux5;
    uint32_t *set_a; /* allocated; nodes in mask A */
    uint32_t *set_b; /* allocated; nodes in mask B */
    int aux6;
} cm_state;

/* The state conversion: the daemon's node state (low 8 bits) with aux3 and
 * aux4 to the state of cm_state. */
int cm_convstate(int32_t daemon_state, int32_t aux3, int32_t aux4);

/* Returns a new handle for cluster, or NULL with the error number set (6 no
 * memory, 8 transport unavailable or no name). The name is not checked here:
 * a name that cannot form the daemon's address fails each exchange with 8. */
clustm_handle *cm_getclustmbyname(const char *cluster);
/* Closes the endpoint and frees the handle; NULL is ignored. */
void cm_freeclustmh(clustm_handle *h);

/* One exchange (internal to the operations below): sends req (its version and
 * reqid are set here) to the daemon, resending with a growing wait until a
 * reply from the daemon's address to this request is accepted or the deadline
 * passes; the accepted reply is copied to rep. Stores the status as the error
 * number (0, 2, 4, 5, 7 or 8); returns 0 when it is 0, else -1. */
int call_rpc(cm_request *req, cm_reply *rep, clustm_handle *h);

/* Requests: 0 on success, -1 with the error number set. */
int cm_stop_node(clustm_handle *h, int16_t nodeid);
int cm_abort_node(clustm_handle *h, int16_t nodeid);
int cm_stop_all(clustm_handle *h);
int cm_abort_all(clustm_handle *h);
int cm_reconfigure(clustm_handle *h);
int cm_abortpartition(clustm_handle *h);
int cm_continuepartition(clustm_handle *h);
int cm_connectivity_change(clustm_handle *h, int32_t first_value, int32_t second_value);

/* Asks for the cluster state and fills st. Both set references are cleared on
 * entry (release an earlier state first); on success both sets are allocated
 * until cm_freestate, on failure st holds none. */
int cm_getstate(clustm_handle *h, cm_state *st);
/* Releases the sets of st and clears them; a second call does nothing. */
void cm_freestate(cm_state *st);

/* cm_control operations */
#define CM_SET_TIMEOUT 1 /* value: the new timeout_ms, as (void *)(intptr_t)ms */
#define CM_GET_TIMEOUT 2 /* value: int * receiving timeout_ms */
#define CM_SET_RETRY 3   /* value: the new retry_ms, as (void *)(intptr_t)ms */
#define CM_GET_RETRY 4   /* value: int * receiving retry_ms */

/* Reads or changes the handle's timing. 0, or -1 with error number 3 for an
 * unknown operation, no handle, a NULL pointer, a negative timeout or a retry
 * below 1 ms. */
int cm_control(clustm_handle *h, int op, void *value);

#ifdef __cplusplus
}
#endif

#endif
