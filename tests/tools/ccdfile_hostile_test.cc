// ccdfile run the way an outsider may run it: with standard descriptors
// closed, with FIFOs and links where its files are expected, on files of other
// owners and on file systems that refuse it. Whatever it meets, it ends with a
// clear result and leaves the CCD file whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccd_reference.h"
#include "cluster_paths.h"
#include "test_support.h"

using testsupport::exists;
using testsupport::read_file;
using testsupport::ref_checksum;
using testsupport::RunResult;
using testsupport::write_file;

namespace {

std::string with_record(const std::string &body, int gennum, const std::string &date = "D0") {
    return body + "CCD_CHK:" + date + ":" + std::to_string(gennum) + ":" +
           std::to_string(body.size()) + ":4::" + std::to_string(ref_checksum(body)) + ":\n";
}

const char kFormatK[] = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n";

// The file holds exactly want; on a difference only the sizes are shown.
::testing::AssertionResult holds(const std::string &path, const std::string &want) {
    std::string have = read_file(path);
    if (have == want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path << " holds " << have.size() << " bytes, not the " << want.size() << " expected"
           << (have.size() < 200 ? ": " + have : "");
}

struct Hostile : ::testing::Test {
    testsupport::TempRoot root;
    std::string file = root.path() + "/ccd.database";
    std::string shadow = file + ".shadow";
    std::string lock = root.at(CL_UPDLOCK_FILE);

    std::vector<std::string> argv(const std::vector<std::string> &args) {
        std::vector<std::string> v = {CCDFILE_PATH, "--root", root.path()};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    RunResult ccdfile(const std::vector<std::string> &args, const std::string &input = "") {
        return testsupport::run(argv(args), input);
    }
    // ccdfile started with descriptor fd closed, as a daemon or a cron job
    // may start it.
    RunResult ccdfile_without(int fd, const std::vector<std::string> &args) {
        std::vector<std::string> v = {"/bin/sh", "-c", "exec \"$@\" " + std::to_string(fd) + ">&-",
                                      "sh"};
        std::vector<std::string> a = argv(args);
        v.insert(v.end(), a.begin(), a.end());
        return testsupport::run(v);
    }
};

// A file opened on a closed standard descriptor would take in the program's
// answer or its messages. Each of 0, 1, 2 closed in turn, for reads whose
// answer fills the output buffer or ends in a message, and for an update.
TEST_F(Hostile, ClosedStandardDescriptorsNeverReachTheFile) {
    std::string body = kFormatK;
    for (int i = 0; i < 40; ++i)
        body += "K:" + std::to_string(i) + ":" + std::string(300, 'v') + "\n";
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        std::string v1 = with_record(body, 1);
        ASSERT_TRUE(write_file(file, v1));
        RunResult r = ccdfile_without(fd, {"query", file, "K"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(holds(file, v1));
        r = ccdfile_without(fd, {"query", file, "NOKEY"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_TRUE(holds(file, v1));
        r = ccdfile_without(fd, {"verify", file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(holds(file, v1));

        r = ccdfile_without(fd, {"add", "--gennum", "2", "--date", "D1", file, "K", "new"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string v2 =
            with_record(std::string(kFormatK) + "K:new\n" + body.substr(strlen(kFormatK)), 2, "D1");
        EXPECT_TRUE(holds(file, v2));
        ASSERT_TRUE(write_file(lock, ""));
        r = ccdfile_without(fd, {"recover", file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(holds(file, v2));
        EXPECT_FALSE(exists(lock));
        EXPECT_EQ(ccdfile({"verify", file}).exit_code, 0);
    }
}

}  // namespace
