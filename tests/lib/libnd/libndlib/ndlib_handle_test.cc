// The default cluster name file as getclustname reads it.
#include <gtest/gtest.h>

#include <string>

#include "cluster_paths.h"
#include "ndlib.h"
#include "test_support.h"

namespace {

struct NameCase {
    const char *what;
    bool file;  // false: no file
    std::string text;
    int result;
    const char *name;
    int value;  // err_value on failure (sub-system 10)
};

TEST(NdlibHandle, DefaultClusterName) {
    const NameCase cases[] = {
        {"newline", true, "c1\n", 0, "c1", 0},
        {"blank and more", true, "c1 extra\n", 0, "c1", 0},
        {"no newline", true, "c1", 0, "c1", 0},
        {"zero byte", true, std::string("c1\0x", 4), 0, "c1", 0},
        {"15 characters", true, "abcdefghijklmno\n", 0, "abcdefghijklmno", 0},
        {"no end in 16 bytes", true, "abcdefghijklmnop\n", -1, "", 0},
        {"empty file", true, "", -1, "", 0},
        // An empty name, or one the CCD client refuses, is the attach's to
        // refuse: only a '/' could lead the name's paths elsewhere.
        {"empty first line", true, "\nc1\n", 0, "", 0},
        {"leading blank", true, " c1\n", 0, "", 0},
        {"a tab", true, "a\tb\n", 0, "a\tb", 0},
        {"a byte above 127", true, "c\xe9\n", 0, "c\xe9", 0},
        {"a '/'", true, "a/b\n", -1, "", 0},
        {"only '/'", true, "/\n", -1, "", 0},
        {"missing", false, "", -1, "", -1},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempRoot root;
        if (c.file) {
            ASSERT_TRUE(testsupport::write_file(root.at(CL_DEFAULT_CLUSTERNAME_FILE), c.text));
        }
        ndlib_handle h = {};
        EXPECT_EQ(getclustname(&h), c.result);
        EXPECT_STREQ(h.cluster_name, c.name);
        if (c.result != 0) {
            EXPECT_EQ(h.err_subsys, 10);
            EXPECT_EQ(h.err_value, c.value);
        }
    }
}

}  // namespace
