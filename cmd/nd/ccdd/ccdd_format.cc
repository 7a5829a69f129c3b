// CCD file engine: the checksum of a CCD text.

#include "ccdd_format.h"

extern "C" {

int64_t ccdd_checksum_bytes(int64_t sum, const void *data, size_t n) {
    const signed char *p = static_cast<const signed char *>(data);
    // Blocks of a fixed 64 bytes, summed in 32 bits: compilers vectorise a
    // loop of known length even at -O2, and 64 bytes cannot overflow it.
    while (n >= 64) {
        int32_t part = 0;
        for (int i = 0; i < 64; i++) {
            part += p[i];
        }
        sum += part;
        p += 64;
        n -= 64;
    }
    for (size_t i = 0; i < n; i++) {
        sum += p[i];
    }
    return sum;
}

int64_t ccdd_checksum_text(const void *text, size_t length) {
    const signed char *p = static_cast<const signed char *>(text);
    int64_t sum = ccdd_checksum_bytes(0, p, length);
    if (length % 4 != 0) {
        sum -= p[length - length % 4];  // the first tail byte never counts
    }
    return sum;
}

}  // extern "C"
