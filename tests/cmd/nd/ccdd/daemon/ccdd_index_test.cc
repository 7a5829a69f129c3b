// The daemon's in-memory index answers every query as the engine's query
// entry does, byte for byte, or leaves it to the engine.
#include "ccdd_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ccd_reference.h"
#include "ccdd_server.h"
#include "test_support.h"

namespace {

struct Answer {
    int ret;
    int gennum;
    unsigned len;
    std::string data;
    bool file;
};

Answer copy(ccdd_trans_res *r) {
    ccdd_query_ack &a = r->res.ccdd_union_res_u.query_ack;
    Answer out{r->ret, a.gennum, a.len, std::string(a.data.data_val, a.data.data_len),
               a.file != nullptr};
    ccdd_query_res_free(r);
    return out;
}

// The CCD file at path opened as the daemon holds a version: valid, with its
// sync list; path must outlive db.
void open_version(const std::string &path, ccd_db *db) {
    db->name = path.c_str();
    db->node_count = 1;
    ASSERT_EQ(ccdopen(db, CCD_OPEN_SYNCLIST), 0);
    db->state = CCD_DB_VALID;
    db->free_flag = 1;
}

void close_version(ccd_db *db) {
    ccdclose(db);
    ccdd_free_synclist(db);
}

std::string text(const Answer &a) {
    return "ret=" + std::to_string(a.ret) + " gennum=" + std::to_string(a.gennum) +
           " len=" + std::to_string(a.len) + " file=" + std::to_string(a.file) + " data=[" +
           a.data + "]";
}

TEST(CcddIndex, AnswersAsTheEngine) {
    testsupport::TempRoot root;
    std::string body =
        "# a comment\n"
        "K_fmt:name:value\n"
        "K_idx:1\n"
        "K_sync:ccd_nofreeze\n"
        "K:b:2\n"
        "K:a:1\n"
        "K::3\n"
        "K:a:4\n"
        "# inside the run\n"
        "K:ab:\n"
        "\n"
        "L_fmt:x\n"
        "L_idx:2\n"
        "L_sync:ccd_nofreeze\n"
        "L:one\n"
        "L:two\n"
        "\n"
        "K:late:9\n"  // after the run: no query reads it
        "   M_fmt:p:q:r\n"
        "M_idx:3\n"
        "M_sync:s\n"
        "M:1:2:3\n"
        "M:1::3\n"
        "M:x:2:y\n"
        "N_fmt:c\n"
        "N_idx:4\n"
        "N_sync:s\n"
        "N:a:b\n"  // a row of another shape than its format
        "N:c\n";
    std::string path = root.path() + "/x.ccd";
    ASSERT_TRUE(testsupport::write_file(path, testsupport::ccd_with_record(body, 5)));
    ccd_db db{};
    ASSERT_NO_FATAL_FAILURE(open_version(path, &db));
    std::unique_ptr<ccdd_daemon::Index> ix = ccdd_daemon::Index::build(&db);
    ASSERT_TRUE(ix);

    const char W = CCD_WILDCHAR;
    std::string w = std::string(1, W);
    const struct {
        const char *key, *names, *values;
    } queries[] = {
        {"K", "", ""},
        {"K", "name", "a"},
        {"K", "name", "zz"},
        {"K", "value", "3"},
        {"K", "name:value", "a:4"},
        {"K", "value:name", "4:a"},
        {"K", "name", ""},
        {"K", "nope", "a"},
        {"K", "name:name", "a:b"},
        {"K", "name", "a:b"},
        {"L", "", ""},
        {"L", "x", "two"},
        {"M", "p:r", "1:3"},
        {"M", "q", "2"},
        {"N", "", ""},
        {"N", "c", "c"},
        {"Z", "", ""},
        {"K_fmt", "", ""},
        {"K_sync", "", ""},
        {"Z_fmt", "", ""},
        {"CCD_CHK", "", ""},
        {"", "", ""},
    };
    std::vector<std::string> wilds = {w, "a" + w, w + "b", w + "b" + w, w + "2", "x" + w + "y"};
    unsigned limits[] = {0, 1, 5, 11, 12, 100, 0xffffffffu};
    int answered = 0;
    auto one = [&](const char *key, const char *names, const char *values) {
        for (unsigned lim : limits) {
            ccdd_trans_res e = ccdd_query_ccd(&db, key, names, values, lim);
            Answer want = copy(&e);
            ccdd_trans_res i;
            if (!ix->answer(key, names, values, lim, &i))
                continue;
            ++answered;
            Answer got = copy(&i);
            EXPECT_EQ(text(got), text(want)) << key << " " << names << "=" << values << " " << lim;
        }
    };
    for (const auto &q : queries)
        one(q.key, q.names, q.values);
    for (const std::string &v : wilds) {
        one("K", "name", v.c_str());
        one("K", "value", v.c_str());
        one("M", "p:q", (v + ":" + v).c_str());
    }
    EXPECT_GT(answered, 150);  // the index answers nearly all of them itself
    close_version(&db);
}

// Each version's index lives in mappings of its own, given back whole when
// the index goes: several versions alive at once (queries still holding the
// one before) take a bounded share each, and none is left once all are gone.
TEST(CcddIndex, GivesItsMemoryBackWhole) {
    testsupport::TempRoot root;
    std::string body = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n";
    for (int i = 0; i < 5000; ++i)
        body += "K:r" + std::to_string(i) + ":" + std::string(60, 'v') + "\n";
    std::string path = root.path() + "/x.ccd";
    std::string file = testsupport::ccd_with_record(body, 5);
    ASSERT_TRUE(testsupport::write_file(path, file));
    ccd_db db{};
    ASSERT_NO_FATAL_FAILURE(open_version(path, &db));
    const size_t before = ccdd_daemon::Index::mapped_bytes();
    std::vector<std::unique_ptr<ccdd_daemon::Index>> versions;
    for (int v = 0; v < 3; ++v) {
        versions.push_back(ccdd_daemon::Index::build(&db));
        ASSERT_TRUE(versions.back());
        size_t held = ccdd_daemon::Index::mapped_bytes() - before;
        EXPECT_GT(held, 0u);
        EXPECT_LE(held, versions.size() * 16 * file.size()) << "version " << v;
    }
    for (const auto &ix : versions) {
        ccdd_trans_res i;
        ASSERT_TRUE(ix->answer("K", "name", "r4321", 4096, &i));
        Answer got = copy(&i);
        EXPECT_EQ(got.data, "K:r4321:" + std::string(60, 'v')) << text(got);
    }
    versions.clear();
    EXPECT_EQ(ccdd_daemon::Index::mapped_bytes(), before);
    close_version(&db);
}

}  // namespace
