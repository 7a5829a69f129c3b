// ccdfile's reading commands, run as the real program on real files.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ccd_reference.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::ref_checksum;
using testsupport::RunResult;
using testsupport::TempRoot;
using testsupport::write_file;

namespace {

// The length and the checksum in the record cover text alone, up to but not including the CCD_CHK
// line itself. The date is written 02h15m34 because a colon separates the fields of the record.
// The fields 4 and 0,1 come back from verify as restore and members.
std::string with_record(const std::string &text, int gennum = 7) {
    return text + "CCD_CHK:Mon Dec 21 02h15m34:" + std::to_string(gennum) + ":" +
           std::to_string(text.size()) + ":4:0,1:" + std::to_string(ref_checksum(text)) + ":\n";
}

// The nd2 row stands before nd1 on purpose: queries that match both rows must give them in file
// order, so a sorted answer would fail. The blank lines and the remark are part of the text, so
// they count in the record's length and must come back in a checkpoint.
const std::string kNetdisk =
    "NETDISK_fmt:dev_name:min_num:nodes:dpaths:log_name:sdevs:ilace:size:rev:masters:mode:uid:"
    "gid\n"
    "NETDISK_idx:1\n"
    "NETDISK_sync:ccd_nofreeze\n"
    "NETDISK:nd2:2:0,1:/dev/dsk/c1t0d0s0:log2:s2:0:2048:1:1:0644:0:0\n"
    "NETDISK:nd1:1:0,1:/dev/dsk/c0t0d0s0:log1:s1:0:1024:1:0:0644:0:0\n"
    "\n"
    "# other formats\n"
    "HOST_fmt:name\n"
    "HOST_idx:1\n"
    "HOST_sync:hostsync\n"
    "HOST:alpha\n"
    "\n";

// One private root directory for each test, with the CCD file inside it. The member file is built
// from root.path(), so root has to stay declared first: members are initialized in the order of
// their declaration.
struct Fixture {
    TempRoot root;
    std::string file = root.path() + "/ccd.db";
    // Takes args by value, so the words put in front never reach the caller's list. The --root
    // option goes before the command; an empty list therefore runs the program with a root but no
    // command.
    RunResult run(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), {CCDFILE_PATH, "--root", root.path()});
        return testsupport::run(args, input);
    }
};

// The last line of a text (the program's own report follows any engine
// message on the standard error stream).
std::string last_line(const std::string &t) {
    // Drops a single final newline, then returns what follows the last one left: "a\nb\n" gives
    // "b". A text without a newline comes back whole, and one that ends in an empty line gives an
    // empty string.
    std::string s = t;
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

TEST(Ccdfile, VerifyPrintsTheRecord) {
    Fixture f;
    std::string good = with_record(kNetdisk);
    write_file(f.file, good);
    RunResult r = f.run({"verify", f.file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "gennum=7 length=" + std::to_string(kNetdisk.size()) +
                         " checksum=" + std::to_string(ref_checksum(kNetdisk)) +
                         " restore=4 members=0,1 date=Mon Dec 21 02h15m34\n");

    // Both ways a present file can fail. Changed text swaps just the first byte, N for X, so the
    // length in the record still fits and the checksum is what disagrees: 46, where a file without
    // a record gives 26.
    struct Case {
        const char *name;
        std::string content;
        std::string report;
    } cases[] = {
        {"no record", kNetdisk, "error in consistency record (26)"},
        {"changed text", "X" + good.substr(1), "CCD checksum integrity error (46)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(f.file, c.content);
        r = f.run({"verify", f.file});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(last_line(r.err), "ccdfile: " + f.file + ": " + c.report);
    }
    // A missing file has its own number, 17, apart from the two kinds of damage above.
    r = f.run({"verify", f.root.path() + "/none"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r.err), "ccdfile: " + f.root.path() + "/none: no CCD file was found (17)");
}

TEST(Ccdfile, Checksum) {
    Fixture f;
    write_file(f.file, "abcdefg");
    // The bytes a to g are 97 to 103 and add up to 700. The expected values leave out the first
    // byte of a last group of four that the length cuts short: length 3 gives b+c = 197, length 5
    // gives a+b+c+d = 394, and the whole file of 7 gives 700 less e, 599. Length 12 runs past the
    // end, is accepted, and cuts no group that holds data, so all seven bytes count: 700.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "599\n"}, {{"3"}, "197\n"}, {{"0"}, "0\n"}, {{"12"}, "700\n"}, {{"5"}, "394\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"checksum", f.file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = f.run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    }
    RunResult r = f.run({"checksum", f.root.path() + "/none"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r.err), "ccdfile: " + f.root.path() + "/none: no CCD file was found (17)");
}

TEST(Ccdfile, Query) {
    Fixture f;
    write_file(f.file, with_record(kNetdisk));
    const std::string nd1 = "NETDISK:nd1:1:0,1:/dev/dsk/c0t0d0s0:log1:s1:0:1024:1:0:0644:0:0";
    const std::string nd2 = "NETDISK:nd2:2:0,1:/dev/dsk/c1t0d0s0:log2:s2:0:2048:1:1:0644:0:0";
    // Exit code 0 means rows were found and 1 that the query was valid but matched none. In the
    // "*4:0" case the values pair up with the columns size and masters: nd1 has 1024 and 0 and
    // matches, nd2 has 2048 and 1 and does not.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out;
    } cases[] = {
        {{"NETDISK", "dev_name", "nd1"}, 0, nd1 + "\n"},
        {{"NETDISK", " dev_name ", " nd2 "}, 0, nd2 + "\n"},  // white space removed
        {{"NETDISK", "dev_name", "nd*"}, 0, nd2 + "\n" + nd1 + "\n"},
        {{"NETDISK", "size:masters", "*4:0"}, 0, nd1 + "\n"},
        {{"NETDISK"}, 0, nd2 + "\n" + nd1 + "\n"},
        {{"NETDISK_fmt"},
         0,
         "NETDISK_fmt:dev_name:min_num:nodes:dpaths:log_name:sdevs:ilace:size:rev:masters:mode:"
         "uid:gid\n"},
        {{"HOST_sync"}, 0, "HOST_sync:hostsync\n"},
        {{"NETDISK", "dev_name", "nd9"}, 1, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"query", f.file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        RunResult r = f.run(args);
        EXPECT_EQ(r.exit_code, c.exit) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // Queries that cannot be answered, as opposed to those that match nothing. Two columns with
    // one value give 5, like an unknown column. The repeated column comes with three values,
    // "nd1::", two of them empty, so the counts agree and the repetition itself is reported as 7.
    // An unknown key gives 8, but with the _fmt ending it is looked up as a line and gives 18.
    struct Fail {
        std::vector<std::string> args;
        std::string report;
    } fails[] = {
        {{"NODISK"}, "format was not defined (8)"},
        {{"NETDISK", "colour", "red"}, "column specified does not exist (5)"},
        {{"NETDISK", "dev_name:size", "nd1"}, "column specified does not exist (5)"},
        {{"NODISK_fmt"}, "end of CCD file reached  (18)"},
        // The argument checks of static access, before the file is read.
        {{"NETDISK", "dev_name:size:dev_name", "nd1::"}, "column already exists (7)"},
        {{"NETDISK", "dev_name", "nd\xe9"}, "non-ASCII or null string argument (3)"},
        {{"N\x80"}, "non-ASCII or null string argument (3)"},
        {{""}, "non-ASCII or null string argument (3)"},
        {{"NETDISK", "dev_name", std::string(1025, 'v')}, "string argument too long (2)"},
        {{std::string(1025, 'K')}, "string argument too long (2)"},
    };
    for (const auto &c : fails) {
        std::vector<std::string> args = {"query", f.file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        RunResult r = f.run(args);
        // 2 keeps an error apart from the 1 of an empty answer, so a caller can tell them apart
        // without reading the message.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(last_line(r.err), "ccdfile: " + f.file + ": " + c.report);
    }
    RunResult r = f.run({"query", f.root.path() + "/none", "NETDISK"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(last_line(r.err), "ccdfile: " + f.root.path() + "/none: no CCD file was found (17)");
}

TEST(Ccdfile, QueryGrowsItsBufferAndTakesAFileWithoutRecord) {
    Fixture f;
    std::string text = "BIG_fmt:v\nBIG_idx:1\nBIG_sync:ccd_nofreeze\n";
    std::string expect;
    // Each row is 4 + 1000 + 1 = 1005 bytes, so the answer comes to 201000 bytes. The letter
    // changes from row to row, which makes a lost, repeated or misplaced row show up in the
    // comparison.
    for (int i = 0; i < 200; i++) {
        std::string row = "BIG:" + std::string(1000, static_cast<char>('a' + i % 26));
        text += row + "\n";
        expect += row + "\n";
    }
    write_file(f.file, text);  // no record: opened as static access does
    RunResult r = f.run({"query", f.file, "BIG"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expect);
}

TEST(Ccdfile, SynclistAndCheckpoint) {
    Fixture f;
    write_file(f.file, with_record(kNetdisk));
    // One line for each format, in file order, with the value of its _sync line.
    RunResult r = f.run({"synclist", f.file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "NETDISK ccd_nofreeze\nHOST hostsync\n");

    std::string out = f.root.path() + "/ckpt";
    r = f.run({"checkpoint", f.file, out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The copy equals the text without the CCD_CHK line: a checkpoint leaves the record out.
    EXPECT_EQ(read_file(out), kNetdisk);
    // When the output cannot be opened, the report names the output, not the CCD file, and adds
    // the system's reason after the number.
    std::string bad = f.root.path() + "/no/dir/ckpt";
    r = f.run({"checkpoint", f.file, bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r.err),
              "ccdfile: " + bad + ": cannot access file (13): No such file or directory");

    // The same file without its record divides the two commands: synclist insists on a valid
    // record, checkpoint does not.
    write_file(f.file, kNetdisk);
    r = f.run({"synclist", f.file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r.err), "ccdfile: " + f.file + ": error in consistency record (26)");
    r = f.run({"checkpoint", f.file, out});  // no record: copied whole
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(out), kNetdisk);

    // OUT naming the CCD file itself (here through a link) would empty it
    // before a line is copied: refused, the file untouched.
    write_file(f.file, with_record(kNetdisk));
    std::string link = f.root.path() + "/link";
    // The link must exist before the loop: without it, checkpoint would find a free name there
    // instead of a second name for the CCD file.
    ASSERT_EQ(symlink(f.file.c_str(), link.c_str()), 0);
    for (const std::string &same : {f.file, link}) {
        r = f.run({"checkpoint", f.file, same});
        EXPECT_EQ(r.exit_code, 1);
        // No system reason follows the 13 here, since the refusal is ccdfile's own and no system
        // call failed.
        EXPECT_EQ(last_line(r.err), "ccdfile: " + same + ": cannot access file (13)");
        EXPECT_EQ(read_file(f.file), with_record(kNetdisk));
    }

    // A missing file is reported, never created empty and copied.
    std::string none = f.root.path() + "/none";
    r = f.run({"checkpoint", none, out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r.err), "ccdfile: " + none + ": no CCD file was found (17)");
    EXPECT_EQ(access(none.c_str(), F_OK), -1);
    // The earlier checkpoint is still in place, so the source has to be found before the output is
    // emptied.
    EXPECT_EQ(read_file(out), kNetdisk);
}

TEST(Ccdfile, UsageErrors) {
    Fixture f;
    write_file(f.file, with_record(kNetdisk));
    std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", f.file},
        {"verify"},
        {"verify", f.file, "extra"},
        {"checksum"},
        {"checksum", f.file, "12x"},
        {"checksum", f.file, "-1"},
        {"checksum", f.file, ""},
        {"checksum", f.file, "99999999999999999999999"},
        {"checksum", f.file, "1", "2"},
        {"query", f.file},
        {"query", f.file, "K", "c", "v", "extra"},
        {"synclist"},
        {"checkpoint", f.file},
        {"--bogus", "verify", f.file},
        {"-x", "verify", f.file},
        {"verify", "--", f.file},
        {"add", "--gennum"},
        {"add", "--gennum", "1x", f.file, "K", "a"},
        {"add", "--frob", "1", f.file, "K", "a"},
        {"add", f.file, "K:x", "a"},
        {"--root"},
        {"--root", std::string(5000, 'r'), "verify", f.file},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.empty() ? "(none)" : c[0] + " ... " + std::to_string(c.size()));
        RunResult r = f.run(c);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // The reason first, then the usage.
        EXPECT_EQ(r.err.rfind("ccdfile: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nusage: ccdfile"), std::string::npos) << r.err;
    }
    RunResult r = f.run({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char *word : {"verify", "checksum", "query", "synclist", "checkpoint", "--root"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

// Each failure is told in one line: the engine's console lines for it are not
// shown beside ccdfile's own, and a missing folder of the update lock is
// named instead of the CCD file.
TEST(Ccdfile, OneLinePerFailure) {
    Fixture f;
    TempRoot fresh;
    std::string bare = fresh.path() + "/bare";  // no fixed-path folders
    ASSERT_EQ(mkdir(bare.c_str(), 0755), 0);
    std::string none = f.root.path() + "/none";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"verify", none}, none + ": no CCD file was found (17)"},
        {{"verify", f.root.path()}, f.root.path() + ": cannot access file (13): Is a directory"},
        {{"synclist", none}, none + ": no CCD file was found (17)"},
        {{"remove", none, "K", "a"}, none + ": no CCD file was found (17)"},
        {{"--root", bare, "add", none, "K", "a"},
         bare + "/var/opt/QUAMcluster/ccd: the update lock's folder is missing (No such file or "
                "directory)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv = {CCDFILE_PATH};
        if (c.args[0] != "--root")
            argv.insert(argv.end(), {"--root", f.root.path()});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = testsupport::run(argv);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ccdfile: " + c.err + "\n");
    }
}

}  // namespace
