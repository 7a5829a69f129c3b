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

// A CCD text for tests: the format of K and two rows of it.
inline const char kRowsOfK[] =
    "K_fmt:name:value\n"
    "K_idx:1\n"
    "K_sync:ccd_nofreeze\n"
    "K:b:2\n"
    "K:a:1\n"
    "\n";

// The text of a CCD file: body followed by the consistency record the engine
// gives it for a database without members (date, generation number, length,
// restore flag 4, no members, the reference checksum of body). The body
// should end with a newline.
inline std::string ccd_with_record(const std::string &body, int gennum = 1,
                                   const std::string &date = "D0") {
    return body + "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" +
           std::to_string(body.size()) + ":4::" + std::to_string(ref_checksum(body)) + ":\n";
}

// A CCD text whose answer to a query for every row of "K" (format "K_fmt:v")
// is exactly total bytes long (at least 3): rows of 1000 characters, each
// different, then one shorter row; answer is what the query returns.
struct SizedAnswer {
    std::string body;
    std::string answer;
};

inline SizedAnswer sized_answer(size_t total) {
    SizedAnswer s;
    s.body = "K_fmt:v\nK_idx:1\nK_sync:ccd_nofreeze\n";
    size_t full = (total - 3) / 1001;  // rows of 1000 and their newlines
    s.answer.reserve(total + 1);
    for (size_t i = 0; i <= full; ++i) {
        size_t len = i < full ? 1000 : total - 1001 * full;  // 3 to 1003 characters
        std::string row = "K:" + std::to_string(i);
        row.resize(len, 'a' + static_cast<char>(i % 26));
        row.resize(len);
        s.answer += row;
        if (i < full)
            s.answer += '\n';
    }
    s.body += s.answer + "\n\n";
    return s;
}

}  // namespace testsupport

#endif
