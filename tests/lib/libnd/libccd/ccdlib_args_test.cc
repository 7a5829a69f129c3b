// Argument checks of the client library: one table of texts through
// valid_str_arg / valid_str_arg_wild, and the list predicates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ccdlibu.h"

namespace {

// Runs texts through the argument checks and compares result codes and, for accepted texts, the
// cleaned copy. Most of the work sits in tables whose rows pair an input with its expected result,
// and the loop below each table makes the calls. `list_of` supplies lists of distinct elements for
// the count limits, so that a refusal comes from the count and not from a duplicate: `list_of(3)`
// is "c0:c1:c2".
std::string list_of(int n, const std::string &stem = "c") {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? ":" : "") + stem + std::to_string(i);
    return s;
}

struct ArgCase {
    const char *name;
    std::string text;
    // Passes a null pointer in place of text, which a std::string cannot express.
    bool null;
    int allow_empty;
    int skip_dup;
    int wild;  // -1: valid_str_arg; else valid_str_arg_wild with this character
    int result;
    std::string output;  // checked only when result is 0
};

TEST(ArgCheck, Table) {
    // The longest accepted text; one character more is refused.
    const std::string a1024(1024, 'a');
    // Would shrink to "a" once its blanks were dropped, yet it is refused: length is judged on the
    // text as given.
    const std::string blanks1025 = "a" + std::string(1024, ' ');
    // The rows also pin the order of the checks. White space goes before duplicates are sought, so
    // "a : a" is refused, and a duplicate early in an overlong list is reported ahead of the
    // count. A matched wildcard comes out as '\v'.
    const ArgCase cases[] = {
        {"null", "", true, 1, 0, -1, CCD_R_BADSTRING, ""},
        {"empty allowed", "", false, 1, 0, -1, 0, ""},
        {"empty refused", "", false, 0, 0, -1, CCD_R_BADSTRING, ""},
        {"blanks allowed", "   ", false, 1, 0, -1, 0, ""},
        {"blanks where empty is refused", "   ", false, 0, 0, -1, 0, ""},
        {"1024 characters", a1024, false, 0, 0, -1, 0, a1024},
        {"1025 characters, mostly blanks", blanks1025, false, 0, 0, -1, CCD_R_STRTOOLONG, ""},
        {"white space dropped", " node 1 ", false, 0, 0, -1, 0, "node1"},
        {"every white space", "a\tb\nc\vd\fe\rf g", false, 0, 0, -1, 0, "abcdefg"},
        {"byte 0xE9", "caf\xe9", false, 0, 0, -1, CCD_R_BADSTRING, ""},
        {"byte 0x80 with dup check off", "a\x80", false, 0, 1, -1, CCD_R_BADSTRING, ""},
        {"a:b:a", "a:b:a", false, 0, 0, -1, CCD_R_COLEXISTS, ""},
        {"a:b:A", "a:b:A", false, 0, 0, -1, 0, "a:b:A"},
        {"a:a:", "a:a:", false, 0, 0, -1, CCD_R_COLEXISTS, ""},
        {"a:", "a:", false, 0, 0, -1, 0, "a:"},
        {"lone ':'", ":", false, 0, 0, -1, CCD_R_COLEXISTS, ""},
        {"a::a", "a::a", false, 0, 0, -1, 0, "a::a"},
        {"duplicate after white space goes", "a : a", false, 0, 0, -1, CCD_R_COLEXISTS, ""},
        {"duplicates skipped", "a:a", false, 0, 1, -1, 0, "a:a"},
        {"32 elements", list_of(32), false, 0, 0, -1, 0, list_of(32)},
        {"33 elements", list_of(33), false, 0, 0, -1, CCD_R_STRTOOLONG, ""},
        {"33 elements, dup check off", list_of(33), false, 0, 1, -1, 0, list_of(33)},
        {"duplicate before the 33rd element", "x:x:" + list_of(40), false, 0, 0, -1,
         CCD_R_COLEXISTS, ""},
        {"wildcard '*'", "nd*:12", false, 1, 1, '*', 0, "nd\v:12"},
        {"wildcard '#' keeps '*'", "nd*:1#", false, 1, 1, '#', 0, "nd*:1\v"},
        {"white-space wildcard never applies", "n d", false, 1, 1, ' ', 0, "nd"},
        {"wildcard too long", std::string(1025, '*'), false, 1, 1, '*', CCD_R_STRTOOLONG, ""},
    };
    for (const ArgCase &c : cases) {
        char out[CCD_ARG_SIZE + 16];
        // The filler makes a write past CCD_ARG_SIZE visible, and it leaves no terminator in the
        // buffer unless the call writes one.
        memset(out, 'Z', sizeof out);
        const char *text = c.null ? nullptr : c.text.c_str();
        int r = c.wild < 0 ? valid_str_arg(text, out, c.allow_empty, c.skip_dup)
                           : valid_str_arg_wild(text, out, c.allow_empty, c.skip_dup,
                                                static_cast<char>(c.wild));
        EXPECT_EQ(r, c.result) << c.name;
        // Both results must be 0 before out is read as a string: after a refusal it may hold no
        // terminator.
        if (c.result == 0 && r == 0) {
            EXPECT_EQ(std::string(out), c.output) << c.name;
        }
        EXPECT_EQ(out[CCD_ARG_SIZE], 'Z') << c.name << ": wrote past the checked text's buffer";
    }
}

TEST(ArgCheck, DuplicateElementBounds) {
    // The limits apply to a single element, 1033 characters at most, and to the count, 32 at most,
    // where an empty last element counts too: `list_of(32) + ":"` is 33.
    struct {
        const char *name;
        std::string list;
        int result;
    } cases[] = {
        {"element of 1033 characters", std::string(1033, 'e') + ":f", 0},
        {"element of 1034 characters", std::string(1034, 'e') + ":f", CCD_R_STRTOOLONG},
        {"3000 elements", list_of(3000), CCD_R_STRTOOLONG},
        {"32 elements, the last one empty", list_of(31) + ":", 0},
        {"33 elements, the last one empty", list_of(32) + ":", CCD_R_STRTOOLONG},
        {"a::b is a and :b", "a::b::b", CCD_R_COLEXISTS},
        {"empty list", "", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(duplicate_element(c.list.c_str()), c.result) << c.name;
    EXPECT_EQ(duplicate_element(nullptr), 0);
}

TEST(ArgCheck, CheckDuplicate) {
    char el[3][CCD_DUP_ELEM_LEN] = {"a", "b", "a"};
    EXPECT_EQ(check_duplicate(el, 0), 0);
    EXPECT_EQ(check_duplicate(el, 1), 0);
    // The second argument is an index, not a count: el[2] is "a" and matches el[0]. As a count of
    // two it would cover just "a" and "b" and give 0.
    EXPECT_EQ(check_duplicate(el, 2), 1);
}

TEST(ArgCheck, BlankColumnsAndCcdCharacters) {
    struct {
        const char *list;
        // 1 means that some column has no characters at all; a space counts as content, so " :a"
        // gives 0, and so does an empty list.
        int result;
    } lists[] = {{":a", 1}, {"a:", 1}, {"a::b", 1}, {"a:b", 0}, {" :a", 0}, {"a", 0}, {"", 0}};
    for (const auto &c : lists)
        EXPECT_EQ(has_blank_cols(c.list), c.result) << "'" << c.list << "'";
    EXPECT_EQ(has_blank_cols(nullptr), 0);

    // Just the low byte decides: 0x13A ends in 0x3A, ':', and 0x12A in 0x2A, '*'. For -198 it is
    // 256 - 198 = 58, again 0x3A.
    struct {
        int c;
        int result;
    } chars[] = {{'\n', 1}, {'\v', 1},  {':', 1},   {'*', 0},
                 {' ', 0},  {0x13A, 1}, {0x12A, 0}, {-198, 1} /* low byte 0x3A */};
    for (const auto &c : chars)
        EXPECT_EQ(is_CCD_char(c.c), c.result) << c.c;
}

TEST(ArgCheck, RestorePackerSendsTheTerminator) {
    ccdd_trans_req req{};
    char key[] = "K", text[] = "x";
    EXPECT_EQ(parse_restore_args(&req, key, text, -7), 0);
    EXPECT_EQ(req.req.libcall, CCD_RESTORELIB);
    // One character of "x" plus its zero.
    EXPECT_EQ(req.req.ccdd_union_req_u.restorelib_req.data.data_len, 2u);
    EXPECT_EQ(req.req.ccdd_union_req_u.restorelib_req.gennum, -7);
}

}  // namespace
