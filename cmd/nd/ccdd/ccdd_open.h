/* CCD file engine: opening, closing, flushing and reconfiguring a database. */
#ifndef CCDD_OPEN_H
#define CCDD_OPEN_H

#include <sys/stat.h>

#include "ccdd_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;
struct ccd_stream;

/* Open modes of ccdopen. A file "without a usable record" has no "CCD_CHK"
 * row or one that does not parse.
 *   0, 3, 4  read-write, created 0644 if missing; no record: length = size
 *   1        read-write, created if missing; no record: 26
 *   2        as 1, and the record must equal the one of the last close
 *   5        read-write, never created; no record: the current values are
 *            set to unknown
 *   6        read-only; no record: 26
 *   7        as 6, then the sync list is built
 * A record that is present is always checked against the text. */
enum ccd_open_mode {
    CCD_OPEN_RW = 0,
    CCD_OPEN_RW_CHK = 1,
    CCD_OPEN_FLUSH = 2,
    CCD_OPEN_RW3 = 3,
    CCD_OPEN_RW4 = 4,
    CCD_OPEN_STATIC = 5,
    CCD_OPEN_RDONLY = 6,
    CCD_OPEN_SYNCLIST = 7,
};

/* Opens db->name in the given mode. db must be closed. 0 on success with
 * db->stream and db->linebuf set; on failure db is closed and db->state is 0.
 * Results: 17 no file at the name, 13 a file that cannot be used (no
 * permission, a read-only file system, not a regular file: errno tells which),
 * 1 stat or allocation failure, 26 no
 * usable record where one is required, 42 to 48 a failed record check, the
 * sync list's result in mode 7, 38 for an unknown mode or a null db. */
int ccdopen(struct ccd_db *db, int mode);

/* The open flags of a mode (O_CLOEXEC is added by the stream). */
int ccdd_open_flags(int mode);

/* ccdopen on a stream the caller opened on db->name with ccdd_open_flags(mode)
 * (quietly, for instance, to tell a file an update has just moved aside from
 * one that cannot be opened). db takes the stream over, also on failure.
 * *opened (when not NULL) receives the file's fstat at the open, and
 * *had_record (when not NULL) 1 when the file had a usable record that
 * checked, else 0. */
int ccdd_open_stream(struct ccd_db *db, int mode, struct ccd_stream *stream, struct stat *opened,
                     int *had_record);

/* The result for a CCD file whose open failed with errnum: 17 when nothing is
 * there, 13 when something is that cannot be used. */
int ccdd_open_result(int errnum);

/* Closes an open db, moving its current record values into the last values and
 * resetting them to unknown. Does nothing to a closed one. */
void ccdclose(struct ccd_db *db);
void ccdd_close_file(struct ccd_db *db);

/* Gives a db whose stream was just opened its line buffer, empty. 0; or 1 when
 * it cannot be allocated: the failure is reported, the stream closed and
 * db->state is 0. */
int ccdd_open_linebuf(struct ccd_db *db);

/* ccdclose, then ccdopen in mode 2: fails when the file's record is no longer
 * the one that was current at the close. */
int ccdflush(struct ccd_db *db);

/* Gives the file a fresh record for the request's generation number and date,
 * the text unchanged. request is the head of an update request: a 32-bit
 * generation number in machine byte order, then 21 bytes of date text (at most
 * 20 characters are taken); nothing after them is read. A date no record can
 * carry (ccdd_date_fits_record: ':', a newline, leading white space) is
 * refused with 42 before the file is touched. The update lock is
 * taken as an update takes it (4 when another update holds it, 13 when it
 * cannot be taken; nothing touched either way). The new version (the text and
 * the new record) is written beside the file as "%s.new", checked, brought to
 * disk and renamed over the file: at every instant the file is the old or the
 * new version whole, and a failure leaves it as it was. The file and the new
 * one keep the file's mode and owner. On success db is open; on failure it is
 * closed. */
int ccdreconfig(struct ccd_db *db, const void *request);

/* ccdreconfig under an update lock the caller has taken and held (for
 * example while it read the generation number the request carries), which the
 * reconfiguration takes over and lets go on return. A lock left by an earlier
 * rewrite first runs the recovery (ccdd_recover_held); a file that still does
 * not verify is not touched. */
int ccdd_reconfig_held(struct ccd_db *db, ccdd_updlock *lock, const void *request);

#ifdef __cplusplus
}
#endif

#endif
