/* CCD file engine: the buffered file stream and the whole-file helpers. */
#ifndef CCDD_STREAM_H
#define CCDD_STREAM_H

#include <stddef.h>
#include <string.h>
#include <sys/types.h>

#include "ccdd_limits.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCD_STREAM_BUFSIZE 2048 /* bytes buffered per stream */
#define CCD_STREAM_KEEP 256     /* ccd_fread tops the buffer up below this */
#define CCD_FILE_PIECE 1024     /* whole-file helpers move data in pieces of this */
#define CCD_FILE_MODE 0644      /* permission of files ccd_fopen creates */
#define CCD_RESULT_MODE 0700    /* permission of files buffer_to_file creates */
#define CCD_NEWFILE_MODE 0600   /* permission of files buffer_to_new_file creates */

/* Stream states. Only CCD_STREAM_EOF is ever tested. */
#define CCD_STREAM_START 0  /* after opening or rewinding */
#define CCD_STREAM_SEEKED 1 /* after a seek that found data */
#define CCD_STREAM_EOF 2    /* a read from the file has returned nothing */

/* One open file. Owned by whoever opened it, from ccd_fopen to ccd_fclose;
 * one user at a time, nothing locks. The fields are for this module; callers
 * use the functions. buffer <= cursor <= end <= buffer + CCD_STREAM_BUFSIZE,
 * and only [cursor, end) holds data not yet handed out. */
typedef struct ccd_stream {
    char buffer[CCD_STREAM_BUFSIZE];
    char *cursor;    /* next byte to hand out */
    char *end;       /* one past the last valid byte */
    int fd;          /* the open descriptor (close-on-exec) */
    int state;       /* CCD_STREAM_START, _SEEKED or _EOF */
    off_t file_size; /* fstat size at open and at every rewind (not at a seek) */
    off_t position;  /* bytes handed out since open or rewind; after a seek,
                        the seek offset plus the bytes handed out since */
} ccd_stream;

/* Opens path with the system open flags (O_CLOEXEC is always added; files are
 * created with permission 0644). With flags exactly O_RDONLY or O_RDWR the
 * first CCD_STREAM_BUFSIZE bytes are read at once; with any other flags the
 * first read operation fills the buffer. Callers that create files in shared
 * directories pass O_EXCL|O_NOFOLLOW. Returns a new stream (allocation tag
 * "CCDFOPEN"), or NULL with errno from the failing call and nothing left
 * open. */
ccd_stream *ccd_fopen(const char *path, int flags);

/* Closes the descriptor and releases the stream in every case. Returns the
 * result of close. */
int ccd_fclose(ccd_stream *stream);

/* Reads one line into text, which must have room for limit + 2 characters:
 * at most limit characters, plus the newline when it comes right after them;
 * the rest of a longer line stays for the next call. The newline is kept. A
 * last line without newline comes terminated as it is. Returns text, or NULL
 * at end of file (position == file_size, or nothing more could be read) or on
 * a read error. */
char *ccd_fgets(char *text, int limit, ccd_stream *stream);

/* What ccd_fgets_scan found in the characters it stored. */
typedef struct ccd_line_scan {
    size_t length; /* characters stored, the newline included */
    int nul;       /* 1 when one of them is a NUL byte, else 0 */
    int colons;    /* how many of them are ':' */
} ccd_line_scan;

/* ccd_fgets that also fills *scan, so that the row reader need not pass over
 * the line again. Same result and same stream moves as ccd_fgets; *scan is
 * only meaningful when the result is not NULL. */
char *ccd_fgets_scan(char *text, int limit, ccd_stream *stream, ccd_line_scan *scan);

/* Copies size * count bytes in file order to destination. Returns the number
 * of bytes delivered: fewer at end of file, 0 on a read error. Keeps at least
 * CCD_STREAM_KEEP bytes buffered while the file has them, so small reads are
 * served from the buffer. The integrity check makes one call per 4 bytes of
 * a CCD file, so a read the buffer can serve without topping up is done here
 * inline; the rest is ccd_fread_fill's. */
size_t ccd_fread_fill(void *destination, size_t wanted, ccd_stream *stream);

static inline size_t ccd_fread(void *destination, size_t size, size_t count, ccd_stream *stream) {
    size_t wanted;
    if (__builtin_mul_overflow(size, count, &wanted))
        return 0;
    size_t avail = (size_t)(stream->end - stream->cursor);
    if (wanted < avail && avail - wanted >= CCD_STREAM_KEEP) {
        memcpy(destination, stream->cursor, wanted);
        stream->cursor += wanted;
        stream->position += (off_t)wanted;
        return wanted;
    }
    return ccd_fread_fill(destination, wanted, stream);
}

/* 1 when position equals file_size, else 0. */
static inline int ccd_feof(const ccd_stream *stream) {
    return stream->position == stream->file_size ? 1 : 0;
}

/* position. */
static inline off_t ccd_ftell(const ccd_stream *stream) {
    return stream->position;
}

/* Seeks the descriptor and refills the buffer from there; position becomes
 * the new offset; file_size is not refreshed. Returns the new offset, or -1
 * when the seek or the refill fails. Writes that follow go to the descriptor's
 * offset: the seek offset plus what the refill took (nothing at the end of
 * the file). */
off_t ccd_fseek(ccd_stream *stream, off_t offset, int whence);

/* Seeks to 0, refills the buffer and refreshes file_size; state START,
 * position 0. Returns 0, or -1 when the seek or the read fails (the stream's
 * buffer, state, file_size and position are then as they were). */
int ccd_rewind(ccd_stream *stream);

/* One write of size * count bytes straight to the descriptor, at its current
 * offset; the read side of the stream is not changed. Returns what write
 * returned (-1 with errno EOVERFLOW when size * count overflows). */
ssize_t ccd_fwrite(const void *data, size_t size, size_t count, ccd_stream *stream);

/* Writes format with its one "%s" replaced by text ("%s", "%s\n"), with one
 * write as ccd_fwrite. format is the engine's own; no other conversion is
 * interpreted. Returns what write returned, or -1 when memory is exhausted
 * (allocation tag "FPRINTF"). */
ssize_t ccd_fprintf(ccd_stream *stream, const char *format, const char *text);

/* Reads the whole file at path into a new allocation (tag "FILETOBUF", size
 * + CCD_FILE_PIECE bytes, not terminated) stored in *buffer; *size gets the
 * file's size, plus CCD_REQ_HEADER_SIZE with header set, in which case the data
 * starts at offset CCD_REQ_HEADER_SIZE and the bytes before it are left free.
 * A file that turns out shorter than its size when it was examined gives the
 * bytes it had: *size counts only what was read. Returns 0, or 1 after
 * message 4200 (open), 4201 (stat) or 4000 (memory). *buffer is NULL unless
 * the allocation was made; after a read error (result 1) it still holds the
 * allocation, for the caller to release. */
int file_to_buffer(const char *path, char **buffer, size_t *size, int header);

/* file_to_buffer from a descriptor the caller opened (and keeps: it is not
 * closed here), read from its current offset; path names it in messages. */
int fd_to_buffer(int fd, const char *path, char **buffer, size_t *size, int header);

/* Writes length bytes of data (with header set: all but the first
 * CCD_REQ_HEADER_SIZE, and length must be at least that) to path, created with
 * permission 0700 if missing, never through a symbolic link. An existing
 * file is overwritten from its start and keeps any longer tail. Returns 0, or
 * 1 (after message 4200 when it cannot be opened, 4201 when it cannot be
 * examined afterwards). */
int buffer_to_file(const char *path, const char *data, size_t length, int header);

/* Writes length bytes of data to a new file at path, created exclusively
 * (O_CREAT|O_EXCL|O_NOFOLLOW) with permission 0600: an existing name of any
 * kind, a link included, is never opened. Returns 0; 2 when the name exists
 * (nothing reported, nothing touched); 1 after message 4200 when the file
 * cannot be created, or after message 4204 when a write or the close fails
 * (the new file is then removed again). */
int buffer_to_new_file(const char *path, const char *data, size_t length);

/* 1 when stat of path succeeds, else 0. */
int file_exist(const char *path);

/* 1 when the part of path before its last '/' (a '/' at index 0 does not
 * count) can be examined with stat, else 0. Paths of CL_PATH_MAX (1024)
 * characters or more give 0. Whether it is a directory is not examined. */
int directory_exist(const char *path);

/* Copies the characters of row before its first ':' into key (key_size
 * bytes, always terminated when key_size > 0). Returns 0; 1 when row has no
 * ':' (key is then not usable); 2 when the key does not fit in key_size - 1
 * characters (key holds its start). */
int extract_key(const char *row, char *key, size_t key_size);

#ifdef CLUSTER_TEST_SEAMS
/* Test builds only: called by file_to_buffer with the path once the file has
 * been examined and before it is read (NULL: none). */
void ccd_filetobuf_hook(void (*hook)(const char *path));
#endif

#ifdef __cplusplus
}
#endif

#endif
