// Whole versions of a CCD file: the reader that never takes a half-written
// file for the database, and the recovery that gets back to a whole version
// after a rewrite failed or died.
#include "ccdd_version.h"

#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

int ccdd_recover_held(const char *name, const ccdd_updlock *lock, int *done) {
    int did = 0;
    if (done != nullptr)
        *done = 0;
    if (name == nullptr || lock == nullptr || lock->fd < 0)
        return CCD_R_BADARG;
    ccd_db db{};
    db.name = name;
    // Under the lock no reconfiguration runs: a new version beside the file
    // is what one that died left, never renamed and never to be.
    char beside[CL_PATH_MAX];
    if (ccdd_new_name(&db, beside, sizeof beside))
        unlink(beside);
    int r = verify(name);
    char shadow[CL_PATH_MAX];
    if (r != CCD_R_SUCCEED && ccdd_shadow_name(&db, shadow, sizeof shadow) &&
        verify(shadow) == CCD_R_SUCCEED) {
        // Every rewrite holds the lock from before it moves the file to the
        // shadow until its new version is on disk, and leaves it behind when
        // it does not get that far. Only then is the shadow the last
        // committed version; otherwise it is the one before.
        if (!lock->found) {
            did |= CCDD_RECOVER_SHADOW_OLDER;
        } else if (rename(shadow, name) == 0) {
            ccdd_sync_dir_of(name);
            did |= CCDD_RECOVER_MOVED_BACK;
            r = verify(name);
        }
    }
    if (done != nullptr)
        *done = did;
    return r;
}

int ccdd_recover(const char *name, int *done) {
    if (done != nullptr)
        *done = 0;
    if (name == nullptr)
        return CCD_R_BADARG;
    ccdd_updlock lock;
    int r = ccdd_lock_acquire(&lock);
    if (r != CCD_R_SUCCEED)
        return r;
    int did = 0;
    r = ccdd_recover_held(name, &lock, &did);
    // A stale lock over a file that is still unusable stays, so that static
    // readers keep off it; one made here goes in any case.
    bool remove = r == CCD_R_SUCCEED || !lock.found;
    int released = ccdd_lock_release(&lock, remove);
    int why = errno;
    if (remove && lock.found)
        did |= released == 0 ? CCDD_RECOVER_STALE_REMOVED : CCDD_RECOVER_STALE_KEPT;
    if (done != nullptr)
        *done = did;
    errno = why;
    return r;
}

}  // extern "C"
