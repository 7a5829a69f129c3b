/* Cluster configuration file reader: "key: value" lines, looked up by key or
 * read entry by entry, with references from one key to another.
 *
 * A file is read, never written. A line whose first character is '#' is a
 * comment; a line that is blank once trailing white space is removed is
 * skipped; every other line is an entry: optional white space, the key (up to
 * white space, ':' or the end of the line), anything up to the first ':', the
 * ':', optional white space, and the value (the rest of the line without its
 * trailing white space). An entry without ':' is a syntax error. A value of
 * the form "${name}" (at least one character between the braces) refers to
 * the value of key "name"; chains are followed for at most CDB_MAXREFS
 * lookups.
 *
 * A line holds at most CDB_MAXLINE characters before its newline. A longer
 * comment line is skipped whole; a longer entry line is a syntax error, and
 * the read position moves past all of it. A zero byte ends the text of a line.
 *
 * Only the current line is held in memory; every lookup by key reads the
 * file again from its start. A handle has no lock: one thread uses it at a
 * time. */
#ifndef CDB_H
#define CDB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CDB_MAGIC 0x81828384u /* magic of an open handle */
#define CDB_BUFSIZE 2049      /* line buffer: CDB_READSIZE bytes and a zero */
#define CDB_READSIZE 2048     /* bytes read per line */
#define CDB_MAXLINE 2047      /* characters of a line before its newline */
#define CDB_MAXREFS 8         /* lookups made to resolve one reference */

/* Result codes; cdb_sperrno gives their texts. */
#define CDB_SUCCESS 0   /* "no error" */
#define CDB_NOMATCH 1   /* "no matching key found": end of file, or no more entries */
#define CDB_NOMEM 2     /* "malloc failed" */
#define CDB_BADHANDLE 3 /* "invalid handle" */
#define CDB_RECURSIVE 4 /* "recursive references" */
#define CDB_DANGLING 5  /* "dangling reference" */
#define CDB_SYNTAX 6    /* "syntax error" */
#define CDB_NERR 7      /* entries of cdb_errstr */

/* An open configuration file. Owned by the caller from cdbopen to cdbclose. */
typedef struct cdb_handle {
    uint32_t magic; /* CDB_MAGIC while open, 0 after cdbclose */
    int fd;         /* the file; its offset is the start of the next line to read */
    char *buf;      /* CDB_BUFSIZE bytes: the current line */
    int pos;        /* scan position within buf */
} cdb_handle;

/* Opens path read-only. Returns a new handle, or NULL with errno set by the
 * step that failed (nothing is left open or allocated). The path is passed to
 * the system unchanged; its limits on path length apply. */
cdb_handle *cdbopen(const char *path);

/* Closes the file and frees the handle. A handle whose magic is wrong (or
 * NULL) is left alone. */
void cdbclose(cdb_handle *h);

/* Looks key up from the start of the file and resolves a reference in its
 * value. On CDB_SUCCESS *value is a new string the caller frees; on any other
 * code *value is not set. Afterwards the read position is after the entry
 * found (or wherever the search stopped). */
int cdbmatch(cdb_handle *h, const char *key, char **value);

/* As cdbmatch, but searches from the current read position, so successive
 * calls find successive entries with the same key. */
int cdbnmatch(cdb_handle *h, const char *key, char **value);

/* Reads the next entry and resolves a reference in its value. On CDB_SUCCESS
 * *key and *value are new strings the caller frees; otherwise neither is set.
 * CDB_NOMATCH at the end of the file. */
int cdbread(cdb_handle *h, char **key, char **value);

/* Every function that takes a handle returns CDB_BADHANDLE, reading nothing,
 * when the handle is NULL or its magic is not CDB_MAGIC. A failure leaves the
 * handle usable; resolving a reference always leaves the read position after
 * the entry that held it. */

/* Texts of the result codes, indexed by code. */
extern const char *const cdb_errstr[CDB_NERR];

/* The text of code; "unknown error" outside 0 .. CDB_NERR - 1. */
const char *cdb_sperrno(int code);

/* Writes "<prefix>: <text of code>\n" on the standard error stream. */
void cdb_perror(int code, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
