/* CCD file engine: whole versions of a CCD file. Reading one while updates run
 * beside the reader, and getting back to one after an update that failed or
 * died. */
#ifndef CCDD_VERSION_H
#define CCDD_VERSION_H

#include "ccdd_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/*
 * A rewrite never lets the CCD file verify while it is incomplete: the old
 * record is never copied and the new one is written last, covering every byte
 * before it. "The file verifies" (ccdopen mode 6 succeeds) therefore means
 * "the file is a whole version", and a version, once whole, is never written
 * again under any name (the shadow is made and put back by rename only).
 */

/* What ccdd_recover did, as bits of *done:
 *   MOVED_BACK     the shadow was moved over the file;
 *   STALE_REMOVED  a lock left by an earlier rewrite was removed;
 *   SHADOW_OLDER   the shadow verifies but is older than the last committed
 *                  version (no rewrite was interrupted): it was left alone;
 *   STALE_KEPT     a stale lock that should have gone could not be removed
 *                  (errno says why on return). */
#define CCDD_RECOVER_MOVED_BACK 1
#define CCDD_RECOVER_STALE_REMOVED 2
#define CCDD_RECOVER_SHADOW_OLDER 4
#define CCDD_RECOVER_STALE_KEPT 8

/* Puts the CCD file name back in order after an update or restore that failed
 * or was interrupted. The one step every caller runs for it: the CCD daemon
 * after a failed update, and the offline repair tool.
 *   1. Takes the update lock (ccdd_lock_acquire). A live update holds it: 4,
 *      nothing touched; it cannot be taken: 13.
 *   2. Keeps name when it verifies. Otherwise, when its shadow verifies and
 *      the lock was there before (a rewrite did not finish), the shadow is
 *      renamed over name and the directory flushed to disk. Without that
 *      lock no rewrite was under way, so the shadow is the version before the
 *      last committed one: it never comes back over a newer text, and
 *      CCDD_RECOVER_SHADOW_OLDER says so. A new version that a
 *      reconfiguration left beside name ("%s.new") is removed.
 *   3. Removes the lock file when name verifies now, or when there was none
 *      before this call. A lock left by an earlier rewrite over a file that
 *      still does not verify stays, so that static readers keep off it.
 *   4. Lets the lock go.
 * Result: 0 when name verifies at the end; 4; 13; otherwise why name does not
 * verify (17 no file, 26, 42 to 48, ...), with the open's messages. *done
 * (when not NULL) receives CCDD_RECOVER_* bits, also on failure. Opens and
 * closes only databases of its own. */
int ccdd_recover(const char *name, int *done);

/* Step 2 of ccdd_recover under an update lock the caller holds (and keeps):
 * what a rewrite runs first when it finds the lock left by an earlier one, so
 * that it never starts from a half-written file or removes the shadow that
 * holds the last committed version. 0 when name verifies afterwards, else why
 * not; *done (when not NULL) as for ccdd_recover. */
int ccdd_recover_held(const char *name, const ccdd_updlock *lock, int *done);

/* Reads one whole version of the CCD file db->name: opens db in mode (ccdopen)
 * and runs read(db, arg) on it, unless the attempt may have met an update at
 * work. An attempt is taken as whole when the file had a record that checked
 * against its text and did not change (size, modification time) while read
 * ran. Otherwise (no file, no record or one that does not check, a change
 * under read) and while a live update holds the lock, db is closed, the call
 * waits for that update to end (never for a stale lock) and tries again; read
 * may thus run more than once and must do nothing it cannot do again. With no
 * live update the attempt stands as it is, once the file is seen unchanged
 * since it was opened: a file without a record (mode 5) is read as it lies,
 * and an open that fails gives its result and messages.
 * Result: read's result with db open, or the open's result with db closed.
 * read may be NULL (the open alone). */
int ccdd_read_version(struct ccd_db *db, int mode, int (*read)(struct ccd_db *db, void *arg),
                      void *arg);

#ifdef __cplusplus
}
#endif

#endif
