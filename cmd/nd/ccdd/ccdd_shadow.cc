// Shadow copies of the CCD file: the previous version kept beside it, and
// moved back when a rewrite fails.
#include "ccdd_shadow.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "cluster_paths.h"

extern "C" int ccdd_shadow_name(const ccd_db *db, char *buf, size_t size) {
    if (db == nullptr || db->name == nullptr)
        return 0;
    int n = snprintf(buf, size, CCD_SHADOW_FMT, db->name);
    return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

extern "C" int ccdd_new_name(const ccd_db *db, char *buf, size_t size) {
    if (db == nullptr || db->name == nullptr)
        return 0;
    int n = snprintf(buf, size, CCD_NEW_FMT, db->name);
    return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

extern "C" int ccdcleanshadow(ccd_db *db) {
    char shadow[CL_PATH_MAX];
    if (!ccdd_shadow_name(db, shadow, sizeof shadow))
        return CCD_R_SHADOW;
    if (unlink(shadow) != 0 && errno != ENOENT)
        return CCD_R_FAILED;
    return CCD_R_SUCCEED;
}

extern "C" int ccdtoshadow(ccd_db *db) {
    char shadow[CL_PATH_MAX];
    if (!ccdd_shadow_name(db, shadow, sizeof shadow))
        return CCD_R_FAILED;
    // Something other than a file at the name (a FIFO, a directory) is no
    // version to keep: refused before anything is touched.
    struct stat st;
    if (stat(db->name, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", db->name);
        return CCD_R_NOACCESS;
    }
    if (ccdcleanshadow(db) != CCD_R_SUCCEED)
        return CCD_R_SHADOW;
    if (!file_exist(db->name))
        return CCD_R_NOCCDFILE;
    if (rename(db->name, shadow) != 0) {
        ccdd_svr_err(CCDD_MSG_RENAME, "error renaming file %s to %s", db->name, shadow);
        return CCD_R_SHADOW;
    }
    return CCD_R_SUCCEED;
}

extern "C" int ccdfromshadow(ccd_db *db) {
    char shadow[CL_PATH_MAX];
    if (!ccdd_shadow_name(db, shadow, sizeof shadow))
        return CCD_R_SHADOW;
    if (!file_exist(shadow))
        return CCD_R_SUCCEED;
    // One rename replaces whatever the failed rewrite left under the name.
    if (rename(shadow, db->name) != 0)
        return CCD_R_SHADOW;
    return ccdcleanshadow(db) == CCD_R_SUCCEED ? CCD_R_SUCCEED : CCD_R_SHADOW;
}
