/* CCD file engine: the row reader, lookups by key and queries by column values. */
#ifndef CCDD_QUERY_H
#define CCDD_QUERY_H

#include "ccdd_format.h"
#include "ccdd_limits.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/*
 * Every function here works on an open database (ccdopen) and is a scan of its
 * one stream: lookups and queries rewind it and read from the first line, so
 * only one may run on a database at a time. Results are ccd_result codes.
 */

/* --- row reader ------------------------------------------------------------ */

/* Reads the next row line into db->linebuf, skipping comments ('#' in column
 * 0) and lines of white space, with trailing white space removed and
 * db->linepos at its start. 0; 18 at the end of the file; 2 for a line longer
 * than CCD_MAX_LINE with its newline (message 5301); 20 for a line holding a
 * NUL byte; 62 when db has no stream (message 4203). */
int getnextline(struct ccd_db *db);

/* Reads the next row: key (up to white space or ':') and value (the rest of
 * the line after the first ':' and any white space) into buffers of
 * CCD_KEY_SIZE and CCD_VALUE_SIZE bytes. 0, getnextline's result, or 20 when
 * the line has no ':'. */
int do_read(struct ccd_db *db, char *key, char *value);

/* Moves db->linepos over white space. 0. */
int findkey(struct ccd_db *db);

/* Moves db->linepos past the first ':' from it and the white space after.
 * 0, or 20 when no ':' follows. */
int findvalue(struct ccd_db *db);

/* --- lookups and queries ------------------------------------------------------ */

/* Lists (search, columns, values, row texts) given as NULL count as empty. */

/* The value of the first row whose key is exactly key: 0 with *value a new
 * copy (tag "VAL", released by the caller with ccd_free); otherwise *value is
 * NULL and the result is 31 (no stream), 18 (no such row), 19 (no memory,
 * message 4000) or the reader's failure (2, 20, 62). */
int ccdmatch(struct ccd_db *db, const char *key, char **value);
int do_match(struct ccd_db *db, const char *key, char **value);

/* The rows of major key key whose columns match search (see col_wild_exist),
 * in file order, as "key:value" joined by newlines, into output (room for
 * limit + 1 bytes, terminated). *length receives the length of the whole
 * answer. 0; 61 when no row matched; 12 when the answer is longer than limit
 * (output then holds the rows that fitted before the first that did not); 5
 * when a row's column count does not fit the search list; 31 without a
 * stream; the reader's failure (2, 20, 62). Reading stops after the run of
 * rows of the key. */
int ccdquery(struct ccd_db *db, const char *key, const char *search, int limit, char *output,
             int *length);
/* ccdquery after the stream has been found present and rewound. */
int do_query(struct ccd_db *db, const char *key, const char *search, int limit, char *output,
             int *length);

/* Answers a query for a format key directly. 39 when key is not a format key
 * (outputs untouched); otherwise 0, with *status: 0 and output "key:value"
 * (*length its length), 12 when that is longer than limit (output empty), or
 * ccdmatch's failure (18 when there is no such row; output empty, *length 0). */
int check_query_fmt(struct ccd_db *db, const char *key, int limit, char *output, int *length,
                    int *status);

/* 1 when key is longer than 4 characters and ends in "_fmt" or "_idx", or
 * ends in "_sync"; else 0. */
int key_is_fmt(const char *key);

/* The value of key's format row (key + "_fmt"): 0 with *format a new copy
 * (tag "VAL", released by the caller); otherwise *format is NULL and the
 * result is 19 when memory ran out copying it, 1 when there is no such row or
 * it cannot be read. Any nonzero result means there is no format to use. */
int fmtrow_exist(struct ccd_db *db, const char *key, char **format);

/* Builds the search list for a key of format fmt from column names and their
 * search values, in format order, into search (CCD_SEARCH_SIZE bytes): each
 * format column gets the value of the first name equal to it, or an empty
 * element when it is not named (with strict set: 5). *count receives the
 * number of format columns. 0; 5 when more names than format columns, a name
 * not in the format, or (strict) a format column not named; 77 when values and
 * names disagree in number (no values with one name is allowed); 2 when a list
 * has more than CCD_MAX_COLS elements or one longer than CCD_MAX_ELEM, or the
 * search list would not fit its buffer. */
int fmtcol_exist(const char *fmt, const char *columns, const char *values, char *search, int strict,
                 int *count);

/* 1 when the row value matches the search list, 0 when it does not, -1 when
 * their column counts do not agree (also for a list of more than CCD_MAX_COLS
 * elements or an element longer than CCD_MAX_ELEM). Each search element is
 * empty or CCD_WILDCHAR alone (anything), W text W (contains), text W (begins
 * with), W text (ends with), or a text that must be equal; an empty row column
 * matches every element. An empty search list fits a one-column row; an empty
 * row value fits nothing. */
int col_wild_exist(const char *row, const char *search);

/* The query sequence the daemon and static access run: a format key is
 * answered by check_query_fmt; otherwise the key's format (8 without one)
 * turns columns and values (NULL counts as empty) into a search list (5 when
 * they do not fit the format) and ccdquery answers. Output and *length as for
 * ccdquery; 19 when memory runs out. */
int ccdd_query_seq(struct ccd_db *db, const char *key, const char *columns, const char *values,
                   int limit, char *output, int *length);

/* --- row text utilities ------------------------------------------------------------
 * (with key_is_fmt above, in ccdd_text.cc) */

/* 1 when every column non-empty on both sides is equal, 0 when one differs,
 * -1 when the column counts differ (also for a list beyond the limits of
 * col_wild_exist). No wildcard. */
int col_exist(const char *row, const char *columns);

/* Splits the first length characters of text at newlines into rows, slots of
 * CCD_ELEM_SIZE bytes; the character after a newline always starts a new row
 * (a final newline gives an empty last row). *count = newlines + 1. 0; 2 when
 * a row is longer than CCD_MAX_ELEM or there are more than slots rows (*count
 * then tells how many rows the text has; no slot past slots is written). */
int separate_elements(const char *text, int length, int *count, char (*rows)[CCD_ELEM_SIZE],
                      int slots);

/* Replaces key (a format key of major key major, keylen characters, in a
 * buffer of at least keylen + 2 bytes) by the next key of its family: "_fmt"
 * to "_idx", "_idx" to "_sync". 0, or 1 when there is none (key unchanged). */
int next_format_key(const char *major, char *key, int keylen);

/* The next ':'-ended field of text: *start at its first character that is not
 * white space, *end at the ':' (or the text's end). 0, or 20 when no ':'
 * follows. */
int find_nextvalue(const char *text, int *start, int *end);

#ifdef __cplusplus
}
#endif

#endif
