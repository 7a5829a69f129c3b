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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ccdd_io.h"
#include "ccdd_support.h"

namespace {

using ccdd_internal::read_some;
using ccdd_internal::write_some;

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

// The line read of ccd_fgets and ccd_fgets_scan: refills the buffer as it
// empties, keeps to the limit, moves the position and terminates the text.
// copy_part(dst, src, avail, room, &newline) stores at dst the line's bytes
// from the avail ones buffered at src, at most room of them besides a
// newline; it returns their number and tells whether the last is the newline.
// Sets *length to the characters stored, on success only.
template <typename CopyPart>
__attribute__((always_inline)) inline char *read_line(char *text, int limit, ccd_stream *s,
                                                      size_t *length, CopyPart copy_part) {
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
        bool newline = false;
        size_t take = copy_part(text + copied, s->cursor, avail, room, &newline);
        s->cursor += take;
        copied += take;
        if (newline)
            break;
        room -= take;
        if (take < avail)
            break;  // the limit is reached and the next byte is no newline
    }
    text[copied] = '\0';
    s->position += static_cast<off_t>(copied);
    *length = copied;
    return text;
}

}  // namespace

ccd_stream *ccdd_internal::stream_on(int fd, int flags, off_t size) {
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
    s->file_size = size;
    s->position = 0;
    return s;
}

extern "C" ccd_stream *ccd_fopen(const char *path, int flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    int fd = ccdd_internal::open_file(path, flags, CCD_FILE_MODE, &st);
    if (fd < 0)
        return nullptr;
    return ccdd_internal::stream_on(fd, flags, st.st_size);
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
    size_t length;
    return read_line(
        text, limit, s, &length,
        [](char *dst, const char *src, size_t avail, size_t room,
           bool *newline) __attribute__((always_inline)) {
            // A newline may follow the limit-th byte, so look one byte further.
            auto *nl = static_cast<const char *>(memchr(src, '\n', std::min(avail, room + 1)));
            size_t take = nl != nullptr ? static_cast<size_t>(nl - src) + 1 : std::min(avail, room);
            memcpy(dst, src, take);
            *newline = nl != nullptr;
            return take;
        });
}

namespace {

// Copies src[0..max) to dst up to and including the first newline, counting
// the ':' and noting any NUL among the bytes copied. Returns the number of
// bytes copied; *newline tells whether the last one is the newline. One pass
// does what a memchr for the newline, a memcpy and two more scans of the line
// would: with SSE2 sixteen bytes at a time, each block stored whole (dst has
// room for max bytes) and its ':' counted per lane; the bytes after the
// newline in the last block are masked off.
size_t copy_line_part(char *dst, const char *src, size_t max, bool *newline, ccd_line_scan *scan) {
    size_t i = 0;
    int colons = 0;
    int nul = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i zero = _mm_setzero_si128();
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // At most CCD_STREAM_BUFSIZE / 16 = 128 blocks per call, so no lane of
    // the count (at most one per block) can wrap below 256.
    __m128i lanes = _mm_setzero_si128();
    // Two blocks per round while neither holds a newline or a NUL; the
    // blocks from the first that does are taken one at a time below.
    for (; i + 32 <= max; i += 32) {
        __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w0, nl), _mm_cmpeq_epi8(w0, zero)),
                                    _mm_or_si128(_mm_cmpeq_epi8(w1, nl), _mm_cmpeq_epi8(w1, zero)));
        if (_mm_movemask_epi8(stop) != 0) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), w0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), w1);
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(w0, colon));
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(w1, colon));
    }
    for (; i + 16 <= max; i += 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), w);
        __m128i is_nl = _mm_cmpeq_epi8(w, nl);
        __m128i is_nul = _mm_cmpeq_epi8(w, zero);
        __m128i is_colon = _mm_cmpeq_epi8(w, colon);
        // One test for both bytes that need a closer look; NUL bytes are rare.
        if (_mm_movemask_epi8(_mm_or_si128(is_nl, is_nul)) != 0) {
            unsigned m_nl = static_cast<unsigned>(_mm_movemask_epi8(is_nl));
            unsigned m_nul = static_cast<unsigned>(_mm_movemask_epi8(is_nul));
            if (m_nl == 0) {
                nul = 1;
                lanes = _mm_sub_epi8(lanes, is_colon);
                continue;
            }
            int at = __builtin_ctz(m_nl);  // the first newline
            nul |= (m_nul & ((2u << at) - 1)) != 0;
            // Only the bytes before the newline count.
            __m128i before = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(at)));
            lanes = _mm_sub_epi8(lanes, _mm_and_si128(is_colon, before));
            __m128i sums = _mm_sad_epu8(lanes, zero);
            scan->colons += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
            scan->nul |= nul;
            *newline = true;
            return i + static_cast<size_t>(at) + 1;
        }
        lanes = _mm_sub_epi8(lanes, is_colon);
    }
    __m128i sums = _mm_sad_epu8(lanes, zero);
    colons += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
#endif
    *newline = false;
    for (; i < max; i++) {
        char c = src[i];
        dst[i] = c;
        colons += c == ':';
        nul |= c == '\0';
        if (c == '\n') {
            *newline = true;
            i++;
            break;
        }
    }
    scan->colons += colons;
    scan->nul |= nul;
    return i;
}

}  // namespace

// ccd_fgets, with the line's bytes copied and examined by copy_line_part.
extern "C" char *ccd_fgets_scan(char *text, int limit, ccd_stream *s, ccd_line_scan *scan) {
    scan->length = 0;
    scan->nul = 0;
    scan->colons = 0;
    return read_line(
        text, limit, s, &scan->length,
        [scan](char *dst, const char *src, size_t avail, size_t room, bool *newline)
            __attribute__((always_inline)) {
                size_t take = copy_line_part(dst, src, std::min(avail, room), newline, scan);
                if (!*newline && take < avail && src[take] == '\n') {
                    // A newline may follow the limit-th byte.
                    dst[take] = '\n';
                    take++;
                    *newline = true;
                }
                return take;
            });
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
    return write_some(s->fd, data, total);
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
    ssize_t r = write_some(s->fd, out, len);
    int saved = errno;
    ccd_free(out, "FPRINTF");
    errno = saved;
    return r;
}
