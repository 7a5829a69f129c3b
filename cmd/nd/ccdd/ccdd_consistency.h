/* CCD file engine: the consistency record, its checksum and the integrity check. */
#ifndef CCDD_CONSISTENCY_H
#define CCDD_CONSISTENCY_H

#include <stddef.h>
#include <stdint.h>

#include "ccdd_format.h"
#include "ccdd_limits.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;
struct ccd_stream;

/* The consistency record in memory. Filled by extract_consistency; the checks
 * take it by reference and never change it. */
struct ccd_consistency {
    int length;                     /* offset of the record line in the file */
    int64_t checksum;               /* checksum of the first length bytes */
    int32_t gennum;                 /* generation number */
    int restore;                    /* restore flag, 3 or 4 */
    char members[CCD_MEMBERS_SIZE]; /* node numbers separated by ',' */
    char date[CCD_DATE_SIZE];       /* date text, no ':' */
};
typedef struct ccd_consistency ccd_consistency;

/* Reads the file's record: the first "CCD_CHK" row, parsed. 0, or the
 * lookup's result (18 none, 31 no stream, 2, 19, 20, 62) or the parser's. */
int ccdconsistency(struct ccd_db *db, struct ccd_consistency *rec);

/* Parses the record's value (the line after "CCD_CHK:"). 0; 42 when the date
 * has more than CCD_DATE_READ_MAX characters; 45 when the member list has
 * more than CCD_MEMBERS_MAX; 20 when a field lacks its ending ':' or a
 * number does not fit its field. rec is filled only on 0. */
int extract_consistency(const char *value, struct ccd_consistency *rec);

/* Writes a new record at db->length from new_gennum, new_date, the membership
 * and the checksum of the text. The database is open and its file holds no
 * record. A text whose last line lacks its newline gets one first (length
 * grows by one), so the record is a line of its own. 0 or 26. Sets the current values of db before
 * writing; they stay set when a write fails. Not reentrant. */
int ccd_add_consistent(struct ccd_db *db, int restore_mode);

/* Cuts db's file to db->length, leaving db as a close and a reopen in mode 0
 * would: last values saved, current values unknown, length the new size. The
 * file stays open, so no reopen can fail. 0, or 1 when the cut fails (db is
 * then closed). A closed db is cut and reopened, with the reopen's result. */
int ccd_rm_consistent(struct ccd_db *db);

/* Replaces the file's record (if any) by a fresh one (ccd_rm_consistent, then
 * ccd_add_consistent). db must be open; it is open again on success. 26, with
 * the file untouched, when a record row exists but does not stand at
 * db->length as the last line (a record that does not parse); the lookup's
 * failure (other than 18, no record) likewise. */
int ccdaddconsistent(struct ccd_db *db, int restore_mode);

/* The integrity check: a "CCD_CHK" line at rec->length, (with the
 * last-configuration flag set) gennum, length and date equal to db's, and the
 * checksum of the text equal to rec->checksum. 0, 26, 42, 43, 44 or 46. */
int ccd_chk_integrity(struct ccd_db *db, const struct ccd_consistency *rec);

/* ccd_chk_integrity on a copy of rec. */
int ccdcheck(struct ccd_db *db, const struct ccd_consistency *rec);

/* 0 when a line beginning with "CCD_CHK" starts at offset length; 18 when no
 * line is there; 26 otherwise or when the seek fails. */
int verify_ccd_length(struct ccd_db *db, int length);

/* rec against the values db held at its last close, first difference wins:
 * checksum 46, length 43, restore 48, gennum 44, date 42, members 45; else 0. */
int check_last_consistency(struct ccd_db *db, const struct ccd_consistency *rec);

/* a against b, first difference wins: date 42, length 43, gennum 44,
 * members 45, checksum 46, restore 48; else 0. Reports nothing. */
int ccdcompare_consistency(const struct ccd_consistency *a, const struct ccd_consistency *b);

/* The member list of db's membership ("0,2"; empty without members) into text
 * (size bytes; a list that does not fit is cut at the last whole number). */
void ccdmembers(struct ccd_db *db, char *text, size_t size);

/* Checksum of the first db->length bytes of db's file, read through its
 * stream (which is rewound first). 1 with *sum set, -1 on a read failure. */
int ccdchecksum(struct ccd_db *db, int64_t *sum);

/* The checksum of the first length bytes read through stream from its start
 * (bytes past the end of the file count as 0). 1 with *sum set, -1 on a read
 * failure, reported with message 4203. */
int ccdd_stream_checksum(struct ccd_stream *stream, long long length, int64_t *sum);

/* Restore flag for a new record: 4 when every configured node is up; with
 * restore_mode 4 a saved flag of 3 or 4 is kept; 3 when fewer are up. */
int ccdflagrestore(struct ccd_db *db, int restore_mode);

/* The current time in the engine's date form, e.g. "Wed Jun 30 21h49m08 2021"
 * (24 characters, no ':'). Storage is overwritten by the next call. */
char *ccddate(void);

/* 1 when a date text can stand in a record: it holds no ':' (which would
 * split the record's fields) and no line end, and does not begin with white
 * space (which a reader skips, so it would read back as another date); else
 * 0. */
int ccdd_date_fits_record(const char *date);

#ifdef __cplusplus
}
#endif

#endif
