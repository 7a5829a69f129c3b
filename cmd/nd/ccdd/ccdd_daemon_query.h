/* CCD file engine: the CCD daemon's query entry, which answers a client's
 * query request with a reply ready to send. */
#ifndef CCDD_DAEMON_QUERY_H
#define CCDD_DAEMON_QUERY_H

#include "ccdd.h" /* the CCD daemon protocol's records (generated) */

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/* An answer of this many bytes or more travels in a result file. */
#define CCDD_LARGE_RESULT 10485760u

/* Result files tried for one answer before the query fails. */
#define CCDD_RESULT_TRIES 100

/*
 * Runs the query sequence (ccdd_query_seq) for major_key, the column names and
 * their search values (NULL counts as empty; values carry the wildcard as
 * CCD_WILDCHAR) on the daemon's open database, and returns the reply: ret the
 * result code, res.libcall 6 and res.ccdd_union_res_u.query_ack filled as
 * follows.
 *   gennum  db->gennum once the query got as far as an answer (0 or 61), else -1;
 *   len     the length of the whole answer (with 12 the length needed);
 *   data    an inline answer (0 or 61 below CCDD_LARGE_RESULT bytes): exactly
 *           len bytes, no terminator; otherwise a 1-byte empty text (length 0
 *           after an allocation failure);
 *   file    NULL, or for an answer of CCDD_LARGE_RESULT bytes or more the path
 *           of a new file holding exactly its bytes (ret 0).
 * len is what the client can take, its terminator not counted.
 *
 * The database must be in state CCD_DB_VALID (31 otherwise) and free
 * (db->free_flag 1; 4 otherwise, the flag left as it is). It is marked busy
 * while the query runs and free again on every return after that. Other
 * results: 19 memory exhausted, 8 no format, 5 columns or values that do not
 * fit the format, 12 too long, 18 a format key that does not exist, 2, 20, 62
 * a failed read, 1 no result file could be written (message 4200 or 4204).
 *
 * Result files are named CL_QUERY_RESULT_PREFIX followed by fileuid, the
 * result file counter (a process-wide setting of the system, in decimal),
 * under cl_root(); the counter starts at 0 and runs up to
 * 2147483646, then again from 0. Each file is created exclusively, never
 * through a link, with permission 0600 (so only the daemon's user and root can
 * read it): a name that is taken by anything moves on to the next counter
 * value, CCDD_RESULT_TRIES times at most. The client deletes the file after
 * reading it.
 *
 * The data and the file name are allocated with ccd_malloc and belong to the
 * caller: release them with ccdd_query_res_free once the reply is sent. Not
 * for concurrent use on one database; the counter is not guarded either.
 */
ccdd_trans_res ccdd_query_ccd(struct ccd_db *db, const char *major_key, const char *col_names,
                              const char *col_entries, unsigned int len);

/* Releases what ccdd_query_ccd allocated in res and sets those pointers to
 * NULL (a second call does nothing). */
void ccdd_query_res_free(ccdd_trans_res *res);

#ifdef CLUSTER_TEST_SEAMS
/* Test builds only: sets the result file counter. */
void ccdd_set_fileuid(int value);
#endif

#ifdef __cplusplus
}
#endif

#endif
