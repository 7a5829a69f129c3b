// CCD client library: daemon handles, their settings, the library mutex and
// every daemon operation (check the arguments, pack, call under the mutex,
// take what the reply carries, free it). Attaches and detaches count the
// handles under the mutex: the connection the call transport keeps lives as
// long as one is attached.
#include "ccdlib.h"

#include <pthread.h>

#include <climits>
#include <cstring>

#include "ccdd_support.h"
#include "ccdlib_error.h"
#include "ccdlibu.h"

namespace {

// ---- the library mutex ------------------------------------------------------
// Initialised once per process, by whichever thread gets there first; the
// others wait for that initialisation to finish (pthread_once).

pthread_once_t ccdlib_once = PTHREAD_ONCE_INIT;
int ccdlib_init = 1;  // 1 until the mutex has been initialised
pthread_mutex_t ccdlib_mutex;

// On failure ccdlib_init stays 1. pthread_once does not run this a second time, so each later
// daemon call in the process then returns CCD_R_FAILED.
void ccdlib_init_mutex() {
    if (pthread_mutex_init(&ccdlib_mutex, nullptr) == 0)
        ccdlib_init = 0;
}

// Must come before any LibLock, since the mutex does not exist earlier. pthread_once also makes
// the result visible to this thread, so ccdlib_init is read without a lock.
bool ccdlib_ready() {
    pthread_once(&ccdlib_once, ccdlib_init_mutex);
    return ccdlib_init == 0;
}

// Holds the library mutex for the life of a scope, so that each return path releases it. Copying
// is disabled because a copy would unlock a second time.
class LibLock {
  public:
    LibLock() { pthread_mutex_lock(&ccdlib_mutex); }
    ~LibLock() { pthread_mutex_unlock(&ccdlib_mutex); }
    LibLock(const LibLock &) = delete;
    LibLock &operator=(const LibLock &) = delete;
};

// xdr_free releases the memory that decoding attached to the reply, not the reply structure
// itself.
void free_reply(ccdd_trans_res *reply) {
    if (reply != nullptr)
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ccdd_trans_res), reinterpret_cast<char *>(reply));
}

// One daemon exchange under the mutex: take(result, reply) reads what the
// operation needs from the reply (which may be NULL) and returns the
// operation's result. The reply is freed on every path on which one exists,
// whatever its code (a daemon may answer 1 or 35 itself).
template <typename Take>
int daemon_call(ccd_handle *handle, int libcall, ccdd_trans_req *req, Take take) {
    if (!ccdlib_ready())
        return CCD_R_FAILED;
    // Declared before the reply is fetched and destroyed after it is freed, so the whole use of
    // the reply lies under the mutex. The take function must copy what it keeps and must not call
    // another daemon operation, which would lock the same mutex again.
    LibLock lock;
    ccdd_trans_res *reply = nullptr;
    int result = ccd_libcall(handle, libcall, req, &reply);
    result = take(result, reply);
    free_reply(reply);
    return result;
}

int no_take(int result, ccdd_trans_res *) {
    return result;
}

// The query's answer arm, or NULL when the reply carries another.
ccdd_query_ack *query_ack(ccdd_trans_res *reply) {
    // The union arm may be read only if libcall names it; any other arm would be interpreted as
    // the wrong type.
    if (reply == nullptr || reply->res.libcall != CCD_QUERY)
        return nullptr;
    return &reply->res.ccdd_union_res_u.query_ack;
}

// Result 0 of a query: the answer into buf (cap bytes). A reply that does not
// hold what it announces, or more than the client asked for, gives 35.
int take_answer(const ccd_handle *handle, const ccdd_query_ack *ack, char *buf, unsigned int cap) {
    if (ack == nullptr) {
        ccdlib_err(CCDLIB_MSG_BADREPLY, "reply to 'CCD_QUERY' for cluster '%s' has no query answer",
                   handle->clustname);
        return CCD_R_RPCERR;
    }
    // Tested before either way of copying, so both the result file and the inline data are already
    // known to fit: 300 bytes announced for a buffer of 200 end here.
    if (ack->len > cap) {
        ccdlib_err(CCDLIB_MSG_BADREPLY,
                   "reply to 'CCD_QUERY' for cluster '%s' announces %u bytes for a buffer of %u",
                   handle->clustname, ack->len, cap);
        return CCD_R_RPCERR;
    }
    // From this size on, the reply carries a file name instead of the data, and the outcome of
    // reading that file becomes the query's result.
    if (ack->len >= CCD_LARGE_RESULT)
        return ccdlib_take_result_file(ack->file, ack->len, buf);
    // The announced length and the length of the decoded data are separate fields. Without this
    // test memcpy could read beyond the data; surplus data is ignored.
    if (ack->data.data_len < ack->len) {
        ccdlib_err(CCDLIB_MSG_BADREPLY,
                   "reply to 'CCD_QUERY' for cluster '%s' announces %u bytes and carries %u",
                   handle->clustname, ack->len, ack->data.data_len);
        return CCD_R_RPCERR;
    }
    // An empty answer may come with a null data pointer, which memcpy must not be given.
    if (ack->len > 0)
        memcpy(buf, ack->data.data_val, ack->len);
    return CCD_R_SUCCEED;
}

const char *or_empty(const char *text) {
    return text != nullptr ? text : "";
}

}  // namespace

// Tells the two kinds of handle apart: a static handle has no cluster name, so it is refused here
// like a null one.
extern "C" int valid_handle(const ccd_handle *handle) {
    return handle != nullptr && handle->clustname != nullptr;
}

extern "C" int ccd_attach(const char *clustname, ccd_handle **out) {
    if (out == nullptr)
        return CCD_R_BADARG;
    if (clustname == nullptr) {
        *out = nullptr;
        return CCD_R_NOFILE;
    }
    if (!ccdlib_ready()) {
        ccdlib_err(CCDLIB_MSG_MUTEX, "initializing ccdlib_mutex");
        return CCD_R_FAILED;
    }
    char name[CCD_ARG_SIZE];
    int r = valid_str_arg(clustname, name, 0, 0);
    if (r != CCD_R_SUCCEED)
        return r;
    auto *h = static_cast<ccd_handle *>(ccd_malloc(sizeof(ccd_handle), "LIB_HDL"));
    *out = h;
    if (h == nullptr)
        return CCD_R_MALLOC;
    size_t size = strlen(clustname) + 1;
    h->clustname = static_cast<char *>(ccd_malloc(size, "LIB_NEW_HANDLE"));
    if (h->clustname == nullptr) {
        ccd_free(h, "PARSE_CLUST");
        *out = nullptr;
        return CCD_R_MALLOC;
    }
    memcpy(h->clustname, name, strlen(name) + 1);
    h->filename = nullptr;
    h->db = nullptr;
    h->wildchar = WILDECHAR_DEFAULT;
    h->gennum = 0;
    h->timeout = 120;
    h->flag = 1;
    h->attempts = 1;
    h->wait_reconfig = 0;

    ccdd_trans_req req{};
    parse_attach_args(&req, h->clustname);
    r = daemon_call(h, CCD_ATTACH, &req, [h](int result, ccdd_trans_res *reply) {
        if (result == CCD_R_SUCCEED && reply != nullptr && reply->res.libcall == CCD_ATTACH)
            h->gennum = reply->res.ccdd_union_res_u.attach_ack.gennum;
        ccdlib_count_handles(result == CCD_R_SUCCEED ? 1 : 0);
        return result;
    });
    if (r != CCD_R_SUCCEED) {
        ccd_free(h->clustname, "PARSE_ARG");
        ccd_free(h, "LIBCALL");
        *out = nullptr;
        return r;
    }
    h->wildchar = WILDECHAR_DEFAULT;
    return CCD_R_SUCCEED;
}

extern "C" int ccd_deattach(ccd_handle *handle) {
    // A static handle holds an open file that only ccd_deattach_static
    // closes: it is refused here rather than half released.
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    if (ccdlib_ready()) {
        LibLock lock;
        ccdlib_count_handles(-1);
    }
    ccd_free(handle->clustname, "DEATTACH_CLUST");
    ccd_free(handle, "DEATTACH_HANDLE");
    return CCD_R_SUCCEED;
}

// Each value is checked before it is stored, so a refused one leaves the handle unchanged. Nothing
// is sent; the new setting takes effect with the next call on the handle.
extern "C" int ccd_control(ccd_handle *handle, int operation, int value) {
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    switch (operation) {
        case CCD_CTL_FLAG:
            if (value != 0 && value != 1)
                return CCD_R_BADSTRING;
            handle->flag = static_cast<unsigned int>(value);
            return CCD_R_SUCCEED;
        case CCD_CTL_TIMEOUT:
            if (value < 5)
                return CCD_R_BADSTRING;
            handle->timeout = value;
            return CCD_R_SUCCEED;
        case CCD_CTL_RETRY:
            // Negative values pass and are converted to unsigned: -1 becomes ~0u, which stands for
            // no limit. Zero would mean no try at all.
            if (value == 0)
                return CCD_R_BADSTRING;
            handle->attempts = static_cast<unsigned int>(value);
            return CCD_R_SUCCEED;
        case CCD_CTL_WILDCHAR:
            if (is_CCD_char(value))
                return CCD_R_BADSEPARATOR;
            // Keeps the low byte, so a negative character value survives the trip through int: -23
            // is stored as byte 233.
            handle->wildchar = static_cast<char>(value & 0xff);
            return CCD_R_SUCCEED;
        case CCD_CTL_WAIT:
            if (value != 0 && value != 1)
                return CCD_R_BADSTRING;
            handle->wait_reconfig = value;
            return CCD_R_SUCCEED;
        default:
            return CCD_R_UNDEFCODE;
    }
}

extern "C" int ccd_wildchar(ccd_handle *handle, char c) {
    // Plain char is signed on some platforms and unsigned on others. The cast gives ccd_control
    // the same number on both.
    return ccd_control(handle, CCD_CTL_WILDCHAR, static_cast<signed char>(c));
}

extern "C" int ccd_format(ccd_handle *handle, const char *key, const char *col_names,
                          unsigned int idx, const char *sync) {
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    char k[CCD_ARG_SIZE], cols[CCD_ARG_SIZE], s[CCD_ARG_SIZE];
    // The checks run in parameter order and stop at the first failure, whose code is returned. The
    // buffers receive the cleaned texts, and these are what the request carries.
    int r = valid_str_arg(key, k, 0, 0);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(col_names, cols, 0, 0);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(sync, s, 0, 0);
    // Looks at the caller's text rather than cols, because white space has already been removed
    // from the cleaned copy.
    if (r == CCD_R_SUCCEED && has_blank_cols(col_names))
        r = CCD_R_BADSTRING;
    if (r != CCD_R_SUCCEED)
        return r;
    ccdd_trans_req req{};
    parse_fmt_args(&req, k, cols, idx, s);
    return daemon_call(handle, CCD_FORMAT, &req, no_take);
}

extern "C" int ccd_remove_format(ccd_handle *handle, const char *key) {
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    char k[CCD_ARG_SIZE];
    int r = valid_str_arg(key, k, 0, 0);
    if (r != CCD_R_SUCCEED)
        return r;
    ccdd_trans_req req{};
    parse_rmfmt_args(&req, k);
    return daemon_call(handle, CCD_RMFORMAT, &req, no_take);
}

// The last argument of valid_str_arg is 1 for texts that hold column values, such as row, and 0
// for keys and column names.
extern "C" int ccd_add_unique(ccd_handle *handle, const char *key, const char *row,
                              const char *col_names) {
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    char k[CCD_ARG_SIZE], rw[CCD_ARG_SIZE], cols[CCD_ARG_SIZE];
    int r = valid_str_arg(key, k, 0, 0);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(row, rw, 0, 1);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(col_names, cols, 0, 0);
    if (r != CCD_R_SUCCEED)
        return r;
    ccdd_trans_req req{};
    parse_addu_args(&req, k, rw, cols);
    return daemon_call(handle, CCD_ADD_UNIQUE, &req, no_take);
}

extern "C" int ccd_remove(ccd_handle *handle, const char *key, const char *col_entries,
                          const char *col_names) {
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    char k[CCD_ARG_SIZE], vals[CCD_ARG_SIZE], cols[CCD_ARG_SIZE];
    int r = valid_str_arg(key, k, 0, 0);
    // The third argument is 1 for the lists that may be left out. or_empty turns a null list into
    // an empty text first.
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(or_empty(col_entries), vals, 1, 1);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(or_empty(col_names), cols, 1, 0);
    if (r != CCD_R_SUCCEED)
        return r;
    ccdd_trans_req req{};
    // The request takes the names before the values, the reverse of this function's parameters.
    // All are character arrays, so the compiler would not notice a swap.
    parse_rm_args(&req, k, cols, vals);
    return daemon_call(handle, CCD_REMOVE, &req, no_take);
}

extern "C" int ccd_restore(ccd_handle *handle, const char *key, const char *text) {
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    // The text does not pass through valid_str_arg: its white space is kept and the limit for the
    // other texts is not applied, so null has to be caught here.
    if (text == nullptr)
        return CCD_R_BADSTRING;
    char k[CCD_ARG_SIZE];
    int r = valid_str_arg(key, k, 0, 0);
    if (r != CCD_R_SUCCEED)
        return r;
    ccdd_trans_req req{};
    // The request only reads the text: XDR encoding never writes through it.
    parse_restore_args(&req, k, const_cast<char *>(text), handle->gennum);
    return daemon_call(handle, CCD_RESTORELIB, &req, no_take);
}

extern "C" int ccd_query(ccd_handle *handle, const char *key, char *buf, unsigned int *len,
                         const char *col_entries, const char *col_names) {
    if (!valid_handle(handle))
        return CCD_R_NOFILE;
    char k[CCD_ARG_SIZE], cols[CCD_ARG_SIZE], vals[CCD_ARG_SIZE];
    int r = valid_str_arg(key, k, 0, 0);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(or_empty(col_names), cols, 1, 0);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg_wild(or_empty(col_entries), vals, 1, 1, handle->wildchar);
    if (r != CCD_R_SUCCEED)
        return r;
    if (len == nullptr || buf == nullptr)
        return CCD_R_BADARG;
    unsigned int cap = *len;
    ccdd_trans_req req{};
    parse_query_args(&req, k, cols, vals, cap);
    return daemon_call(handle, CCD_QUERY, &req, [&](int result, ccdd_trans_res *reply) -> int {
        const ccdd_query_ack *ack = query_ack(reply);
        if (result == CCD_R_SUCCEED) {
            result = take_answer(handle, ack, buf, cap);
            if (result != CCD_R_RPCERR)  // a reply not to be trusted at all
                handle->gennum = ack->gennum;
            // A refused or short result file leaves nothing in buf: no length.
            *len = result == CCD_R_SUCCEED ? ack->len : 0;
            return result;
        }
        if (result == CCD_R_NOMATCH && ack != nullptr)
            handle->gennum = ack->gennum;
        if (result == CCD_R_BUFSMALL && ack != nullptr && ack->len == UINT_MAX) {
            // A length no buffer can have with a terminator after it.
            ccdlib_err(CCDLIB_MSG_BADREPLY,
                       "reply to 'CCD_QUERY' for cluster '%s' needs %u bytes, more than any buffer",
                       handle->clustname, ack->len);
            *len = 0;
            return CCD_R_RPCERR;
        }
        // After the results that carry no reply (a daemon may answer 1 or 35
        // itself) the length is 0, whatever the reply says; beside a needed
        // length, one beyond what was offered is no length of this answer.
        bool has_len = ack != nullptr && rpc_succeeded(result) &&
                       (result == CCD_R_BUFSMALL || ack->len <= cap);
        *len = has_len ? ack->len : 0;
        return result;
    });
}
