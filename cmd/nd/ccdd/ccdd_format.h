/* CCD file engine: the CCD file's text (rows, format rows, consistency record)
 * and its limits. */
#ifndef CCDD_FORMAT_H
#define CCDD_FORMAT_H

#include <stddef.h>
#include <stdint.h>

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

/* White space, everywhere in the engine. */
#define CCD_WHITESPACE " \t\n\v\f\r"

/* Separator of keys, values and columns, and of the record's fields. */
#define CCD_SEP ':'
#define CCD_SEP_STR ":"

/* First character of a comment line (column 0 only). */
#define CCD_COMMENT '#'

/* Wildcard byte of search lists; callers map their own wildcard to it. */
#define CCD_WILDCHAR '\013'

/* --- limits --------------------------------------------------------------- */

/* Longest CCD text (name, key, column list, value list, row a writer makes). */
#define CCD_MAX_TEXT 1024
/* Longest line a reader accepts, its newline included. */
#define CCD_MAX_LINE 1025
/* Limit the row reader passes to the line reader: one more character than a
 * line may hold with its newline, so a line that is too long is seen as such. */
#define CCD_READ_LIMIT 1034
/* Size of the open database's line buffer. */
#define CCD_LINEBUF_SIZE 2068
/* Columns per format, row or search list; elements of a format request. */
#define CCD_MAX_COLS 32
/* Longest element of a ':'-separated list, and the slot that holds one. */
#define CCD_MAX_ELEM 1033
#define CCD_ELEM_SIZE 1034
/* Buffers for a key or a value as the reader delivers them. */
#define CCD_KEY_SIZE 1034
#define CCD_VALUE_SIZE 1034

/* --- format rows ---------------------------------------------------------- */

#define CCD_FMT_SUFFIX "_fmt"
#define CCD_IDX_SUFFIX "_idx"
#define CCD_SYNC_SUFFIX "_sync"
#define CCD_FMT_KEY_FMT "%s_fmt"   /* with the major key */
#define CCD_IDX_KEY_FMT "%s_idx"   /* with the major key */
#define CCD_SYNC_KEY_FMT "%s_sync" /* with the major key */
#define CCD_FMT_COL_FMT ":%s"      /* each column name after K_fmt */
#define CCD_IDX_ROW_FMT "%s_idx:%s\n"
#define CCD_SYNC_ROW_FMT "%s_sync:%s\n"
/* Sync text meaning "none"; the sync list keeps it as an absent text. */
#define CCD_NOFREEZE "ccd_nofreeze"

/* --- consistency record ----------------------------------------------------- */

/* Keyword of the record row, and how many characters of a line identify it. */
#define CCD_CHK "CCD_CHK"
#define CCD_CHK_LEN 7

/* The record's pieces, written one after another in this order:
 *     CCD_CHK:<date>:<gennum>:<length>:<restore>:<members>:<checksum>:\n
 * No white space; the record counts in neither its own length nor checksum. */
#define CCD_CHK_KEYWORD_FMT "%s:"
#define CCD_CHK_DATE_FMT "%s:"
#define CCD_CHK_GENNUM_FMT "%ld:"
#define CCD_CHK_LENGTH_FMT "%d:"
#define CCD_CHK_RESTORE_FMT "%d:"
#define CCD_CHK_MEMBERS_FMT "%s:"
#define CCD_CHK_CHECKSUM_FMT "%lld:\n"

/* Date text: writers put at most CCD_DATE_MAX characters, readers accept
 * CCD_DATE_READ_MAX. A field sized CCD_DATE_SIZE holds what a reader accepts. */
#define CCD_DATE_MAX 20
#define CCD_DATE_READ_MAX 21
#define CCD_DATE_SIZE (CCD_DATE_READ_MAX + 1)
/* Member list: node numbers in ascending order separated by ','. */
#define CCD_MEMBERS_MAX 1024
#define CCD_MEMBERS_SIZE (CCD_MEMBERS_MAX + 1)
#define CCD_MEMBER_SEP ','
/* Restore flag values: written when fewer than all / all nodes were up. */
#define CCD_RESTORE_PARTIAL 3
#define CCD_RESTORE_FULL 4

/* Value of a date or member text that is not known. */
#define CCD_UNKNOWN_TEXT "???????"
/* Generation number or restore flag that is not known. */
#define CCD_UNKNOWN_NUM (-1)

/* Header of an update request: a machine-order 32-bit generation number and
 * 21 bytes of date text. */
#define CCD_REQ_DATE_SIZE 21
#define CCD_REQ_HEADER_SIZE 25

/* --- companion files ---------------------------------------------------------- */

/* The previous version of the CCD file, kept beside it (with the CCD file's
 * name). */
#define CCD_SHADOW_FMT "%s.shadow"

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
