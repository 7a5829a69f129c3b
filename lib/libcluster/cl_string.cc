// Bounded copy and format into fixed buffers.
#include "cl_string.h"

#include <cstdio>
#include <cstring>

// Fits texts into fixed buffers by cutting them; a size of 0 is accepted by the copy but not by
// the format.
extern "C" size_t cl_copy_bounded(char *dst, size_t size, const char *src) {
    if (size == 0)
        return 0;
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

extern "C" char *cl_vformat_bounded(char *dst, size_t size, const char *fmt, va_list ap) {
    // On failure dst may hold partial output, hence the reset.
    if (fmt == nullptr || vsnprintf(dst, size, fmt, ap) < 0)
        dst[0] = '\0';
    return dst;
}
