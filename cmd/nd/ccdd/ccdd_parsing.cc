// Process-wide settings, time, and the text utilities that take CCD rows apart.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "ccdd_support.h"

namespace {

// Atomic, so threads can set and read it without a lock.
std::atomic<int> full_restart{0};

}  // namespace

extern "C" void set_up_last_config(int value) {
    full_restart.store(value);
}

// Every nonzero value that was set, negative ones included, reads back as 1.
extern "C" int up_last_config(void) {
    return full_restart.load() != 0 ? 1 : 0;
}

extern "C" time_t ccd_abstime(void) {
    return time(nullptr);
}

extern "C" char *ccd_getcurtime(void) {
    static char unknown[] = "";
    time_t now = time(nullptr);
    // The text lies in storage that belongs to the C library: the caller must not free it, and a
    // later call overwrites it.
    char *text = ctime(&now);
    if (text == nullptr)
        return unknown;
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    return text;
}

// Cuts at each ':' and keeps empty elements: "a::b" gives three, "a:" gives two. The scan ends at
// length or at a NUL, whichever comes first. elements needs room for CCDD_MAX_ELEMS entries.
extern "C" int extract_element(const char *text, int length, int *count,
                               char elements[][CCDD_ELEM_LEN]) {
    *count = 0;
    elements[0][0] = '\0';
    if (text == nullptr || length <= 0)
        return CCD_R_SUCCEED;

    int result = CCD_R_SUCCEED;
    int slot = 0;    // element being filled
    size_t pos = 0;  // characters in it so far
    for (int i = 0; i < length && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == ':') {
            elements[slot][pos] = '\0';
            if (slot + 1 == CCDD_MAX_ELEMS) {
                // A further element would need a slot the caller lacks.
                *count = CCDD_MAX_ELEMS;
                return CCD_R_STRTOOLONG;
            }
            ++slot;
            pos = 0;
        } else if (pos < CCDD_ELEM_LEN - 1) {
            elements[slot][pos++] = c;
        } else {
            // The excess characters are dropped but the scan goes on, so the later elements and
            // the count still come out right beside the error result.
            result = CCD_R_STRTOOLONG;
        }
    }
    elements[slot][pos] = '\0';
    *count = slot + 1;
    return result;
}

// White space ends a key as ':' does, so text must start at the key itself: "ab :x" gives 2, "
// ab:x" gives 0.
extern "C" int getkeylen(const char *text) {
    int n = 0;
    if (text == nullptr)
        return 0;
    while (text[n] != '\0' && text[n] != ':' && !ccdd_isws(static_cast<unsigned char>(text[n])))
        ++n;
    return n;
}

extern "C" int getvallen(const char *text) {
    return text == nullptr ? 0 : static_cast<int>(strlen(text));
}

extern "C" void trailingws(char *text) {
    if (text == nullptr)
        return;
    size_t n = strlen(text);
    while (n > 0 && ccdd_isws(static_cast<unsigned char>(text[n - 1])))
        --n;
    text[n] = '\0';
}

// *size is the capacity, terminator included. With 5 characters in a buffer of 8, adding 3 needs
// 8, which leaves no room for the terminator, so it grows to 16. A failure leaves *buffer and
// *size unchanged.
extern "C" int safe_strcat(char **buffer, const char *text, size_t *size) {
    if (text == nullptr)
        text = "";
    size_t used = *buffer != nullptr ? strlen(*buffer) : 0;
    size_t add = strlen(text);
    size_t need = used + add;
    if (*buffer != nullptr && need < *size) {
        memcpy(*buffer + used, text, add + 1);
        return CCD_R_SUCCEED;
    }
    size_t grown = *size != 0 ? *size : 1;
    while (need >= grown) {
        // Another doubling would overflow size_t.
        if (grown > SIZE_MAX / 2)
            return CCD_R_MALLOC;
        grown *= 2;
    }
    char *fresh = static_cast<char *>(ccd_malloc(grown, "SRTCAT"));
    if (fresh == nullptr)
        return CCD_R_MALLOC;
    if (used > 0)
        memcpy(fresh, *buffer, used);
    memcpy(fresh + used, text, add + 1);
    ccd_free(*buffer, "SRTCAT");
    *buffer = fresh;
    *size = grown;
    return CCD_R_SUCCEED;
}
