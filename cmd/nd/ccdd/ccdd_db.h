/* CCD file engine: the open-database record, one per CCD file. */
#ifndef CCDD_DB_H
#define CCDD_DB_H

#include <stdint.h>

#include "ccdd_format.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_stream;  /* buffered stream of the open file */
struct ccdd_keyfmt; /* sync list element */

/* Words of the member set: node n is bit n % 32 of word n / 32. */
#define CCD_MEMBER_WORDS 4

/* State value the engine gives a database whose open failed. */
#define CCD_DB_INVALID 0
/* State a daemon query needs; the daemon sets it. */
#define CCD_DB_VALID 4

/*
 * The owner allocates the record cleared to zero, sets name (and, for the
 * daemon, its own fields), opens it with ccdopen and releases it after the last
 * ccdclose; the engine never allocates or frees it. The record has no lock: one
 * thread uses it at a time.
 *
 * Closed: stream and linebuf are null and the current values are unknown
 * (gennum and restore -1, checksum and length 0, date and members
 * CCD_UNKNOWN_TEXT; a record cleared to zero counts as closed too). Open:
 * stream and linebuf are present and the current values come from the file's
 * consistency record, or, without a usable record, length is the file's size.
 */
typedef struct ccd_db {
    /* Membership, filled by the daemon; the engine only reads it. */
    int16_t node_count;                    /* configured cluster nodes */
    int16_t node_id;                       /* this node's number */
    int shared_ccd;                        /* nonzero: write the shared sync file */
    uint32_t up_count;                     /* nodes up now */
    uint32_t member_set[CCD_MEMBER_WORDS]; /* current members */
    int free_flag;                         /* 1 while no daemon query runs */

    /* Record values: current (of the open file), next (from a request) and
     * last (current at the last close, for ccdflush to compare with). */
    int32_t gennum;
    int32_t new_gennum;
    int32_t last_gennum;
    char date[CCD_DATE_SIZE];
    char new_date[CCD_DATE_SIZE]; /* at most CCD_DATE_MAX characters */
    char last_date[CCD_DATE_SIZE];
    int64_t checksum;
    int64_t last_checksum;
    int last_length;
    char members[CCD_MEMBERS_SIZE];
    char last_members[CCD_MEMBERS_SIZE];
    int restore;
    int last_restore;
    int saved_restore; /* restore flag when a reconfiguration began */

    int state; /* CCD_DB_INVALID after a failed open; otherwise the daemon's */

    const char *name;       /* path of the CCD file; the owner's, set before opening */
    const char *shared_dir; /* two-node shared CCD directory; the daemon's */

    struct ccd_stream *stream; /* the open file; null while closed */
    int length;                /* offset of the record line, or the file's size */
    char *linebuf;             /* CCD_LINEBUF_SIZE bytes while open (tag "CCDOPEN") */
    int linepos;               /* row reader's cursor into linebuf */

    struct ccdd_keyfmt *synclist; /* built by ccdopen mode 7; owned by the record */
} ccd_db;

/* 1 when the database is open (stream and line buffer present), else 0. */
int ccdd_db_is_open(const ccd_db *db);

/* Sets the current record values to unknown. */
void ccdd_db_set_unknown(ccd_db *db);

/* Moves the current record values into the last values (on close). */
void ccdd_db_save_last(ccd_db *db);

/* Copies text into a date field of db (date, new_date or last_date), cut at
 * limit characters (at most CCD_DATE_READ_MAX). */
void ccdd_db_set_date(char dst[CCD_DATE_SIZE], const char *text, int limit);

/* Copies text into a member field of db (members or last_members), cut at
 * CCD_MEMBERS_MAX characters. */
void ccdd_db_set_members(char dst[CCD_MEMBERS_SIZE], const char *text);

/* 1 when node n is set in db's member set, else 0 (also for n out of range). */
int ccdd_db_is_member(const ccd_db *db, int n);

#ifdef __cplusplus
}
#endif

#endif
