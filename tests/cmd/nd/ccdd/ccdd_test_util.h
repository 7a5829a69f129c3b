// Fixtures and texts shared by the engine's tests.
#ifndef CCDD_TEST_UTIL_H
#define CCDD_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "alloc_walk.h"
#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "cluster_paths.h"
#include "test_support.h"

namespace ccddtest {

// The CCD code's allocation seam, for testsupport::walk_allocations.
inline constexpr testsupport::AllocSeam kCcdSeam{ccd_alloc_fail_at, ccd_alloc_calls};

// The text followed by the record a database without members writes for it.
inline std::string with_record(const std::string &body, int gennum = 1,
                               const std::string &date = "D0") {
    return testsupport::ccd_with_record(body, gennum, date);
}

// An update request: the generation number, the date (at most 21 bytes of it),
// then the operation data.
inline std::string update_request(int32_t gennum, const std::string &date,
                                  const std::string &data) {
    std::string r(CCD_REQ_HEADER_SIZE, '\0');
    memcpy(r.data(), &gennum, sizeof gennum);
    memcpy(r.data() + 4, date.data(), date.size() < 21 ? date.size() : 21);
    return r + data;
}

// A database open read-only on a file holding text, as an open leaves it.
class OpenFile {
  public:
    explicit OpenFile(const std::string &text) {
        path_ = root_.path() + "/ccd";
        EXPECT_TRUE(testsupport::write_file(path_, text));
        db_.name = path_.c_str();
        db_.stream = ccd_fopen(path_.c_str(), O_RDONLY);
        db_.linebuf = static_cast<char *>(ccd_malloc(CCD_LINEBUF_SIZE, "CCDOPEN"));
        EXPECT_NE(db_.stream, nullptr);
    }
    ~OpenFile() {
        if (db_.stream != nullptr) {
            ccd_fclose(db_.stream);
        }
        ccd_free(db_.linebuf, "CLOSE_BUF");
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    ccd_db *db() { return &db_; }

  private:
    testsupport::TempRoot root_;
    std::string path_;
    ccd_db db_{};
};

// A database on a CCD file under a private root, with the paths a rewrite
// uses; its sync list is released after each test.
struct RewriteFixture : ::testing::Test {
    testsupport::TempRoot root;
    testsupport::StderrCapture err;
    testsupport::SyslogCapture log;
    std::string file = root.path() + "/ccd.database";
    std::string shadow = file + ".shadow";
    std::string lock = root.at(CL_UPDLOCK_FILE);
    ccd_db db{};

    void SetUp() override { db.name = file.c_str(); }
    void TearDown() override { free_synclist(); }
    void free_synclist() { ccdd_free_synclist(&db); }
};

}  // namespace ccddtest

#endif
