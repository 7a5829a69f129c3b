// Tests of the CCD text's checksum.

#include <gtest/gtest.h>

#include <string>

#include "ccdd_format.h"

namespace {

TEST(Checksum, SumsGroupsOfFourAndTailWithoutItsFirstByte) {
    static const struct {
        std::string text;
        int64_t sum;
    } cases[] = {
        {"", 0},
        {"a", 0},                                  // one-byte tail adds nothing
        {"abc", 197},                              // 'a' is the first tail byte
        {"a:b\n", 263},                            // one whole group
        {"ab:c\n", 352},                           // the newline is the first tail byte
        {"abcdefg", 599},                          // 'abcd' and then 'f', 'g'
        {"\x80\xff\x01\x7f", -128 - 1 + 1 + 127},  // bytes are signed
        {"K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\nK:a:b\n\n", 4537},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ccdd_checksum_text(c.text.data(), c.text.size()), c.sum) << c.text;
    }
}

TEST(Checksum, LargeTextMatchesBytewiseSum) {
    // Crosses the 64 KiB blocks of the summing loop with extreme byte values.
    std::string text(200003, '\0');
    int64_t want = 0;
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = static_cast<char>(i % 3 == 0 ? 0x80 : 0x7f);
        if (i < text.size() - text.size() % 4 || i > text.size() - text.size() % 4) {
            want += static_cast<signed char>(text[i]);
        }
    }
    EXPECT_EQ(ccdd_checksum_text(text.data(), text.size()), want);
}

}  // namespace
