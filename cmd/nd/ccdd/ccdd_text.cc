// CCD file engine: the text utilities that take CCD rows, lists and keys apart,
// built on the primitives of ccdd_text.h.
#include "ccdd_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ccdd_query.h"
#include "ccdd_support.h"

namespace ccdd_text {

// Takes CCD texts apart and builds format keys for the engine, mostly on the view primitives of
// the header. Lists go into fixed slots of CCD_ELEM_SIZE bytes, row texts into one slot per line,
// and record fields come back as offsets. The functions that fill slots store what fits and report
// a cut through their result, so a caller must check that as well as the count.
bool next_family_key(char *key, size_t size) {
    size_t len = strlen(key);
    const char *suffix = next_family_suffix(string_view(key, len));
    if (suffix == nullptr) {
        return false;
    }
    size_t n = strlen(suffix);
    // The new key takes len - 4 + n characters and a terminator: "a_idx" becomes "a_sync", which
    // needs 7 bytes, so a size of 6 is refused before key is touched.
    if (len - 4 + n + 1 > size) {
        return false;
    }
    memcpy(key + len - 4, suffix, n + 1);
    return true;
}

char *dup_text(string_view src, const char *tag) {
    char *p = static_cast<char *>(ccd_malloc(src.size() + 1, tag));
    if (p != nullptr) {
        memcpy(p, src.data(), src.size());
        p[src.size()] = '\0';
    }
    return p;
}

}  // namespace ccdd_text

using ccdd_text::string_view;

extern "C" {

// ---- lists and keys (engine support) -----------------------------------------

int extract_element(const char *text, int length, int *count, char elements[][CCD_ELEM_SIZE]) {
    *count = 0;
    elements[0][0] = '\0';
    if (text == nullptr || length <= 0) {
        return CCD_R_SUCCEED;
    }
    string_view t(text, strnlen(text, static_cast<size_t>(length)));
    if (t.empty()) {
        *count = 1;  // a text that ends at once is one empty element
        return CCD_R_SUCCEED;
    }
    int result = CCD_R_SUCCEED;
    int slot = 0;
    ccdd_text::Elements e(t);
    string_view elem;
    while (e.next(elem)) {
        if (ccdd_text::copy_bounded(elements[slot], CCD_ELEM_SIZE, elem) < elem.size()) {
            result = CCD_R_STRTOOLONG;
        }
        slot++;
        // slot already counts the element just stored, so exactly CCD_MAX_COLS elements are
        // accepted and one more is refused.
        if (e.more() && slot == CCD_MAX_COLS) {
            // A further element would need a slot the caller lacks.
            *count = CCD_MAX_COLS;
            return CCD_R_STRTOOLONG;
        }
    }
    *count = slot;
    return result;
}

int getkeylen(const char *text) {
    return text == nullptr ? 0 : static_cast<int>(ccdd_text::key_length(text));
}

int getvallen(const char *text) {
    return text == nullptr ? 0 : static_cast<int>(strlen(text));
}

void trailingws(char *text) {
    if (text == nullptr) {
        return;
    }
    text[ccdd_text::trim_trailing_ws(text).size()] = '\0';
}

int safe_strcat(char **buffer, const char *text, size_t *size) {
    if (text == nullptr) {
        text = "";
    }
    size_t used = *buffer != nullptr ? strlen(*buffer) : 0;
    size_t add = strlen(text);
    size_t need = used + add;
    // need leaves out the terminator, hence the strict comparison: with a size of 8, 7 characters
    // fit and 8 do not.
    if (*buffer != nullptr && need < *size) {
        memcpy(*buffer + used, text, add + 1);
        return CCD_R_SUCCEED;
    }
    size_t grown = *size != 0 ? *size : 1;
    while (need >= grown) {
        if (grown > SIZE_MAX / 2) {
            return CCD_R_MALLOC;
        }
        grown *= 2;
    }
    char *fresh = static_cast<char *>(ccd_malloc(grown, "SRTCAT"));
    if (fresh == nullptr) {
        return CCD_R_MALLOC;
    }
    if (used > 0) {
        memcpy(fresh, *buffer, used);
    }
    memcpy(fresh + used, text, add + 1);
    // The old buffer goes only after its text has been copied; a failure before this leaves
    // *buffer and *size as they were.
    ccd_free(*buffer, "SRTCAT");
    *buffer = fresh;
    *size = grown;
    return CCD_R_SUCCEED;
}

// ---- row texts (query engine) ------------------------------------------------------

int key_is_fmt(const char *key) {
    string_view k(key);
    auto ends_in = [&](string_view suffix) {
        return k.size() >= suffix.size() && k.substr(k.size() - suffix.size()) == suffix;
    };
    // The length must exceed 4, so a bare "_fmt" or "_idx" gives 0.
    if (k.size() > 4 && (ends_in(CCD_FMT_SUFFIX) || ends_in(CCD_IDX_SUFFIX))) {
        return 1;
    }
    return ends_in(CCD_SYNC_SUFFIX) ? 1 : 0;
}

int separate_elements(const char *text, int length, int *count, char (*rows)[CCD_ELEM_SIZE],
                      int slots) {
    int row = 0;
    size_t col = 0;
    int result = CCD_R_SUCCEED;
    if (slots > 0) {
        rows[0][0] = '\0';
    }
    for (int i = 0; i < length && text[i] != '\0'; i++) {
        if (text[i] == '\n') {
            // row goes on counting past slots, so *count covers lines that were not stored: three
            // lines in two slots give 3 and CCD_R_STRTOOLONG.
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
    if (keylen < 4 || strnlen(key, static_cast<size_t>(keylen)) < static_cast<size_t>(keylen)) {
        return 1;
    }
    // The key must end right after its suffix, at keylen.
    string_view tail(key + keylen - 4);
    const char *suffix = tail.size() == 4 ? ccdd_text::next_family_suffix(tail) : nullptr;
    if (suffix == nullptr) {
        return 1;
    }
    // "_sync" is one character longer than "_idx", so key needs room for keylen + 2 bytes with the
    // terminator. The new key starts with major, not with the old text, and is cut if major is too
    // long.
    snprintf(key, static_cast<size_t>(keylen) + 2, "%s%s", major, suffix);
    return 0;
}

int find_nextvalue(const char *text, int *start, int *end) {
    size_t pos = 0;
    string_view field;
    // For "  ab:c" the field is "ab", giving start 2 and end 4; without a ':' the offsets span the
    // rest of the text and the result is CCD_R_SYNTAX.
    bool found = ccdd_text::next_field(text, pos, field);
    *start = static_cast<int>(field.data() - text);
    *end = *start + static_cast<int>(field.size());
    return found ? CCD_R_SUCCEED : CCD_R_SYNTAX;
}

}  // extern "C"
