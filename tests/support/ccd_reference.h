// Reference values for CCD file tests, computed here independently of the
// engine so that its own results can be checked against them.
#ifndef CCD_REFERENCE_H
#define CCD_REFERENCE_H

#include <string>

namespace testsupport {

// The checksum a record carries for text: the sum of its bytes as signed
// chars, leaving out the first byte of a last, incomplete 4-byte word.
inline long long ref_checksum(const std::string &t) {
    long long sum = 0;
    size_t whole = t.size() / 4 * 4;
    for (size_t i = 0; i < t.size(); i++) {
        if (i != whole) {
            sum += static_cast<signed char>(t[i]);
        }
    }
    return sum;
}

}  // namespace testsupport

#endif
