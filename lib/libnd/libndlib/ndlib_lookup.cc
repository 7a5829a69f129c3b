// Netdisk device lookup: NETDISK rows from the CCD, read with a buffer that
// grows to the size the CCD reports.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cl_string.h"
#include "ndlib_int.h"

namespace {

// Whether the stored device name is the one asked for, as the CCD client
// sends a value: without its white space.
bool same_name(const char *stored, const char *asked) {
    for (; *asked != '\0'; ++asked) {
        if (cl_is_space(*asked))
            continue;
        if (*stored++ != *asked)
            return false;
    }
    return *stored == '\0';
}

}  // namespace

bool ndlib_no_name(const char *name) {
    if (name == nullptr)
        return true;
    while (cl_is_space(*name))
        ++name;
    return *name == '\0';
}

extern "C" char *ndlib_query(ndlib_handle *h, const char *value, const char *column) {
    if (h == nullptr)
        return nullptr;
    char probe[1];
    unsigned int len = sizeof probe;
    int r = ccd_query(h->ccd_h, NETDISK_KEY, probe, &len, value, column);
    while (r == CCD_R_BUFSMALL) {
        unsigned int size = len;
        size_t want = static_cast<size_t>(size) + 1;
        char *buf = static_cast<char *>(malloc(want));
        if (buf == nullptr) {
            ndlib_fail(h, NDLIB_ENOMEM, want > INT_MAX ? INT_MAX : static_cast<int>(want));
            return nullptr;
        }
        len = size;
        r = ccd_query(h->ccd_h, NETDISK_KEY, buf, &len, value, column);
        if (r == CCD_R_SUCCEED && len <= size) {
            buf[len] = '\0';
            return buf;
        }
        free(buf);
        // An answer longer than the buffer offered cannot be taken.
        if (r == CCD_R_SUCCEED)
            r = CCD_R_FAILED;
    }
    ndlib_fail(h, NDLIB_ECCD, r);
    return nullptr;
}

extern "C" int ndlib_devinfo(ndlib_handle *h, netdisk_info *rec, const char *name) {
    if (ndlib_no_name(name))
        return ndlib_fail(h, NDLIB_ENONAME, 0);
    char *row = ndlib_query(h, name, "dev_name");
    if (row == nullptr)
        return -1;
    netdisk_info found;
    int r = ndlib_parse(h, &found, row);
    free(row);
    if (r != 0)
        return -1;
    // The CCD reads the handle's wildcard in a value as a pattern: only the
    // row of the device asked for is an answer.
    if (!same_name(found.dev_name, name))
        return ndlib_fail(h, NDLIB_ECCD, CCD_R_NOMATCH);
    if (rec == nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    memcpy(rec, &found, sizeof found);
    return 0;
}
