/* CCD file engine: tagged allocation, numbered reporting, process-wide
 * settings, time and the text utilities that take CCD rows apart. */
#ifndef CCDD_SUPPORT_H
#define CCDD_SUPPORT_H

#include <stddef.h>
#include <time.h>

#include "ccd_codes.h"
#include "ccdd_limits.h"
#include "errorlog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message numbers the engine uses. */
#define CCDD_MSG_DEBUG 0       /* debug messages */
#define CCDD_MSG_NOMEM 4000    /* memory exhausted */
#define CCDD_MSG_OPEN 4200     /* a file cannot be opened */
#define CCDD_MSG_STAT 4201     /* a file cannot be examined or reopened */
#define CCDD_MSG_SEEK 4202     /* a seek fails */
#define CCDD_MSG_READ 4203     /* no open stream; a checksum read fails */
#define CCDD_MSG_WRITE 4204    /* a write fails */
#define CCDD_MSG_NOSHARED 4303 /* the shared CCD directory is missing */
#define CCDD_MSG_RENAME 4304   /* a rename fails */
#define CCDD_MSG_LINELEN 5301  /* a CCD line is too long */
#define CCDD_MSG_CONSIST 5302  /* the consistency record fails */

/* ---- allocation --------------------------------------------------------- */

/* Start-up entry of the allocation module; does nothing. */
void ccd_alloc_init(void);

/* size bytes of uninitialised memory, or NULL after message 4000
 * "ccd_malloc error <tag>: size=<size>" (system log and console). A size of
 * 0 gives a valid pointer of its own. The tag names the allocation in that
 * message only. Release with ccd_free. */
void *ccd_malloc(size_t size, const char *tag);

/* Releases memory from ccd_malloc; NULL is ignored. The tag is not used. */
void ccd_free(void *ptr, const char *tag);

#ifdef CLUSTER_TEST_SEAMS
/* Test builds only: the n-th ccd_malloc call from now fails as if memory were
 * exhausted (0 = never) and the call count starts again at 0. */
void ccd_alloc_fail_at(long n);
/* ccd_malloc calls since the last ccd_alloc_fail_at. */
long ccd_alloc_calls(void);
#endif

/* ---- reporting ----------------------------------------------------------- */

/* Every form formats the caller's text (cut at 255 characters), adds the
 * form's suffix (the finished text is cut at 255 characters too), sends it to
 * the system log when 2000 <= number < 7000 and always shows it on the
 * console, as literal text. errno is unchanged on return. Safe on any
 * thread (the identifier is built in a buffer of the calling thread). */

/* The formatted text itself. */
void ccdd_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* "<text>: <strerror(errnum)> (UNIX errno <errnum>)" */
void ccdd_unix_err(int number, int errnum, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* "<text>: cdb error: <cdb_sperrno(code)>" */
void ccdd_cdb_err(int number, int cdb_code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* "<text>: tli error: <t_errlist[t_errno]>" */
void ccdd_tli_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* "netdir error: <text>: <netdir_sperror()>" */
void ccdd_netdir_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* "netconf error: <text>: <nc_sperror()>" */
void ccdd_nc_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* "<text>: cm error: <cm_sperror()>" */
void ccdd_cm_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* "<text>: svr error: <errno>", errno as the caller left it */
void ccdd_svr_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* "<text>: CCD file: <errno>", errno as the caller left it */
void ccdd_file_err(int number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Shown on the console only, under number 0, once ccdd_debug_on was called;
 * before that nothing is formatted at all. */
void ccdd_debug_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Turns debug messages on for the rest of the process: sets ccdd_debug, the
 * engine's debug switch, a process-wide setting of the system (0 at start,
 * 1 once this is called; nothing turns it off). */
void ccdd_debug_on(void);

/* "QUAMcluster.ccd.ccdd.<number>" (at most 63 characters) in a buffer of the
 * calling thread that the next call on that thread overwrites. */
char *ccdd_msgid(int number);

/* Sends text, as literal text, to the system log under id with priority
 * log_prio(number) when 2000 <= number < 7000; otherwise does nothing. */
void ccdd_log_error(int number, const char *id, const char *text);

/* ---- last configuration and time ----------------------------------------- */

/* The last-configuration flag, full_restart: a process-wide setting of the
 * system (0 at start) that the CCD daemon sets after a cluster
 * reconfiguration; while it is nonzero the integrity check also compares the
 * record's generation number, length and date with the database's. */
void set_up_last_config(int value);
/* 1 when the value last stored is nonzero, else 0. */
int up_last_config(void);

/* Seconds since the epoch. */
time_t ccd_abstime(void);

/* The current local time in ctime's 24-character form without its newline.
 * The text lives in the C library's static ctime buffer: the next call (or
 * any ctime call) overwrites it. */
char *ccd_getcurtime(void);

/* ---- text utilities ------------------------------------------------------
 * White space, here and everywhere in the engine, is blank, tab, newline,
 * vertical tab, form feed and carriage return, whatever the locale. */

/* Splits the first length characters of text (stopping early at a
 * terminator) at every ':' into elements, which has CCD_MAX_COLS slots of
 * CCD_ELEM_SIZE bytes. *count gets the number of elements: the number of ':'
 * plus one, or 0 for a length of 0 (slot 0 is then empty). Nothing is escaped
 * or trimmed. Returns 0, or CCD_R_STRTOOLONG (2) when the text has more than
 * CCD_MAX_COLS elements or an element longer than CCD_MAX_ELEM characters;
 * then only the first CCD_MAX_COLS elements are stored, each cut to fit and
 * terminated, and *count is at most CCD_MAX_COLS. */
int extract_element(const char *text, int length, int *count, char elements[][CCD_ELEM_SIZE]);

/* Leading characters of text that are neither white space, ':' nor the
 * terminator (0 for NULL). */
int getkeylen(const char *text);

/* strlen of text (0 for NULL). */
int getvallen(const char *text);

/* Removes trailing white space in place. */
void trailingws(char *text);

/* Appends text to the growable text *buffer, whose allocated size the caller
 * keeps in *size (a NULL buffer with size 0 starts a new one). Grows by
 * doubling (allocation tag "SRTCAT") until the result fits with its
 * terminator. Returns 0, or CCD_R_MALLOC (19) when memory is exhausted, with
 * *buffer, its text and *size unchanged. Release the buffer with ccd_free. */
int safe_strcat(char **buffer, const char *text, size_t *size);

#ifdef __cplusplus
}
#endif

#endif
