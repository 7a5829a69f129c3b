// CCD file engine, internal to its sources (never installed): the text
// primitives every part of the engine takes CCD texts apart with. The white
// space, the key's end, the ':' splitters, the field scanner of the record,
// the format family's next key and the two copies of a text all live here
// once; the C text utilities (extract_element, getkeylen, find_nextvalue,
// next_format_key, ...) are built on them in ccdd_text.cc. The predicates and
// the ':' finder are inline: the row scan calls them for every byte.
#ifndef CCDD_TEXT_H
#define CCDD_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "ccdd_format.h"
#include "ccdd_limits.h"
#include "cl_string.h"

namespace ccdd_text {

using std::string_view;

// ---- character classes ------------------------------------------------------

// White space, here and everywhere in the engine: that of the system's texts
// (cl_is_space). A key ends at white space, ':' or the terminator. One table
// lookup per character.
struct CharClass {
    bool key_end[256] = {};
    constexpr CharClass() {
        for (int c = 0; c < 256; ++c)
            key_end[c] = cl_is_space(static_cast<char>(c));
        key_end[static_cast<unsigned char>(CCD_SEP)] = true;
        key_end[0] = true;
    }
};
inline constexpr CharClass kClass;

constexpr bool is_ws(char c) {
    return cl_is_space(c);
}

constexpr bool ends_key(char c) {
    return kClass.key_end[static_cast<unsigned char>(c)];
}

// A C text as a view; NULL reads as the empty text.
inline string_view view_of(const char *s) {
    return s != nullptr ? string_view(s) : string_view();
}

// Characters of text up to white space, ':' or its terminator.
inline size_t key_length(const char *text) {
    size_t n = 0;
    while (!ends_key(text[n])) {
        n++;
    }
    return n;
}

// v without its trailing white space.
inline string_view trim_trailing_ws(string_view v) {
    size_t n = v.size();
    while (n > 0 && is_ws(v[n - 1])) {
        n--;
    }
    return v.substr(0, n);
}

// ---- the ':' finder and the splitters -------------------------------------------

// Index of the first ':' in v at or after from, or v.size(). Eight bytes at a
// time: a byte of y = word ^ "::::::::" is zero exactly where the word has a
// ':', and ((b & 0x7f) + 0x7f) | b has its high bit set exactly when b is not
// zero (no carry crosses a byte), so the flags mark every ':' with its byte's
// high bit.
inline size_t find_sep(string_view v, size_t from) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kSeps = kOnes * static_cast<unsigned char>(CCD_SEP);
    const char *p = v.data();
    size_t n = v.size();
    for (; from + 8 <= n; from += 8) {
        uint64_t w;
        memcpy(&w, p + from, 8);
        uint64_t y = w ^ kSeps;
        uint64_t f = ~(((y & kLow7) + kLow7) | y) & kHigh;
        if (f != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return from + static_cast<size_t>(__builtin_ctzll(f) / 8);
#else
            return from + static_cast<size_t>(__builtin_clzll(f) / 8);
#endif
        }
    }
    while (from < n && p[from] != CCD_SEP) {
        from++;
    }
    return from;
}

// The elements of a ':'-separated text one after another: each call of next
// gives the next element; the character after a ':' always starts a new one,
// so "a::b" is "a", "" and "b" and a text ending in ':' has a last, empty
// element. An empty text has no elements.
class Elements {
  public:
    explicit Elements(string_view text) : text_(text), done_(text.empty()) {}
    bool next(string_view &elem) {
        if (done_) {
            return false;
        }
        size_t to = find_sep(text_, from_);
        elem = text_.substr(from_, to - from_);
        done_ = to == text_.size();
        from_ = to + 1;
        return true;
    }
    // More elements follow the one last given.
    bool more() const { return !done_; }

  private:
    string_view text_;
    size_t from_ = 0;
    bool done_;
};

// A ':'-separated list taken apart in place, as views into its text.
struct List {
    string_view elem[CCD_MAX_COLS];
    int count = 0;
};

// Splits text into list. false, with the list unusable, when it has more than
// CCD_MAX_COLS elements or one longer than CCD_MAX_ELEM: the engine's arrays
// hold no more, so such a list is refused rather than cut.
inline bool split(string_view text, List &list) {
    list.count = 0;
    Elements e(text);
    string_view elem;
    while (e.next(elem)) {
        if (list.count == CCD_MAX_COLS || elem.size() > CCD_MAX_ELEM) {
            return false;
        }
        list.elem[list.count++] = elem;
    }
    return true;
}

// The next ':'-ended field of text from pos, as the record's fields are read:
// white space before it skipped, its text in field (up to the ':'), pos moved
// past the ':'. false when no ':' follows (field then holds the rest, pos is
// left at the field's start).
inline bool next_field(string_view text, size_t &pos, string_view &field) {
    while (pos < text.size() && is_ws(text[pos])) {
        pos++;
    }
    size_t colon = find_sep(text, pos);
    field = text.substr(pos, colon - pos);
    if (colon == text.size()) {
        return false;
    }
    pos = colon + 1;
    return true;
}

// ---- format keys --------------------------------------------------------------------

// The suffix of the next key of a format family: "_idx" after a key ending in
// "_fmt", "_sync" after one ending in "_idx"; nullptr after anything else
// ("_sync" ends the family).
inline const char *next_family_suffix(string_view key) {
    string_view tail = key.size() >= 4 ? key.substr(key.size() - 4) : string_view();
    if (tail == CCD_FMT_SUFFIX) {
        return CCD_IDX_SUFFIX;
    }
    if (tail == CCD_IDX_SUFFIX) {
        return CCD_SYNC_SUFFIX;
    }
    return nullptr;
}

// Replaces, in place, the key in key (a buffer of size bytes) by the next key
// of its family. false, with key unchanged, when there is none or it would
// not fit.
bool next_family_key(char *key, size_t size);

// ---- copies ---------------------------------------------------------------------------

// src into dst of size bytes (size > 0), cut at size - 1 characters and
// terminated. The number of characters copied; fewer than src.size() means
// src was cut.
inline size_t copy_bounded(char *dst, size_t size, string_view src) {
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

// A new terminated copy of src from ccd_malloc under tag (released with
// ccd_free), or nullptr after ccd_malloc's message.
char *dup_text(string_view src, const char *tag);

}  // namespace ccdd_text

#endif
