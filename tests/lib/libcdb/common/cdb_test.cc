// Configuration reader: entries, lookups, references, errors and oversized input.
#include "cdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "alloc_walk.h"
#include "test_support.h"

using testsupport::StderrCapture;
using testsupport::TempRoot;

// The reader's allocation seam (test builds only).
extern "C" void cdb_alloc_fail_at(long n);
extern "C" long cdb_alloc_calls(void);

namespace {

// Used by both allocation walks below, the one over cdbopen and the one over the read path.
constexpr testsupport::AllocSeam kCdbSeam{cdb_alloc_fail_at, cdb_alloc_calls};

// One configuration file in a private directory, open for the test's life.
class CdbFile {
  public:
    // A constructor cannot use ASSERT, so a failed open is recorded and the test goes on with a
    // null handle, for which lookups and reads answer 3.
    explicit CdbFile(const std::string &text) {
        path_ = root_.path() + "/c.cdb";
        EXPECT_TRUE(testsupport::write_file(path_, text));
        h_ = cdbopen(path_.c_str());
        EXPECT_NE(h_, nullptr);
    }
    // Runs before the members are destroyed, so the file is closed while root_ still exists.
    ~CdbFile() { cdbclose(h_); }
    cdb_handle *h() { return h_; }
    const std::string &path() const { return path_; }

  private:
    TempRoot root_;
    std::string path_;
    cdb_handle *h_ = nullptr;
};

// Result of one lookup or read, with the strings taken over and freed.
struct Got {
    int rc;
    std::string key;
    std::string value;
};

// The pointer starts null, so "<unset>" shows that the call returned no string, while a value that
// is present but empty shows as "". With from_top false the search goes on from the read position,
// which the previous call on the same handle left behind. The key is not filled in.
Got match(cdb_handle *h, const char *key, bool from_top = true) {
    char *v = nullptr;
    int rc = from_top ? cdbmatch(h, key, &v) : cdbnmatch(h, key, &v);
    Got g{rc, "", v != nullptr ? v : "<unset>"};
    free(v);
    return g;
}

// Reads the entry at the current position and moves on, so the result depends on the earlier calls
// on the handle. Key and value are marked "<unset>" separately, which lets a test see that a
// failed read returned neither.
Got next(cdb_handle *h) {
    char *k = nullptr;
    char *v = nullptr;
    int rc = cdbread(h, &k, &v);
    Got g{rc, k != nullptr ? k : "<unset>", v != nullptr ? v : "<unset>"};
    free(k);
    free(v);
    return g;
}

// "kN: ${kN+1}" for N < depth, then the plain value of the last key.
std::string chain(int depth) {
    std::string text;
    // chain(2) gives "k0: ${k1}", "k1: ${k2}" and "k2: end": depth counts the references to
    // follow, one less than the lines.
    for (int i = 0; i < depth; ++i)
        text += "k" + std::to_string(i) + ": ${k" + std::to_string(i + 1) + "}\n";
    return text + "k" + std::to_string(depth) + ": end\n";
}

}  // namespace

// The first colon ends the key, of which the first word counts, and blanks around the value go. A
// '#' starts a comment in the first column alone: "  # a: b" is an entry with the key "#". An
// empty reference "${}" stays as text. The last case gives its length, 9, because the literal
// holds a NUL, and the value ends there.
TEST(CdbRead, LineForms) {
    struct Case {
        std::string text;
        const char *key;
        const char *value;
    } cases[] = {
        {"key : value\n", "key", "value"},
        {"key:value\n", "key", "value"},
        {"key extra: value\n", "key", "value"},
        {"  k: a:b:c  \n", "k", "a:b:c"},
        {"\t k:\t v a l \r\n", "k", "v a l"},
        {"  # a: b\n", "#", "b"},
        {"k: ${}\n", "k", "${}"},
        {"k: ${x}\nx: X\n", "k", "X"},
        {"k:\n", "k", ""},
        {": v\n", "", "v"},
        {"k: last line without newline", "k", "last line without newline"},
        {"# comment: no\n\n   \t\n#\nk: v\n", "k", "v"},
        {std::string("k: ab\0cd\n", 9), "k", "ab"},
    };
    for (const Case &c : cases) {
        CdbFile f(c.text);
        Got g = next(f.h());
        EXPECT_EQ(g.rc, 0) << c.text;
        EXPECT_EQ(g.key, c.key) << c.text;
        EXPECT_EQ(g.value, c.value) << c.text;
    }
}

TEST(CdbMatch, ExampleFile) {
    CdbFile f(
        "# cluster configuration\n"
        "cmm.nodes: 2\n"
        "cluster.node.0.hostname: alpha\n"
        "cluster.node.1.hostname : beta\n"
        "cmm.failfastmode:panic\n"
        "default.mode: ${cmm.failfastmode}\n");
    // The lookups run against the order of the file, which works because cdbmatch starts from the
    // top.
    EXPECT_EQ(match(f.h(), "default.mode").value, "panic");
    EXPECT_EQ(match(f.h(), "cluster.node.1.hostname").value, "beta");
    EXPECT_EQ(match(f.h(), "cmm.nodes").value, "2");
    // Keys compare exactly: no prefix, no case folding.
    EXPECT_EQ(match(f.h(), "cmm.node").rc, 1);
    EXPECT_EQ(match(f.h(), "CMM.NODES").rc, 1);
    EXPECT_EQ(match(f.h(), "").rc, 1);
}

TEST(CdbMatch, DuplicateKeysAreFoundInTurn) {
    CdbFile f("a: 1\nb: x\na: 2\n");
    EXPECT_EQ(match(f.h(), "a").value, "1");
    // The first match left the position after "a: 1", so this search passes b and finds the second
    // a; the one after it meets the end and answers 1.
    EXPECT_EQ(match(f.h(), "a", false).value, "2");
    Got g = match(f.h(), "a", false);
    EXPECT_EQ(g.rc, 1);
    EXPECT_EQ(g.value, "<unset>");
    // cdbmatch starts again from the top.
    EXPECT_EQ(match(f.h(), "a").value, "1");
    // The match just above stopped after the first a, so b still lies ahead.
    EXPECT_EQ(match(f.h(), "b", false).value, "x");
}

TEST(CdbRead, WalksEntriesThenReportsEnd) {
    CdbFile f("# head\na: ${c}\n\nb: 2\nc: 3");
    Got g = next(f.h());
    EXPECT_EQ(g.key, "a");
    EXPECT_EQ(g.value, "3");
    // Resolving the reference did not move the read position.
    EXPECT_EQ(next(f.h()).key, "b");
    EXPECT_EQ(next(f.h()).key, "c");
    g = next(f.h());
    EXPECT_EQ(g.rc, 1);
    EXPECT_EQ(g.key, "<unset>");
    EXPECT_EQ(g.value, "<unset>");
    // The end is lasting: a further read answers 1 again and does not wrap to the top.
    EXPECT_EQ(next(f.h()).rc, 1);
}

// The indented '#' makes no comment, so the second line is an entry without a colon, code 6. A
// search that finds its key earlier does not notice it.
TEST(CdbMatch, SyntaxErrorStopsTheReadThatReachesIt) {
    CdbFile f("a: 1\n  #no colon here\nb: 2\n");
    EXPECT_EQ(match(f.h(), "a").value, "1");
    EXPECT_EQ(match(f.h(), "b").rc, 6);
    // The bad line has been passed: the handle goes on after it.
    EXPECT_EQ(match(f.h(), "b", false).value, "2");
    // Finding a puts the position just before the bad line, which the next read then meets.
    EXPECT_EQ(match(f.h(), "a").rc, 0);
    EXPECT_EQ(next(f.h()).rc, 6);
    EXPECT_EQ(next(f.h()).key, "b");
}

// Eight references resolve and a ninth gives 4, the same code as a loop. Targets are searched from
// the top of the file, so an earlier a wins over a later one, and a bad line on the way gives 6
// even though the target exists. In "${${x}}" the name is the text "${x}", taken as it stands and
// not resolved in turn.
TEST(CdbReferences, ChainsAndFailures) {
    struct Case {
        const char *name;
        std::string text;
        int rc;
        const char *value;
    } cases[] = {
        {"one", chain(1), 0, "end"},
        {"eight", chain(8), 0, "end"},
        {"nine", chain(9), 4, nullptr},
        {"self", "k0: ${k0}\n", 4, nullptr},
        {"cycle", "k0: ${a}\na: ${b}\nb: ${a}\n", 4, nullptr},
        {"missing", "k0: ${nowhere}\n", 5, nullptr},
        {"missing at the end of a chain", "k0: ${a}\na: ${b}\n", 5, nullptr},
        {"name with a blank never matches", "k0: ${a b}\na: 1\n", 5, nullptr},
        {"bad line before the target", "k0: ${a}\nbad\na: 1\n", 6, nullptr},
        {"first entry of the target", "a: 1\nk0: ${a}\na: 2\n", 0, "1"},
        {"nested braces name a key", "k0: ${${x}}\n${x}: 7\n", 0, "7"},
    };
    for (const Case &c : cases) {
        CdbFile f(c.text);
        Got g = match(f.h(), "k0");
        EXPECT_EQ(g.rc, c.rc) << c.name;
        // A failed resolution must not hand back the unresolved text or a value from halfway along
        // the chain.
        EXPECT_EQ(g.value, c.value != nullptr ? c.value : "<unset>") << c.name;
    }
}

TEST(CdbReferences, FailedResolutionKeepsThePosition) {
    CdbFile f("a: ${missing}\nb: ${a}\nc: 3\na: ${c}\n");
    // The entry counts as read although its reference fails; otherwise the next read would meet it
    // again and the walk could not get past it.
    EXPECT_EQ(next(f.h()).rc, 5);
    EXPECT_EQ(next(f.h()).rc, 5);  // b leads to the first a, and on to nothing
    EXPECT_EQ(next(f.h()).key, "c");
    Got g = next(f.h());
    EXPECT_EQ(g.key, "a");
    EXPECT_EQ(g.value, "3");
    EXPECT_EQ(next(f.h()).rc, 1);

    // b itself is found, but its chain runs through the first a to a missing key. The position
    // stays after b, not where the failed chain ended.
    EXPECT_EQ(match(f.h(), "b").rc, 5);
    EXPECT_EQ(match(f.h(), "a", false).value, "3");  // the a after b, not the first
}

// The handle is complete but for its magic number, with a real descriptor and a buffer on the
// stack. If cdbclose acted on it, the descriptor would be closed and memory that did not come from
// malloc would be freed.
TEST(CdbHandle, WrongHandleIsRefusedAndLeftAlone) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[CDB_BUFSIZE] = "";
    cdb_handle bad{0x81828385u, fd, buf, 0};
    char *k = nullptr;
    char *v = nullptr;
    // The null handle goes through the same calls and must get the same code 3.
    for (cdb_handle *h : {&bad, static_cast<cdb_handle *>(nullptr)}) {
        EXPECT_EQ(cdbmatch(h, "a", &v), 3);
        EXPECT_EQ(cdbnmatch(h, "a", &v), 3);
        EXPECT_EQ(cdbread(h, &k, &v), 3);
        cdbclose(h);
    }
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(bad.magic, 0x81828385u);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // not closed
    close(fd);
}

TEST(CdbHandle, OpenAndCloseSetMagic) {
    CdbFile f("a: 1\n");
    EXPECT_EQ(f.h()->magic, CDB_MAGIC);
    // Close-on-exec keeps the descriptor out of programs that the process starts.
    EXPECT_EQ(fcntl(f.h()->fd, F_GETFD), FD_CLOEXEC);
}

TEST(CdbOpen, FailuresReleaseEverythingAndSetErrno) {
    TempRoot root;
    EXPECT_EQ(cdbopen((root.path() + "/absent.cdb").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cdbopen(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A FIFO where the file belongs is refused at once, not waited on.
    std::string fifo = root.path() + "/fifo.cdb";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(cdbopen(fifo.c_str()), nullptr);
    EXPECT_EQ(errno, ENXIO);
    // So is a device (through a link): /dev/zero would be read for ever.
    std::string dev = root.path() + "/dev.cdb";
    ASSERT_EQ(symlink("/dev/zero", dev.c_str()), 0);
    EXPECT_EQ(cdbopen(dev.c_str()), nullptr);
    EXPECT_EQ(errno, ENXIO);

    std::string path = root.path() + "/c.cdb";
    ASSERT_TRUE(testsupport::write_file(path, "a: 1\n"));
    // The baseline for finding a descriptor left open by a failed attempt.
    int before = testsupport::open_descriptors();
    // errno is cleared before an attempt, so that ENOMEM must come from this one and not from the
    // one before. When no allocation failed, the handle is real and has to be closed here, or the
    // final descriptor count would be one too high.
    long points = testsupport::walk_allocations(
        kCdbSeam, [] { errno = 0; }, [&] { return cdbopen(path.c_str()); },
        [&](const testsupport::AllocPoint &p, cdb_handle *h) {
            if (!p.failed) {
                ASSERT_NE(h, nullptr);
                cdbclose(h);
                return;
            }
            EXPECT_EQ(h, nullptr) << p;
            EXPECT_EQ(errno, ENOMEM) << p;
            EXPECT_EQ(testsupport::open_descriptors(), before) << p;
        });
    EXPECT_EQ(points, 2);  // two allocations: the handle and its buffer
    EXPECT_EQ(testsupport::open_descriptors(), before);
}

TEST(CdbOpen, PathLengthFollowsTheSystem) {
    TempRoot root;
    // A path of more than 1023 characters, through real directories.
    std::string dir = root.path();
    // Each round adds 201 characters, so at most six are needed. One component stays below the
    // usual limit of 255 for a name, and mkdir makes one level at a time, hence the call in the
    // loop.
    while (dir.size() < 1100) {
        dir += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    std::string path = dir + "/c.cdb";
    ASSERT_TRUE(testsupport::write_file(path, "a: 1\n"));
    cdb_handle *h = cdbopen(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(match(h, "a").value, "1");
    cdbclose(h);

    // Longer than PATH_MAX, so the system refuses it, and its errno must reach the caller.
    std::string huge = "/" + std::string(PATH_MAX + 10, 'x');
    EXPECT_EQ(cdbopen(huge.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(CdbAlloc, EveryFailureGivesCode2AndLeaksNothing) {
    // The references make the walk pass every allocation of the read path.
    CdbFile f("x: 1\na: ${b}\nb: ${c}\nc: plain\n");
    // Once as a search from the top and once as a plain read, both following a to b to c.
    for (bool by_key : {true, false}) {
        long points = testsupport::walk_allocations(
            kCdbSeam,
            [&] {
                // An attempt moves the read position, so it is put back after x before the next.
                // The search by key needs no such step, since cdbmatch starts at the top.
                if (!by_key) {
                    ASSERT_EQ(match(f.h(), "x").rc, 0);  // the next read is a
                }
            },
            [&] { return by_key ? match(f.h(), "a") : next(f.h()); },
            [&](const testsupport::AllocPoint &p, const Got &g) {
                if (!p.failed) {
                    EXPECT_EQ(g.rc, 0);
                    EXPECT_EQ(g.value, "plain");
                    return;
                }
                // Wherever the failure falls, even inside a reference, the code is 2 and no string
                // is returned.
                EXPECT_EQ(g.rc, 2) << by_key << " " << p;
                EXPECT_EQ(g.value, "<unset>");
                if (!by_key) {
                    EXPECT_EQ(g.key, "<unset>");
                }
            });
        // A lower bound, not the exact number: it shows that the walk went through the references
        // and did not end early.
        EXPECT_GE(points, 10) << by_key;
    }
}

TEST(CdbLimits, LongLinesAreNeverSplit) {
    // A line may hold 2047 characters without its newline. "k: " takes 3, leaving 2044 for the
    // value; one character more, 2048 in all, is refused with 6.
    std::string fits = "k: " + std::string(2047 - 3, 'v');
    std::string over = "k: " + std::string(2048 - 3, 'w');
    struct Case {
        const char *name;
        std::string text;
        int rc;             // of the first read
        const char *first;  // key it returns
        const char *after;  // key of the read after it, nullptr for the end
    } cases[] = {
        {"longest line", fits + "\nnext: 1\n", 0, "k", "next"},
        {"longest line at the end", fits, 0, "k", nullptr},
        {"one character over", over + "\nnext: 1\n", 6, nullptr, "next"},
        {"over, with a colon past the buffer", "k" + std::string(3000, 'v') + ": x\nnext: 1\n", 6,
         nullptr, "next"},
        {"over at the end without newline", over, 6, nullptr, nullptr},
        {"many buffers long", std::string(20000, 'z') + "\nnext: 1\n", 6, nullptr, "next"},
        {"long comment is skipped", "#" + std::string(5000, 'c') + ": x\nnext: 1\n", 0, "next",
         nullptr},
    };
    // The second read shows where the first one left off. A line that is too long gives a single
    // error and is passed whole, even at 20000 characters, so its tail must not turn up as an
    // entry of its own.
    for (const Case &c : cases) {
        CdbFile f(c.text);
        Got g = next(f.h());
        EXPECT_EQ(g.rc, c.rc) << c.name;
        EXPECT_EQ(g.key, c.first != nullptr ? c.first : "<unset>") << c.name;
        if (g.key == "k") {
            // The full value is compared, so one that was cut short would show.
            EXPECT_EQ(g.value, fits.substr(3)) << c.name;
        }
        Got after = next(f.h());
        if (c.after != nullptr) {
            EXPECT_EQ(after.key, c.after) << c.name;
        } else {
            EXPECT_EQ(after.rc, 1) << c.name;
        }
    }
}

TEST(CdbErrors, TextsAndPerror) {
    const char *texts[] = {"no error",       "no matching key found", "malloc failed",
                           "invalid handle", "recursive references",  "dangling reference",
                           "syntax error"};
    // The bound comes from the header while texts holds seven entries, so a new error code needs
    // its text added above, or the loop reads past the array.
    for (int i = 0; i < CDB_NERR; ++i) {
        EXPECT_STREQ(cdb_sperrno(i), texts[i]) << i;
        EXPECT_STREQ(cdb_errstr[i], texts[i]) << i;
    }
    // 7 is the first number past the table; the others lie well beyond it or below zero, and none
    // may be used as an index.
    for (int code : {7, -1, 1000, INT_MIN})
        EXPECT_STREQ(cdb_sperrno(code), "unknown error") << code;

    StderrCapture cap;
    // The "%s" must come out as it is: the prefix is printed as text, not used as a format.
    cdb_perror(5, "reading %s");
    cdb_perror(-1, "x");
    EXPECT_EQ(cap.text(), "reading %s: dangling reference\nx: unknown error\n");
}
