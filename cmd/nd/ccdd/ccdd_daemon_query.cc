// CCD file engine: the daemon's query entry and its result files.
#include "ccdd_daemon_query.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_query.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "cluster_paths.h"

namespace {

// Number of the next result file.
int g_fileuid = 0;

constexpr int kFileuidWrap = INT_MAX;  // the counter never reaches this value

int next_fileuid() {
    int n = g_fileuid;
    g_fileuid = n >= kFileuidWrap - 1 ? 0 : n + 1;
    return n;
}

// Writes the answer to a result file of a name not taken before: 0 with
// *name a new copy of the path (tag "QUERYFILE"), or a result code.
int write_result_file(const char *answer, size_t length, char **name) {
    char path[CL_PATH_MAX];
    for (int attempt = 0; attempt < CCDD_RESULT_TRIES; ++attempt) {
        char prefix[CL_PATH_MAX];
        if (cl_path(prefix, sizeof prefix, CL_QUERY_RESULT_PREFIX) != 0 ||
            snprintf(path, sizeof path, "%s%d", prefix, next_fileuid()) >= (int)sizeof path) {
            ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", CL_QUERY_RESULT_PREFIX);
            return CCD_R_FAILED;
        }
        int r = buffer_to_new_file(path, answer, length);
        if (r == 2)
            continue;  // taken: a leftover, or something planted there
        if (r != 0)
            return CCD_R_FAILED;
        size_t n = strlen(path) + 1;
        *name = static_cast<char *>(ccd_malloc(n, "QUERYFILE"));
        if (*name == nullptr) {
            unlink(path);  // nobody would learn its name
            return CCD_R_MALLOC;
        }
        memcpy(*name, path, n);
        return CCD_R_SUCCEED;
    }
    ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s (%d names taken)", path,
                  CCDD_RESULT_TRIES);
    return CCD_R_FAILED;
}

}  // namespace

extern "C" {

ccdd_trans_res ccdd_query_ccd(ccd_db *db, const char *major_key, const char *col_names,
                              const char *col_entries, unsigned int len) {
    ccdd_trans_res res;
    memset(&res, 0, sizeof res);
    res.ret = CCDD_SUCCEED;
    res.res.libcall = 6;
    ccdd_query_ack &ack = res.res.ccdd_union_res_u.query_ack;
    ack.gennum = -1;
    ack.len = 0;
    ack.file = nullptr;
    ack.data.data_val = static_cast<char *>(ccd_malloc(1, "INIT_QUERY_ACK"));
    if (ack.data.data_val == nullptr) {
        res.ret = static_cast<ccdd_ret>(CCD_R_MALLOC);
        return res;
    }
    ack.data.data_val[0] = '\0';
    ack.data.data_len = 1;
    if (db == nullptr || db->state != CCD_DB_VALID) {
        res.ret = static_cast<ccdd_ret>(CCD_R_INVALID);
        return res;
    }
    if (db->free_flag != 1) {
        res.ret = static_cast<ccdd_ret>(CCD_R_INPROGRESS);
        return res;
    }
    db->free_flag = 0;
    const char *key = major_key != nullptr ? major_key : "";
    ccdd_debug_msg("query major_key = %s col_names = %s col_entries = %s len = %u", key,
                   col_names != nullptr ? col_names : "", col_entries != nullptr ? col_entries : "",
                   len);

    // No answer is longer than the file it comes from: a buffer beyond the
    // file's size would never be filled, however much the client offers.
    long long file_size = db->stream != nullptr ? static_cast<long long>(db->stream->file_size) : 0;
    int limit = static_cast<int>(std::min<long long>({len, file_size, INT_MAX - 1}));
    char *buffer = static_cast<char *>(ccd_malloc(static_cast<size_t>(limit) + 1, "QUERY_BUF"));
    if (buffer == nullptr) {
        res.ret = static_cast<ccdd_ret>(CCD_R_MALLOC);
        db->free_flag = 1;
        return res;
    }
    memset(buffer, 0, static_cast<size_t>(limit) + 1);
    int length = 0;
    int r = ccdd_query_seq(db, key, col_names, col_entries, limit, buffer, &length);
    ack.len = static_cast<unsigned int>(length);
    res.ret = static_cast<ccdd_ret>(r);
    if (r != CCD_R_SUCCEED && r != CCD_R_NOMATCH) {
        ccd_free(buffer, "QUERY_BUF");
        db->free_flag = 1;
        return res;
    }
    ccdd_debug_msg("retval = %d  length = %d", r, length);
    ack.gennum = db->gennum;
    if (ack.len < CCDD_LARGE_RESULT) {
        ccd_free(ack.data.data_val, "INIT_QUERYFREE");
        ack.data.data_val = buffer;
        ack.data.data_len = ack.len;
        db->free_flag = 1;
        return res;
    }
    r = write_result_file(buffer, ack.len, &ack.file);
    ccd_free(buffer, "QUERY_BUF");
    res.ret = static_cast<ccdd_ret>(r);
    db->free_flag = 1;
    return res;
}

void ccdd_query_res_free(ccdd_trans_res *res) {
    if (res == nullptr || res->res.libcall != 6)
        return;
    ccdd_query_ack &ack = res->res.ccdd_union_res_u.query_ack;
    ccd_free(ack.data.data_val, "QUERY_ACK");
    ack.data.data_val = nullptr;
    ack.data.data_len = 0;
    ccd_free(ack.file, "QUERYFILE");
    ack.file = nullptr;
}

#ifdef CLUSTER_TEST_SEAMS
void ccdd_set_fileuid(int value) {
    g_fileuid = value;
}
#endif

}  // extern "C"
