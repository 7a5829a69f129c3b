/* CCD file engine: the CCD file's text (rows, format rows, consistency
 * record); its limits are in ccdd_limits.h. */
#ifndef CCDD_FORMAT_H
#define CCDD_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "ccdd_limits.h" /* the lengths of every piece below */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A CCD file is a sequence of newline-ended lines, each one of:
 *   - a comment: '#' in column 0; skipped by readers, kept in place by rewrites;
 *   - an empty line: nothing but white space; skipped;
 *   - a row: a key (no white space, no ':'), ':', and a value made of columns
 *     separated by ':' (a column may be empty; none contains ':');
 *   - the consistency record, the row keyed CCD_CHK: exactly one, the last line.
 *
 * A major key K is described by three format rows written together and followed
 * by one empty line:
 *     K_fmt:col1:col2:...    the columns of every row of K, in order
 *     K_idx:<index>          the index value given when the format was created
 *     K_sync:<sync>          CCD_NOFREEZE when the key has no sync text
 * The rows of K stand together directly under K_sync, newest first.
 */

/* Separator of keys, values and columns, and of the record's fields. */
#define CCD_SEP ':'
#define CCD_SEP_STR ":"

/* First character of a comment line (column 0 only). */
#define CCD_COMMENT '#'

/* Wildcard byte of search lists; callers map their own wildcard to it. */
#define CCD_WILDCHAR '\013'

/* --- format rows ---------------------------------------------------------- */

#define CCD_FMT_SUFFIX "_fmt"
#define CCD_IDX_SUFFIX "_idx"
#define CCD_SYNC_SUFFIX "_sync"
#define CCD_FMT_KEY_FMT "%s_fmt" /* with the major key */
/* Sync text meaning "none"; the sync list keeps it as an absent text. */
#define CCD_NOFREEZE "ccd_nofreeze"

/* --- consistency record ----------------------------------------------------- */

/* Keyword of the record row, and how many characters of a line identify it. */
#define CCD_CHK "CCD_CHK"
#define CCD_CHK_LEN 7

/* The record, written piece by piece in this order (date text and member
 * list at most CCD_DATE_MAX and CCD_MEMBERS_MAX characters, the members in
 * ascending order separated by ','):
 *     CCD_CHK:<date>:<gennum>:<length>:<restore>:<members>:<checksum>:\n
 * No white space; the record counts in neither its own length nor checksum. */

/* Restore flag values: written when fewer than all / all nodes were up. */
#define CCD_RESTORE_PARTIAL 3
#define CCD_RESTORE_FULL 4

/* Value of a date or member text that is not known. */
#define CCD_UNKNOWN_TEXT "???????"
/* Generation number or restore flag that is not known. */
#define CCD_UNKNOWN_NUM (-1)

/* --- companion files ---------------------------------------------------------- */

/* The previous version of the CCD file, kept beside it (with the CCD file's
 * name). */
#define CCD_SHADOW_FMT "%s.shadow"
#define CCD_NEW_FMT "%s.new" /* a reconfiguration's new version, before its rename */

/* --- checksum ------------------------------------------------------------------- */

/* Adds every byte of data[0..n) to sum, each as a signed 8-bit value. */
int64_t ccdd_checksum_bytes(int64_t sum, const void *data, size_t n);

/* The checksum of a CCD text of length bytes: every byte of the first
 * length / 4 groups of four, then of the tail every byte but its first (a
 * one-byte tail adds nothing). This exact sum is what stored records carry. */
int64_t ccdd_checksum_text(const void *text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
