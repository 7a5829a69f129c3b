// The engine's buffered file stream: line and block reads over one 2048-byte
// buffer, unbuffered writes, built directly on the descriptor calls.
//
// Design note.
//
// A stream reads through its buffer and writes around it. The bytes in
// [cursor, end) are the file's next bytes, not yet handed out; everything
// else in the buffer is stale and never looked at.
//
// States (field `state`):
//   START  (0)  after ccd_fopen and ccd_rewind.
//   SEEKED (1)  after a ccd_fseek whose refill found data.
//   EOF    (2)  once a read from the descriptor has returned nothing.
// Moves: ccd_fgets and ccd_fread go to EOF when a refill reads 0 bytes;
// ccd_fseek goes to SEEKED or EOF; ccd_rewind goes back to START. Only EOF is
// ever tested, and only by the read side.
//
// Invariants:
//   1. buffer <= cursor <= end <= buffer + CCD_STREAM_BUFSIZE.
//   2. position counts the bytes handed out since the last open or rewind
//      (or the seek offset plus those handed out since a seek); it moves
//      only when bytes leave [cursor, end), by exactly their number.
//   3. The descriptor's offset is the file offset of `end`, until a write
//      moves it: writes go straight to the descriptor and change no field.
//   4. file_size is the size fstat gave at open or at the last rewind.
//   5. ccd_fgets never stores more than limit + 1 characters and a
//      terminator; ccd_fread never stores more than it was asked for.
//
// Reading is one memchr and one memcpy per buffer's worth, so a long scan
// costs little more than the read calls themselves.
#include "ccdd_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ccdd_support.h"

namespace {

ssize_t read_some(int fd, char *buf, size_t n) {
    ssize_t r;
    do {
        r = read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t write_once(int fd, const void *buf, size_t n) {
    ssize_t r;
    do {
        r = write(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

size_t buffered(const ccd_stream *s) {
    return static_cast<size_t>(s->end - s->cursor);
}

// Refills the whole buffer from the descriptor. Returns the bytes read (the
// buffer is then [buffer, buffer + n)), or -1 with the buffer left empty.
ssize_t refill(ccd_stream *s) {
    ssize_t n = read_some(s->fd, s->buffer, CCD_STREAM_BUFSIZE);
    s->cursor = s->buffer;
    s->end = s->buffer + (n > 0 ? n : 0);
    if (n == 0)
        s->state = CCD_STREAM_EOF;
    return n;
}

}  // namespace

extern "C" ccd_stream *ccd_fopen(const char *path, int flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, flags | O_CLOEXEC, CCD_FILE_MODE);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    auto *s = static_cast<ccd_stream *>(ccd_malloc(sizeof(ccd_stream), "CCDFOPEN"));
    if (s == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    s->fd = fd;
    s->cursor = s->end = s->buffer;
    int plain = flags & ~O_CLOEXEC;
    if (plain == O_RDONLY || plain == O_RDWR) {
        ssize_t n = read_some(fd, s->buffer, CCD_STREAM_BUFSIZE);
        if (n < 0) {
            int saved = errno;
            ccd_free(s, "CCDFOPEN");
            close(fd);
            errno = saved;
            return nullptr;
        }
        s->end = s->buffer + n;
    }
    s->state = CCD_STREAM_START;
    s->file_size = st.st_size;
    s->position = 0;
    return s;
}

extern "C" int ccd_fclose(ccd_stream *stream) {
    if (stream == nullptr) {
        errno = EBADF;
        return -1;
    }
    int r = close(stream->fd);
    ccd_free(stream, "CCDFOPEN");
    return r;
}

extern "C" char *ccd_fgets(char *text, int limit, ccd_stream *s) {
    if (s == nullptr || text == nullptr || s->state == CCD_STREAM_EOF ||
        s->position == s->file_size)
        return nullptr;
    size_t room = limit > 0 ? static_cast<size_t>(limit) : 0;  // non-newline bytes still allowed
    size_t copied = 0;
    for (;;) {
        if (s->cursor == s->end) {
            ssize_t n = refill(s);
            if (n < 0) {
                s->position += static_cast<off_t>(copied);
                return nullptr;
            }
            if (n == 0)
                break;  // a last line without newline, possibly empty
        }
        size_t avail = buffered(s);
        // A newline may follow the limit-th byte, so look one byte further.
        auto *nl = static_cast<char *>(memchr(s->cursor, '\n', std::min(avail, room + 1)));
        size_t take =
            nl != nullptr ? static_cast<size_t>(nl - s->cursor) + 1 : std::min(avail, room);
        memcpy(text + copied, s->cursor, take);
        s->cursor += take;
        copied += take;
        if (nl != nullptr)
            break;
        room -= take;
        if (take < avail)
            break;  // the limit is reached and the next byte is no newline
    }
    text[copied] = '\0';
    s->position += static_cast<off_t>(copied);
    return text;
}

extern "C" size_t ccd_fread_fill(void *destination, size_t wanted, ccd_stream *s) {
    if (s == nullptr || destination == nullptr)
        return 0;
    char *out = static_cast<char *>(destination);
    size_t delivered = 0;
    while (delivered < wanted) {
        size_t avail = buffered(s);
        size_t need = wanted - delivered;
        if (s->state == CCD_STREAM_EOF && avail < need) {
            memcpy(out + delivered, s->cursor, avail);
            s->cursor = s->end = s->buffer;
            s->position += static_cast<off_t>(avail);
            return delivered + avail;
        }
        if (avail > need) {
            memcpy(out + delivered, s->cursor, need);
            s->cursor += need;
            s->position += static_cast<off_t>(need);
            delivered += need;
            size_t left = buffered(s);
            if (left < CCD_STREAM_KEEP) {
                memmove(s->buffer, s->cursor, left);
                s->cursor = s->buffer;
                s->end = s->buffer + left;
                ssize_t n = read_some(s->fd, s->end, CCD_STREAM_BUFSIZE - left);
                if (n < 0)
                    return 0;
                if (n == 0)
                    s->state = CCD_STREAM_EOF;
                s->end += n;
            }
            return delivered;
        }
        memcpy(out + delivered, s->cursor, avail);
        s->position += static_cast<off_t>(avail);
        delivered += avail;
        if (refill(s) < 0)
            return 0;
    }
    return delivered;
}

extern "C" off_t ccd_fseek(ccd_stream *s, off_t offset, int whence) {
    off_t at = lseek(s->fd, offset, whence);
    if (at < 0)
        return -1;
    ssize_t n = refill(s);
    if (n < 0)
        return -1;
    s->state = n == 0 ? CCD_STREAM_EOF : CCD_STREAM_SEEKED;
    s->position = at;
    return at;
}

extern "C" int ccd_rewind(ccd_stream *s) {
    if (lseek(s->fd, 0, SEEK_SET) < 0)
        return -1;
    // Read aside first: a failed read leaves the stream as it was.
    char fresh[CCD_STREAM_BUFSIZE];
    ssize_t n = read_some(s->fd, fresh, sizeof fresh);
    if (n < 0)
        return -1;
    memcpy(s->buffer, fresh, static_cast<size_t>(n));
    struct stat st;
    if (fstat(s->fd, &st) == 0)
        s->file_size = st.st_size;
    s->cursor = s->buffer;
    s->end = s->buffer + n;
    s->state = CCD_STREAM_START;
    s->position = 0;
    return 0;
}

extern "C" ssize_t ccd_fwrite(const void *data, size_t size, size_t count, ccd_stream *s) {
    size_t total;
    if (__builtin_mul_overflow(size, count, &total)) {
        errno = EOVERFLOW;
        return -1;
    }
    return write_once(s->fd, data, total);
}

extern "C" ssize_t ccd_fprintf(ccd_stream *s, const char *format, const char *text) {
    if (text == nullptr)
        text = "";
    size_t flen = strlen(format);
    size_t tlen = strlen(text);
    char *out = static_cast<char *>(ccd_malloc(flen + tlen, "FPRINTF"));
    if (out == nullptr)
        return -1;
    // The text is placed, never interpreted; the format's "%s" is its slot.
    const char *slot = strstr(format, "%s");
    size_t len;
    if (slot == nullptr) {
        memcpy(out, format, flen);
        len = flen;
    } else {
        size_t head = static_cast<size_t>(slot - format);
        memcpy(out, format, head);
        memcpy(out + head, text, tlen);
        memcpy(out + head + tlen, slot + 2, flen - head - 2);
        len = flen - 2 + tlen;
    }
    ssize_t r = write_once(s->fd, out, len);
    int saved = errno;
    ccd_free(out, "FPRINTF");
    errno = saved;
    return r;
}
