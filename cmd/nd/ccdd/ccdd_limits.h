/* CCD file engine: every limit of the CCD file's text and of the buffers that
 * hold its pieces, in one place. */
#ifndef CCDD_LIMITS_H
#define CCDD_LIMITS_H

/* --- texts and lines ------------------------------------------------------- */

/* Longest CCD text (name, key, column list, value list, row a writer makes). */
#define CCD_MAX_TEXT 1024
/* Longest line a reader accepts, its newline included. */
#define CCD_MAX_LINE 1025
/* Limit the row reader passes to the line reader: more than a line may hold
 * with its newline, so a line that is too long is seen as such. */
#define CCD_READ_LIMIT 1034
/* Size of the open database's line buffer. */
#define CCD_LINEBUF_SIZE 2068
/* Buffers for a key or a value as the reader delivers them. */
#define CCD_KEY_SIZE 1034
#define CCD_VALUE_SIZE 1034

/* --- ':'-separated lists ------------------------------------------------------ */

/* Elements of a list: columns of a format, a row or a search list, elements
 * of a format request; the arrays that hold a list have this many slots. */
#define CCD_MAX_COLS 32
/* Longest element of a list, and the slot that holds one with its terminator. */
#define CCD_MAX_ELEM 1033
#define CCD_ELEM_SIZE 1034
/* Size of the search list buffer that fmtcol_exist fills. */
#define CCD_SEARCH_SIZE CCD_ELEM_SIZE

/* --- consistency record ------------------------------------------------------ */

/* Date text: writers put at most CCD_DATE_MAX characters, readers accept
 * CCD_DATE_READ_MAX. A field sized CCD_DATE_SIZE holds what a reader accepts. */
#define CCD_DATE_MAX 20
#define CCD_DATE_READ_MAX 21
#define CCD_DATE_SIZE (CCD_DATE_READ_MAX + 1)
/* Member list: node numbers separated by ','. */
#define CCD_MEMBERS_MAX 1024
#define CCD_MEMBERS_SIZE (CCD_MEMBERS_MAX + 1)

/* --- update requests ---------------------------------------------------------- */

/* Header of an update or reconfiguration request: a machine-order 32-bit
 * generation number and CCD_REQ_DATE_SIZE bytes of date text. */
#define CCD_REQ_DATE_SIZE 21
#define CCD_REQ_HEADER_SIZE 25

#endif
