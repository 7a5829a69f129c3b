// Whole versions of a CCD file: the reader that never takes a half-written
// file for the database, and the recovery that gets back to a whole version
// after a rewrite failed or died.
#include "ccdd_version.h"

#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_durable.h"
#include "ccdd_lock.h"
#include "ccdd_open.h"
#include "ccdd_shadow.h"
#include "ccdd_stream.h"
#include "cluster_paths.h"

namespace {

// 0 when path opens read-only with a record that checks; else the result.
int verify(const char *path) {
    ccd_db db{};
    db.name = path;
    int r = ccdopen(&db, CCD_OPEN_RDONLY);
    ccdclose(&db);
    return r;
}

}  // namespace

extern "C" {

int ccdd_recover(const char *name, int *done) {
    int did = 0;
    if (done != nullptr)
        *done = 0;
    if (name == nullptr)
        return CCD_R_BADARG;
    ccdd_updlock lock;
    int r = ccdd_lock_acquire(&lock);
    if (r != CCD_R_SUCCEED)
        return r;
    r = verify(name);
    if (r != CCD_R_SUCCEED) {
        ccd_db db{};
        db.name = name;
        char shadow[CL_PATH_MAX];
        if (ccdd_shadow_name(&db, shadow, sizeof shadow) && verify(shadow) == CCD_R_SUCCEED &&
            rename(shadow, name) == 0) {
            ccdd_sync_dir_of(name);
            did |= CCDD_RECOVER_MOVED_BACK;
            r = verify(name);
        }
    }
    // A stale lock over a file that is still unusable stays, so that static
    // readers keep off it; one made here goes in any case.
    bool remove = r == CCD_R_SUCCEED || !lock.found;
    if (remove && lock.found)
        did |= CCDD_RECOVER_STALE_REMOVED;
    ccdd_lock_release(&lock, remove);
    if (done != nullptr)
        *done = did;
    return r;
}

}  // extern "C"
