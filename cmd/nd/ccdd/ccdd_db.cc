// CCD file engine: the open-database record's states and the helpers that
// keep its record values.
//
// States of a ccd_db
//
//   ZERO    as the owner made it: all fields zero, name set. Treated as CLOSED
//           with no record values (a zero date or member text is an empty one).
//   CLOSED  stream == NULL, linebuf == NULL, linepos == 0; current values
//           unknown; last values hold the record current at the last close.
//   OPEN    stream and linebuf present; current values from the file's record,
//           or, without a usable record, length = the file's size (and in
//           static mode every other current value unknown).
//
// Transitions
//
//   ZERO/CLOSED -> OPEN    ccdopen, on success. An open database given to
//                          ccdopen is closed first (ccdclose), so its stream
//                          and buffer are never lost.
//   ZERO/CLOSED -> CLOSED  ccdopen, on failure (state = CCD_DB_INVALID); a
//                          failure after the record was read passes through
//                          ccdclose, so the last values are overwritten.
//   OPEN -> CLOSED         ccdclose (ccdd_close_file): ccdd_db_save_last, then
//                          ccdd_db_set_unknown. A rewrite of the file closes
//                          first and reopens afterwards.
//   OPEN -> OPEN           the row reader, the queries and the sync list move
//                          only the stream position, linebuf and linepos.
//
// Invariants
//
//   1. stream != NULL if and only if linebuf != NULL.
//   2. While OPEN, linebuf holds CCD_LINEBUF_SIZE bytes and
//      0 <= linepos < CCD_LINEBUF_SIZE; linepos indexes the line last read.
//   3. date, new_date, last_date, members and last_members are always
//      terminated within their arrays; every write goes through
//      ccdd_db_set_date or ccdd_db_set_members.
//   4. The engine never changes the membership fields, free_flag, name or
//      shared_dir, and sets state only to CCD_DB_INVALID.
//   5. synclist is built only by ccdd_gen_synclist, changed only by the sync
//      list functions, and survives ccdclose.
//   6. Only one scan runs at a time: every lookup, query and list build rewinds
//      the stream and reads from the first line.

#include "ccdd_db.h"

#include <stdio.h>

extern "C" {

int ccdd_db_is_open(const ccd_db *db) {
    return db != nullptr && db->stream != nullptr && db->linebuf != nullptr;
}

void ccdd_db_set_date(char dst[CCD_DATE_SIZE], const char *text, int limit) {
    if (limit < 0) {
        limit = 0;
    }
    if (limit > CCD_DATE_READ_MAX) {
        limit = CCD_DATE_READ_MAX;
    }
    snprintf(dst, CCD_DATE_SIZE, "%.*s", limit, text != nullptr ? text : "");
}

void ccdd_db_set_members(char dst[CCD_MEMBERS_SIZE], const char *text) {
    snprintf(dst, CCD_MEMBERS_SIZE, "%s", text != nullptr ? text : "");
}

void ccdd_db_set_unknown(ccd_db *db) {
    db->gennum = CCD_UNKNOWN_NUM;
    db->length = 0;
    db->checksum = 0;
    db->restore = CCD_UNKNOWN_NUM;
    ccdd_db_set_date(db->date, CCD_UNKNOWN_TEXT, CCD_DATE_READ_MAX);
    ccdd_db_set_members(db->members, CCD_UNKNOWN_TEXT);
}

void ccdd_db_save_last(ccd_db *db) {
    db->last_gennum = db->gennum;
    db->last_length = db->length;
    db->last_checksum = db->checksum;
    db->last_restore = db->restore;
    ccdd_db_set_members(db->last_members, db->members);
    ccdd_db_set_date(db->last_date, db->date, CCD_DATE_READ_MAX);
}

int ccdd_db_is_member(const ccd_db *db, int n) {
    if (n < 0 || n >= 32 * CCD_MEMBER_WORDS) {
        return 0;
    }
    return (db->member_set[n / 32] >> (n % 32)) & 1u ? 1 : 0;
}

}  // extern "C"
