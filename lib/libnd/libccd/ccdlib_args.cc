// CCD client library: argument checks and the request packers.
#include <cstring>

#include "ccdlibu.h"
#include "cl_string.h"

namespace {

// The common walk of valid_str_arg and valid_str_arg_wild; wild < 0: none.
int check_text(const char *text, char *output, int allow_empty, int skip_duplicates, int wild) {
    if (text == nullptr)
        return CCD_R_BADSTRING;
    if (text[0] == '\0') {
        if (!allow_empty)
            return CCD_R_BADSTRING;
        output[0] = '\0';
        return CCD_R_SUCCEED;
    }
    if (strnlen(text, CCD_ARG_MAX + 1) > CCD_ARG_MAX)
        return CCD_R_STRTOOLONG;
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        if (*p > 127)
            return CCD_R_BADSTRING;
        if (cl_is_space(static_cast<char>(*p)))
            continue;
        output[n++] = (wild >= 0 && *p == static_cast<unsigned char>(wild)) ? CCD_WILDCHAR_WIRE
                                                                            : static_cast<char>(*p);
    }
    output[n] = '\0';
    return skip_duplicates ? CCD_R_SUCCEED : duplicate_element(output);
}

}  // namespace

extern "C" int valid_str_arg(const char *text, char *output, int allow_empty, int skip_duplicates) {
    return check_text(text, output, allow_empty, skip_duplicates, -1);
}

extern "C" int valid_str_arg_wild(const char *text, char *output, int allow_empty,
                                  int skip_duplicates, char wildcard) {
    // The cast keeps the value in 0 to 255. A plain char may be signed, and a negative value would
    // mean "no wildcard" to check_text.
    return check_text(text, output, allow_empty, skip_duplicates,
                      static_cast<unsigned char>(wildcard));
}

// Compares element n with elements 0 to n - 1, so element n must already be terminated. With n = 0
// there is nothing to compare and the result is 0.
extern "C" int check_duplicate(const char (*elements)[CCD_DUP_ELEM_LEN], int n) {
    for (int i = 0; i < n; ++i) {
        if (strcmp(elements[i], elements[n]) == 0)
            return 1;
    }
    return 0;
}

// Splits list at ':' and checks each element against the earlier ones as soon as it is complete.
// "a:b:a" fails at the third element with CCD_R_COLEXISTS, while "a::b" gives the elements "a" and
// ":b".
extern "C" int duplicate_element(const char *list) {
    if (list == nullptr)
        return CCD_R_SUCCEED;
    char elements[CCD_DUP_SLOTS][CCD_DUP_ELEM_LEN];
    int n = 0;     // the element being filled
    size_t k = 0;  // its length so far
    const char *p = list;
    for (;;) {
        bool end = *p == '\0';
        if (end || *p == ':') {
            elements[n][k] = '\0';
            if (check_duplicate(elements, n))
                return CCD_R_COLEXISTS;
            if (end)
                return CCD_R_SUCCEED;
            // Tested before the next element is written, so n stays a valid index into elements.
            if (++n == CCD_DUP_SLOTS)
                return CCD_R_STRTOOLONG;
            k = 0;
            ++p;
            // The character after a ':' starts the next element whatever it is
            // (another ':' included); the end of the text ends the walk.
            if (*p == '\0')
                continue;
        }
        // The last byte of a slot is kept for the terminating zero written when the element ends.
        if (k == CCD_DUP_ELEM_LEN - 1)
            return CCD_R_STRTOOLONG;
        elements[n][k++] = *p++;
    }
}

// Only the low 8 bits of c count: 266 is judged as 10, a newline.
extern "C" int is_CCD_char(int c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b == '\n' || b == '\v' || b == ':';
}

extern "C" int has_blank_cols(const char *list) {
    if (list == nullptr || list[0] == '\0')
        return 0;
    // The empty list has returned already, so strlen(list) - 1 cannot wrap. ":a", "a:" and "a::b"
    // each give 1.
    return list[0] == ':' || list[strlen(list) - 1] == ':' || strstr(list, "::") != nullptr;
}

// ---- packers ----------------------------------------------------------------

extern "C" int parse_attach_args(ccdd_trans_req *req, char *clustname) {
    // Like the other packers, this one stores the caller's pointers without copying, so the
    // strings must outlive the call. ccd_libcall fills in the cluster name, time-out, flag and
    // request id later.
    req->req.libcall = CCD_ATTACH;
    req->req.ccdd_union_req_u.attach_req.clustname = clustname;
    return 0;
}

extern "C" int parse_fmt_args(ccdd_trans_req *req, char *key, char *col_names, unsigned int idx,
                              char *sync) {
    req->req.libcall = CCD_FORMAT;
    ccdd_format_req &a = req->req.ccdd_union_req_u.format_req;
    a.major_key = key;
    a.col_names = col_names;
    a.idx = idx;
    a.sync = sync;
    return 0;
}

extern "C" int parse_rmfmt_args(ccdd_trans_req *req, char *key) {
    req->req.libcall = CCD_RMFORMAT;
    req->req.ccdd_union_req_u.rmformat_req.major_key = key;
    return 0;
}

extern "C" int parse_addu_args(ccdd_trans_req *req, char *key, char *row, char *col_names) {
    req->req.libcall = CCD_ADD_UNIQUE;
    ccdd_add_unique_req &a = req->req.ccdd_union_req_u.add_unique_req;
    a.major_key = key;
    a.row = row;
    a.col_names = col_names;
    return 0;
}

extern "C" int parse_query_args(ccdd_trans_req *req, char *key, char *col_names, char *col_entries,
                                unsigned int len) {
    req->req.libcall = CCD_QUERY;
    ccdd_query_req &a = req->req.ccdd_union_req_u.query_req;
    a.major_key = key;
    a.col_entries = col_entries;
    a.col_names = col_names;
    a.len = len;
    return 0;
}

extern "C" int parse_rm_args(ccdd_trans_req *req, char *key, char *col_names, char *col_entries) {
    req->req.libcall = CCD_REMOVE;
    ccdd_remove_req &a = req->req.ccdd_union_req_u.remove_req;
    a.major_key = key;
    a.col_entries = col_entries;
    a.col_names = col_names;
    return 0;
}

// data must be a terminated string and not null, since its length is taken with strlen.
extern "C" int parse_restore_args(ccdd_trans_req *req, char *key, char *data, long gennum) {
    req->req.libcall = CCD_RESTORELIB;
    ccdd_restorelib_req &a = req->req.ccdd_union_req_u.restorelib_req;
    a.gennum = static_cast<int>(gennum);
    a.major_key = key;
    a.data.data_val = data;
    // The terminating zero is counted and sent too: "abc" gives a length of 4.
    a.data.data_len = static_cast<u_int>(strlen(data) + 1);
    return 0;
}
