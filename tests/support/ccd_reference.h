// Reference values for CCD file tests, computed here independently of the
// engine so that its own results can be checked against them.
#ifndef CCD_REFERENCE_H
#define CCD_REFERENCE_H

#include <string>

namespace testsupport {

// The checksum a record carries for the first length bytes of data: the sum
// of its bytes as signed chars, leaving out the first byte of a last,
// incomplete 4-byte word; bytes past the end of data count as 0.
inline long long ref_checksum(const std::string &data, long long length) {
    long long sum = 0;
    long long whole = length / 4 * 4;
    for (long long i = 0; i < length && i < static_cast<long long>(data.size()); i++) {
        if (i != whole) {
            sum += static_cast<signed char>(data[static_cast<size_t>(i)]);
        }
    }
    return sum;
}

// The checksum a record carries for the whole text t.
inline long long ref_checksum(const std::string &t) {
    return ref_checksum(t, static_cast<long long>(t.size()));
}

}  // namespace testsupport

#endif
