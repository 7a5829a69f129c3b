/* CCD file engine: row and format updates and whole-file restore, each a
 * rewrite of the CCD file through its shadow copy. */
#ifndef CCDD_UPDATE_H
#define CCDD_UPDATE_H

#include "ccdd_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/* Operation codes of ccdupdate. */
#define CCD_OP_FORMAT 1001     /* create a format: "KEY:INDEX:SYNC:COL..." */
#define CCD_OP_ADD 1002        /* add a row: "KEY\nVALUE" */
#define CCD_OP_REMOVE 1003     /* remove rows: "KEY:VALUE..." (empty matches all) */
#define CCD_OP_RMFORMAT 1020   /* remove a format: "KEY" */
#define CCD_OP_KEYRESTORE 1027 /* replace a key's rows: "KEY:ROW\nROW..." */

/* Rewrite modes of ccdaddrmrow. */
#define CCD_RW_REMOVE 0  /* drop the rows (or the format) the text names */
#define CCD_RW_ADD 1     /* insert the text after the key's _sync row */
#define CCD_RW_REPLACE 2 /* replace the key's rows by the text */

/*
 * An update request is a byte buffer: a machine-order 32-bit generation number,
 * 21 bytes of date text (at most 20 characters are taken) and the operation
 * data (request length - 25 bytes). Keys must be non-empty and hold neither
 * ':' nor white space, and must not begin with "CCD_CHK".
 *
 * ccdupdate creates the update lock file, moves the CCD file (db->name) to its
 * shadow, rewrites it with the operation, adds and checks a new consistency
 * record and, once the new file and its directory are on disk, removes the
 * lock. A lock left by an earlier rewrite that did not finish is taken over,
 * and the recovery (ccdd_recover_held) runs first: when the file still does
 * not verify afterwards, its result is given and nothing is touched. db must
 * have its name set; it is closed on return, success or failure.
 * On success the database's last values describe the new record and the shadow
 * holds the previous version. On failure the CCD file is the previous version
 * again (byte for byte) and the lock file stays in place, except when the lock
 * could not be created (13) or another update holds it (4): then nothing was
 * touched. Results: 0; 2, 3, 6, 38 bad operation data (6: fewer elements than
 * the operation needs; 2: more than 32 ':'-separated elements, an element of
 * more than 1033 characters, or a built row, format line or key of more than
 * 1024; 3: a bad key; 38: a request shorter than its header); 4; 13; 17 no CCD file;
 * 24 shadow trouble; 31 unknown code; 32 copy failed or nothing to remove; 19;
 * 1 format not in the sync list; the record routines' results.
 *
 * After a failure, errno holds the system's reason when a system call gave
 * it (a write refused for a full disk or a file size limit: 32), else 0.
 *
 * The sync list of db is changed by format creation and removal and not put
 * back when the update fails afterwards.
 */
int ccdupdate(struct ccd_db *db, int code, const char *request, int length);

/* ccdupdate under an update lock that the caller has taken (ccdd_lock_acquire)
 * and held while it read what the request is built from, such as the file's
 * generation number. The update takes the lock over and lets it go on return:
 * removed after success, left in place after a failure from the move to the
 * shadow on (as ccdupdate leaves it). A date refused before anything is
 * touched (42) removes the lock when it was made for this update. A lock that
 * is not held gives 38. *sync_ns, when not NULL, receives the nanoseconds the
 * new file and its directory took to reach the disk (unchanged on failure). */
int ccdd_update_held(struct ccd_db *db, ccdd_updlock *lock, int code, const char *request,
                     int length, long long *sync_ns);

/* What ccdupdate would answer for the request from its data alone, before it
 * takes the update lock: 0 when the data passes every check the operation
 * makes before it rewrites the file, else the result ccdupdate would give for
 * it (42, 31, 38, 6, 2, 3). Touches no file and no database. A daemon calls
 * it first, so that such a request is refused with nothing moved aside and
 * no lock left behind. */
int ccdd_check_update(int code, const char *request, int length);

/* Replaces the whole text of the CCD file by data[25..length) (the first 25
 * bytes are a request header that is not read) and adds a record from
 * db->new_gennum, db->new_date and restore_mode. The update lock is taken as
 * ccdupdate takes it: another update holds it, 4; it cannot be taken, 13;
 * nothing touched either way. Works without a CCD file too. db is closed on
 * return. On failure the previous version is back (or, when there was none,
 * no CCD file is left) and the lock file stays, as after a failed update;
 * errno then tells the system's reason, as for ccdupdate (1: the text could
 * not be written). */
int ccdrestore(struct ccd_db *db, const char *data, int length, int restore_mode);

/* ccdrestore under an update lock the caller has taken and held, which the
 * restore takes over and lets go on return, as ccdd_update_held does. */
int ccdd_restore_held(struct ccd_db *db, ccdd_updlock *lock, const char *data, int length,
                      int restore_mode);

/* The five operations. Each expects db closed and the CCD file moved to its
 * shadow; it stores the request's generation number and date in db and writes
 * the new CCD text (without a record) from the shadow. */
int ccdformat(struct ccd_db *db, const char *request, int length);
int ccdaddu(struct ccd_db *db, const char *request, int length);
int ccdremove(struct ccd_db *db, const char *request, int length);
int ccdrmformat(struct ccd_db *db, const char *request, int length);
int ccdkeyrestore(struct ccd_db *db, const char *request, int length);

/* Copies source line by line to db->name, leaving out every old record line
 * and inserting, dropping or replacing lines for key as mode says. 0; 24 when
 * source cannot be opened; 13 when db->name cannot be created; 32 when a write
 * or close fails, the read of source stops before its end, or, removing,
 * nothing matched (also for a missing argument, a mode other than the three or
 * a key of more than 1024 characters, before anything is opened). */
int ccdaddrmrow(struct ccd_db *db, const char *source, const char *key, const char *text, int mode);

#ifdef CLUSTER_TEST_SEAMS
/* Test builds only: 0 makes every rewrite reopen and read back the new file
 * with full scans, as it does after a copy that is not plain; 1 (the default)
 * leaves those scans out where their results are known. */
void ccdd_update_fast_reopen(int on);
#endif

#ifdef __cplusplus
}
#endif

#endif
