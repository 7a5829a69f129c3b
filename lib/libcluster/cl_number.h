// Decimal numbers in the system's texts, read one way everywhere (the CCD
// file's consistency record, ccdfile's arguments): std::from_chars on the
// digits, the sign and the range checked here. Internal to the tree, never
// installed.
#ifndef CL_NUMBER_H
#define CL_NUMBER_H

#include <charconv>
#include <string_view>
#include <system_error>

#include "cl_string.h"

namespace cl {

enum class Decimal {
    // The whole text is the number: digits, after a '-' only when lo < 0.
    kWhole,
    // As the C library's conversions read a field: white space first, then
    // an optional '+' or '-', then the digits up to the first other
    // character; no digits read as 0.
    kLeading,
};

// The number in text into out. false, with out untouched, when the text is
// not of the form, or the number does not fit between lo and hi (lo <= 0 <=
// hi).
inline bool decimal(std::string_view text, long long lo, long long hi, long long &out,
                    Decimal form) {
    const char *p = text.data();
    const char *end = p + text.size();
    if (form == Decimal::kLeading)
        while (p < end && cl_is_space(*p))
            ++p;
    bool neg = false;
    if (p < end && (*p == '-' || (*p == '+' && form == Decimal::kLeading))) {
        if (*p == '-' && form == Decimal::kWhole && lo >= 0)
            return false;
        neg = *p == '-';
        ++p;
    }
    unsigned long long mag = 0;
    auto [stop, ec] = std::from_chars(p, end, mag, 10);
    if (ec == std::errc::result_out_of_range)
        return false;
    if (ec == std::errc::invalid_argument) {
        if (form == Decimal::kWhole)
            return false;
        mag = 0;
    } else if (form == Decimal::kWhole && stop != end) {
        return false;
    }
    long long v;
    if (neg) {
        // -(lo + 1) + 1 is the magnitude of lo, which may not fit a long long.
        if (mag > static_cast<unsigned long long>(-(lo + 1)) + 1)
            return false;
        v = mag == 0 ? 0 : -static_cast<long long>(mag - 1) - 1;
    } else {
        if (mag > static_cast<unsigned long long>(hi))
            return false;
        v = static_cast<long long>(mag);
    }
    out = v;
    return true;
}

}  // namespace cl

#endif
