// CCD file engine: small utilities on row texts and format keys.

#include <stdio.h>
#include <string.h>

#include "ccdd_query.h"
#include "ccdd_support.h"

namespace {

bool ends_in(const char *key, size_t len, const char *suffix) {
    size_t n = strlen(suffix);
    return len >= n && memcmp(key + len - n, suffix, n) == 0;
}

}  // namespace

extern "C" {

int key_is_fmt(const char *key) {
    size_t len = strlen(key);
    // The length test keeps a bare "_fmt" or "_idx" from counting as a format key; "_sync" alone
    // does count, as the return below has no such condition.
    if (len > 4 && (ends_in(key, len, CCD_FMT_SUFFIX) || ends_in(key, len, CCD_IDX_SUFFIX))) {
        return 1;
    }
    return ends_in(key, len, CCD_SYNC_SUFFIX) ? 1 : 0;
}

int separate_elements(const char *text, int length, int *count, char (*rows)[CCD_ELEM_SIZE],
                      int slots) {
    int row = 0;
    size_t col = 0;
    int result = CCD_R_SUCCEED;
    if (slots > 0) {
        rows[0][0] = '\0';
    }
    // A NUL ends the scan before length is reached. Overflow sets the result but does not stop the
    // loop, so *count stays complete: "a\nb\n" with 2 slots fills both, then gives *count 3 and
    // result 2.
    for (int i = 0; i < length && text[i] != '\0'; i++) {
        if (text[i] == '\n') {
            row++;
            col = 0;
            if (row < slots) {
                rows[row][0] = '\0';
            } else {
                result = CCD_R_STRTOOLONG;
            }
            continue;
        }
        if (row >= slots || col >= CCD_MAX_ELEM) {
            result = CCD_R_STRTOOLONG;
            continue;
        }
        rows[row][col++] = text[i];
        rows[row][col] = '\0';
    }
    *count = row + 1;
    if (slots <= 0) {
        result = CCD_R_STRTOOLONG;
    }
    return result;
}

int next_format_key(const char *major, char *key, int keylen) {
    // With a key shorter than keylen, tail would not point at its last four characters.
    if (keylen < 4 || strnlen(key, static_cast<size_t>(keylen)) < static_cast<size_t>(keylen)) {
        return 1;
    }
    const char *tail = key + keylen - 4;
    // "K_idx" (keylen 5) becomes "K_sync", 6 characters and a terminator, hence 7 bytes.
    size_t size = static_cast<size_t>(keylen) + 2;
    if (strcmp(tail, CCD_FMT_SUFFIX) == 0) {
        // The new key is built from major alone, so major must not point into key, which snprintf
        // overwrites.
        snprintf(key, size, CCD_IDX_KEY_FMT, major);
        return 0;
    }
    if (strcmp(tail, CCD_IDX_SUFFIX) == 0) {
        snprintf(key, size, CCD_SYNC_KEY_FMT, major);
        return 0;
    }
    return 1;
}

int find_nextvalue(const char *text, int *start, int *end) {
    int i = 0;
    while (ccdd_isws(static_cast<unsigned char>(text[i]))) {
        i++;
    }
    *start = i;
    // White space before the ':' stays in the field: "  ab :c" gives start 2 and end 5.
    while (text[i] != '\0' && text[i] != CCD_SEP) {
        i++;
    }
    *end = i;
    return text[i] == CCD_SEP ? CCD_R_SUCCEED : CCD_R_SYNTAX;
}

}  // extern "C"
