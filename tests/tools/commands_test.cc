// Bad input to every command of the tree that a user runs (vrel, ndadd,
// ccdfile, and the scripts tools/ccdload and tools/prereq), as one table: an
// unknown option, an option without its value, a missing file, a directory or
// a FIFO where a file belongs, an overlong argument. Each gives its reason on
// standard error and its documented status, with nothing on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cluster_paths.h"
#include "cluster_version.h"
#include "test_support.h"

namespace {

using testsupport::RunResult;
using testsupport::TempRoot;

struct Row {
    std::vector<std::string> argv;
    int status;
    std::string says;  // in standard output for status 0, else in standard error
};

TEST(Commands, BadInputGivesItsReasonAndStatus) {
    TempRoot root;
    const std::string r = root.path();
    const std::string v = CLUSTER_ADMIN_VERSION;
    const std::string none = r + "/none";
    const std::string fifo = r + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string db = r + "/ccd.db";
    testsupport::write_file(db, "K_fmt:a\nK_idx:1\nK_sync:ccd_nofreeze\n");
    // Roots whose default cluster name file is a directory, or a FIFO.
    TempRoot dir_root, fifo_root;
    ASSERT_EQ(mkdir(dir_root.at(CL_DEFAULT_CLUSTERNAME_FILE).c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo_root.at(CL_DEFAULT_CLUSTERNAME_FILE).c_str(), 0600), 0);
    const std::string long_arg(5000, 'x');
    const std::string row = "NETDISK:nd1:1:a:/p:l::::1:1:0:0:0";
    const std::string no_name_file = " is no regular file";
    const std::string vrel = VREL_PATH, ndadd = NDADD_PATH, ccdfile = CCDFILE_PATH;
    const std::string py = PYTHON3, ccdload = CCDLOAD_PATH, prereq = PREREQ_PATH;

    const Row rows[] = {
        {{vrel}, 2, "vrel: no member count\n"},
        {{vrel, "-2", "a", "nd1"}, 2, "vrel: the member count is negative\n"},
        {{vrel, "--version"}, 0, "vrel " + v + "\n"},
        {{vrel, "--help"}, 0, "usage: vrel N member... device..."},

        {{ndadd, "--bogus"}, 2, "ndadd: unknown option --bogus\n"},
        {{ndadd, "-x"}, 2, "ndadd: unknown option -x\n"},
        {{ndadd, "--root"}, 2, "ndadd: --root needs an argument\n"},
        {{ndadd, "--root", long_arg, row}, 2, "ndadd: --root: path too long\n"},
        {{ndadd, "--root", r}, 2, "ndadd: no row given\n"},
        {{ndadd, "--root", none, row},
         1,
         "the folder " + none +
             "/etc/opt/QUAMcluster/conf of the default cluster name file is "
             "missing"},
        {{ndadd, "--root", dir_root.path(), row}, 1, no_name_file},
        {{ndadd, "--root", fifo_root.path(), row}, 1, no_name_file},

        {{ccdfile, "--bogus"}, 2, "ccdfile: unknown option --bogus\n"},
        {{ccdfile, "--root"}, 2, "ccdfile: option needs an argument: --root\n"},
        {{ccdfile, "--root", long_arg, "verify", db}, 2, "ccdfile: --root: path too long\n"},
        {{ccdfile, "frob", db}, 2, "ccdfile: unknown command frob\n"},
        {{ccdfile, "add", "--gennum"}, 2, "ccdfile: add: --gennum needs an argument\n"},
        {{ccdfile, "verify", none}, 1, "ccdfile: " + none + ": no CCD file was found (17)\n"},
        {{ccdfile, "verify", r}, 1, ": cannot access file (13): Is a directory\n"},
        {{ccdfile, "verify", fifo}, 1, ": cannot access file (13): No such device or address\n"},
        {{ccdfile, "verify", "/" + long_arg}, 1, ": cannot access file (13): File name too long\n"},
        {{ccdfile, "query", db, long_arg}, 2, ": string argument too long (2)\n"},

        {{py, ccdload, "--version"}, 0, "ccdload " + v + "\n"},
        {{py, ccdload, "--ccdfile", ccdfile, "--bogus"}, 2, "unrecognized arguments: --bogus"},
        {{py, ccdload, "--ccdfile"}, 2, "argument --ccdfile: expected one argument"},
        {{py, ccdload, "--ccdfile", none}, 2, "not a program this user can run"},
        {{py, ccdload, "--ccdfile", r}, 2, "not a program this user can run"},
        {{py, ccdload, "--ccdfile", ccdfile, "--seconds", "nan"}, 2, "--seconds must be"},
        {{py, ccdload, "--ccdfile", ccdfile, "--rows", "99999999999"}, 2, "--rows must be"},

        {{prereq, "--version"}, 0, "prereq " + v + "\n"},
        {{prereq, "--help"}, 0, "usage: tools/prereq"},
        {{prereq, "--bogus"}, 2, "tools/prereq: unknown option --bogus\n"},
        {{prereq, "a", "b"}, 2, "tools/prereq: one NAME at most\n"},
    };
    for (const Row &row_case : rows) {
        std::string what;
        for (const std::string &a : row_case.argv)
            what += " " + a.substr(0, 40);
        SCOPED_TRACE(what);
        RunResult res = testsupport::run(row_case.argv, "", 30);
        EXPECT_EQ(res.exit_code, row_case.status) << res.err;
        const std::string &told = row_case.status == 0 ? res.out : res.err;
        const std::string &quiet = row_case.status == 0 ? res.err : res.out;
        EXPECT_NE(told.find(row_case.says), std::string::npos) << told;
        EXPECT_EQ(quiet, "");
    }
}

}  // namespace
