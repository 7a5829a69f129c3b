// The stand-ins' one number parser: a whole text as an integer, through
// std::from_chars. Decimal, or in C notation (0x1f, 017, 11) where the
// stand-in documents it; an optional sign; nothing before or after.
#ifndef STANDIN_NUMBER_H
#define STANDIN_NUMBER_H

#include <charconv>
#include <string_view>

// false for an empty text, a stray character, or a value outside min..max.
inline bool standin_number(std::string_view text, long long min, long long max, long long *out,
                           bool c_notation = false) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (c_notation && text.size() > 1 && text[0] == '0') {
        if (text[1] == 'x' || text[1] == 'X') {
            base = 16;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }
    // from_chars takes no sign of its own here: "--5" and "0x-5" are refused.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    constexpr unsigned long long kMost = 1ULL << 63;  // the magnitude of LLONG_MIN
    if (magnitude > (negative ? kMost : kMost - 1))
        return false;
    long long v = magnitude == kMost
                      ? static_cast<long long>(-static_cast<long long>(kMost - 1) - 1)
                  : negative ? -static_cast<long long>(magnitude)
                             : static_cast<long long>(magnitude);
    if (v < min || v > max)
        return false;
    *out = v;
    return true;
}

#endif
