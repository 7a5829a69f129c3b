// The one decimal reader of the tree and the one white-space predicate.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "cl_number.h"
#include "cl_string.h"

namespace {

struct DecimalCase {
    const char *text;
    long long lo, hi;
    bool whole_ok;
    long long whole;
    bool leading_ok;
    long long leading;
};

TEST(ClDecimal, BothForms) {
    const DecimalCase cases[] = {
        {"12", 0, 100, true, 12, true, 12},
        {"0012", 0, 100, true, 12, true, 12},
        {"", 0, 100, false, 0, true, 0},
        {"x", 0, 100, false, 0, true, 0},
        {"12x", 0, 100, false, 0, true, 12},
        {" 12", 0, 100, false, 0, true, 12},
        {"\t\v-7:", -10, 10, false, 0, true, -7},
        {"+5", 0, 10, false, 0, true, 5},
        {"-5", 0, 10, false, 0, false, 0},
        {"-5", -10, 10, true, -5, true, -5},
        {"-", -10, 10, false, 0, true, 0},
        {"-0", -10, 10, true, 0, true, 0},
        {"+-5", -10, 10, false, 0, true, 0},
        {"101", 0, 100, false, 0, false, 0},
        {"-11", -10, 10, false, 0, false, 0},
        {"2147483647", INT_MIN, INT_MAX, true, INT_MAX, true, INT_MAX},
        {"-2147483648", INT_MIN, INT_MAX, true, INT_MIN, true, INT_MIN},
        {"2147483648", INT_MIN, INT_MAX, false, 0, false, 0},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN, true, LLONG_MIN},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0, false, 0},
        {"99999999999999999999999", 0, LLONG_MAX, false, 0, false, 0},
    };
    for (const DecimalCase &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        long long v = 4242;
        EXPECT_EQ(cl::decimal(c.text, c.lo, c.hi, v, cl::Decimal::kWhole), c.whole_ok);
        EXPECT_EQ(v, c.whole_ok ? c.whole : 4242);
        v = 4242;
        EXPECT_EQ(cl::decimal(c.text, c.lo, c.hi, v, cl::Decimal::kLeading), c.leading_ok);
        EXPECT_EQ(v, c.leading_ok ? c.leading : 4242);
    }
}

TEST(ClIsSpace, TheSixCharactersOnly) {
    std::string spaces;
    for (int c = -128; c < 128; ++c)
        if (cl_is_space(static_cast<char>(c)))
            spaces += static_cast<char>(c);
    EXPECT_EQ(spaces, "\t\n\v\f\r ");
}

}  // namespace
