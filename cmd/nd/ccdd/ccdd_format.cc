// CCD file engine: the checksum of a CCD text.

#include "ccdd_format.h"

extern "C" {

int64_t ccdd_checksum_bytes(int64_t sum, const void *data, size_t n) {
    const signed char *p = static_cast<const signed char *>(data);
    // Blocks keep the inner sum in 32 bits, which vectorises well; 2^16 bytes
    // of at most 128 each cannot overflow it.
    while (n > 0) {
        size_t block = n < 65536 ? n : 65536;
        int32_t part = 0;
        for (size_t i = 0; i < block; i++) {
            part += p[i];
        }
        sum += part;
        p += block;
        n -= block;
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
