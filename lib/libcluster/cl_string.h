/* Bounded texts in fixed buffers: the one copy and the one format that every
 * layer uses when a text must fit a buffer of its own. */
#ifndef CL_STRING_H
#define CL_STRING_H

#include <stdarg.h>
#include <stddef.h>

/* White space of the system's texts, whatever the locale: blank, tab,
 * newline, vertical tab, form feed and carriage return. The one predicate of
 * every layer (the engine, the CCD client's argument checks, the
 * configuration reader, the netdisk library). */
#ifdef __cplusplus
constexpr bool cl_is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
#else
static inline int cl_is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Copies src (NULL reads as "") into dst of size bytes, cut at size - 1
 * characters and always terminated; at most size - 1 bytes of src are read.
 * Nothing is written when size is 0. Returns the number of characters
 * copied. */
size_t cl_copy_bounded(char *dst, size_t size, const char *src);

/* Formats into dst of size bytes (size > 0), cut at size - 1 characters. A
 * NULL format, or a format the C library refuses, leaves "". Returns dst. */
char *cl_vformat_bounded(char *dst, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#endif
