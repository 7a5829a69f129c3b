/* CCD client library: the public interface for programs.
 *
 * A program reaches the CCD through a handle. A daemon handle (ccd_attach)
 * sends every operation to the CCD daemon of this host over ONC RPC (only to
 * a daemon whose connection belongs to root or to the caller's effective
 * user: any local user may register the daemon's program, and a call that
 * reaches another user's server gives 1 with message 4403); a static
 * handle (ccd_attach_static) reads a CCD file directly with the file engine
 * and answers only queries. Every operation returns a CCD result code
 * (ccd_codes.h; texts through ccd_perror).
 *
 * Connections: while a process holds at least one attached daemon handle,
 * the library keeps one connection to the daemon (close-on-exec, never on a
 * descriptor 0-2) for the queries and attaches of all its handles; the last
 * ccd_deattach closes it. A child after fork does not use its parent's: its
 * first call connects anew. A connection the daemon closed is replaced, and
 * a query or attach it lost unanswered is sent again on a new one. Every
 * update (format, add_unique, remove, remove_format, restore) goes over a
 * connection of its own, closed when it returns, and is never sent twice.
 *
 * Threads: all daemon calls of a process are serialised by one library mutex,
 * held from before a request until its reply has been consumed, through every
 * retry pause and membership wait; ccd_deattach takes it too, to count the
 * handle out. Handles have no lock: one thread uses a handle at a time, and a
 * handle is not changed or released while another thread uses it. Static
 * access takes no lock.
 *
 * Texts given to the library are plain ASCII of at most 1024 characters;
 * white space is removed from them before use. */
#ifndef CCDLIB_H
#define CCDLIB_H

#include <rpc/rpc.h> /* CLIENT, for ccdlib_clnt_sperr */

#include "ccd_codes.h"
#include "ccdlib_control.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCD_NCODES 85 /* result codes 0 .. CCD_NCODES - 1 */

/* Process-wide default wildcard character of queries; every attach sets the
 * handle's wildcard from it. */
#define WILDECHAR_DEFAULT '*'

struct ccd_db; /* the file engine's open-database record */

/* A CCD handle, of either kind. Owned by the caller from its attach to its
 * own detach operation (ccd_deattach for a daemon handle, ccd_deattach_static
 * for a static one); the two kinds are not interchangeable. */
typedef struct ccd_handle {
    char *clustname;       /* daemon handle: the cluster name; static: NULL */
    char *filename;        /* static handle: the CCD file's path */
    struct ccd_db *db;     /* static handle: the open CCD file */
    char wildchar;         /* wildcard of queries */
    long gennum;           /* daemon handle: generation last reported */
    unsigned int flag;     /* daemon handle: request flag, 0 or 1 (default 1) */
    int timeout;           /* daemon handle: seconds per call (default 120) */
    unsigned int attempts; /* daemon handle: tries per call; ~0u: no limit */
    int wait_reconfig;     /* daemon handle: 1 waits out reconfigurations */
} ccd_handle;

/* Attaches to the CCD of the cluster clustname through this host's CCD
 * daemon. On success *handle receives a new daemon handle with timeout 120,
 * attempts 1, flag 1, wait_reconfig 0 and wildcard '*', and the result is 0.
 * A NULL name gives 10 with *handle NULL. After any failure no handle and no
 * memory remain. */
int ccd_attach(const char *clustname, ccd_handle **handle);

/* Releases a daemon handle; sends nothing. The last one attached in the
 * process closes the library's connection to the daemon. 0, or 10 for NULL
 * or a static handle (which only ccd_deattach_static releases). */
int ccd_deattach(ccd_handle *handle);

/* Opens the CCD file at path for static access (no daemon). Waits while the
 * update lock exists. On success *handle receives a new static handle;
 * 17 when the file does not exist, 10 for a NULL path, otherwise the file
 * engine's open result (the engine opens the file read-write in its static
 * mode, so the caller needs write permission on it; a file without
 * consistency record is accepted). */
int ccd_attach_static(const char *path, ccd_handle **handle);

/* Closes the file and releases a static handle. 0, or 10 for NULL or a
 * daemon handle (which only ccd_deattach releases). */
int ccd_deattach_static(ccd_handle *handle);

/* Changes a setting of a daemon handle for its next call (ccdlib_control.h).
 * 10 for a handle that is not a daemon handle, 11 for an unknown operation,
 * 3 or 75 for a refused value (nothing changed). */
int ccd_control(ccd_handle *handle, int operation, int value);

/* ccd_control(handle, CCD_CTL_WILDCHAR, c). */
int ccd_wildchar(ccd_handle *handle, char c);

/* Daemon operations: each needs a daemon handle (10 otherwise). */

/* Defines the format of major key: its column list, index number and sync
 * text ("ccd_nofreeze" for none). */
int ccd_format(ccd_handle *handle, const char *key, const char *col_names, unsigned int idx,
               const char *sync);

/* Removes the format of major key. */
int ccd_remove_format(ccd_handle *handle, const char *key);

/* Adds the row (its value, columns separated by ':', without the key) under
 * key unless it is there already; col_names names its columns. */
int ccd_add_unique(ccd_handle *handle, const char *key, const char *row, const char *col_names);

/* Removes the rows of key whose columns col_names equal col_entries. A NULL
 * list counts as empty. */
int ccd_remove(ccd_handle *handle, const char *key, const char *col_entries, const char *col_names);

/* Restores the rows of key from text (sent with its terminating zero byte)
 * together with the generation number the handle last saw. */
int ccd_restore(ccd_handle *handle, const char *key, const char *text);

/* Queries the rows of key whose columns col_names match col_entries (the
 * handle's wildcard matches any text); NULL lists count as empty. On entry
 * *len is how many bytes buf can take; it receives the result's length, or
 * with 12 ("buffer is too small") the length needed. Exactly that many bytes
 * are put into buf, with no terminator. 61: no row matched (buf untouched).
 * The handle's gennum is updated on 0 and 61. After a result without reply
 * (1, 14, 30, 35) and after 76 *len is 0; a refused handle or argument leaves
 * it as it was. After the daemon's other failures *len is the length its
 * reply gives when that is not above what *len offered, else 0. A reply that
 * announces more bytes than *len offered, carries fewer than it announces,
 * answers 12 with a length of 4294967295, or
 * carries a code outside 0 .. 84 gives 35 with *len 0 and nothing copied.
 * Nothing a reply declares makes the query allocate more than *len offered
 * (and the text limits for names). The whole exchange, however slowly the
 * daemon answers, ends within the handle's time-out plus 5 seconds.
 *
 * A result of 10485760 bytes or more comes through a file that the daemon
 * creates for it (owned by the daemon's user, mode 0600) and that the query
 * reads and removes. A client running as another user than the daemon cannot
 * read it and gets 1. The file is taken only when its name is a result file
 * name and it is a regular file with one link, owned by root or by the
 * client's own user; otherwise the query gives 1 and removes nothing. A file
 * whose size is not the announced length gives 76 (the file is removed). */
int ccd_query(ccd_handle *handle, const char *key, char *buf, unsigned int *len,
              const char *col_entries, const char *col_names);

/* The same query answered from a static handle's file. A terminating zero is
 * added after the result, so buf needs one byte more than *len. Waits while
 * the update lock exists. Every answer comes from one whole version of the
 * file, the one at its path when the answer was read: a handle held open
 * across updates reopens the file when it has been replaced. */
int ccd_query_static(ccd_handle *handle, const char *key, char *buf, unsigned int *len,
                     const char *col_entries, const char *col_names);

/* True (1) for the result codes worth trying again: 4, 28, 34, 54 and 70. */
int ccd_retry_error(int code);

/* Copies the message text of code, with a terminating zero, into buf. On entry
 * *len is the number of characters buf takes besides that zero; on success it
 * receives the text's length. Returns CCD_R_SUCCEED; CCD_R_UNDEFCODE when code
 * is outside 0 .. 84 and CCD_R_BUFSMALL when the text is longer than *len
 * (buf and *len untouched on both); CCD_R_BADSTRING when buf or len is NULL.
 * Safe to call from any thread. */
int ccd_perror(int code, char *buf, unsigned int *len);

/* ---- numbered console messages and debug lines ---------------------------
 * Every form formats the caller's text (at most 255 characters), frames it
 * (again at most 255) and writes it as one console line on the standard
 * error stream under the identifier of the number, at the priority log_prio
 * gives it; the finished text is printed literally. Nothing reaches the
 * system log, errno is unchanged, and no lock is taken. */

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
