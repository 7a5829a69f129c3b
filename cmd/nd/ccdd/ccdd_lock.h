/* CCD file engine: the update lock, the one signal between the processes that
 * change a CCD file and those that read it. */
#ifndef CCDD_LOCK_H
#define CCDD_LOCK_H

#include <stddef.h>

#include "cluster_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The update lock file (CL_UPDLOCK_FILE under the root) exists while a
 * rewrite of a CCD file is under way, and stays after a rewrite that failed
 * or died, until a recovery (ccdd_recover) finds the file whole again. A
 * writer holds it with an exclusive flock for as long as it works, which is
 * how a live update is told from a lock left behind ("stale"): a stale lock
 * can be taken over, a live one cannot.
 *
 * Every process that changes a CCD file takes the lock here and nowhere
 * else. The lock file is opened without following a symbolic link, only when
 * it is a regular file with one link, and only in a directory that is a real
 * directory owned by this user or root and writable by no one else (so no
 * other user can plant, hold or replace it); otherwise the acquisition fails
 * with 13 after a message that says why.
 *
 * A holder may keep the lock across several steps (for example reading the
 * file's current record and then updating it), and may hand it to an engine
 * entry that takes it over (ccdd_update_held). One ccdd_updlock belongs to
 * one thread at a time.
 */
typedef struct ccdd_updlock {
    int fd;                 /* the open lock file while held; -1 when not */
    int found;              /* 1 when the lock file was there before: stale */
    char path[CL_PATH_MAX]; /* the lock file's path */
} ccdd_updlock;

/* Takes the update lock without waiting. 0: held, lock filled in. 4: a live
 * update holds it (nothing touched). 13: the lock file cannot be created or
 * opened, is not a regular file with one link, or its directory is not safe
 * (each after a message naming the path). After the lock file was opened, the
 * path is checked to still name the file whose lock is held (a holder that
 * finished may have removed it meanwhile); if not, the lock is taken again.
 * On any result but 0, lock->fd is -1. */
int ccdd_lock_acquire(ccdd_updlock *lock);

/* Lets the lock go. With remove set, the lock file is removed first, if the
 * path still names it; otherwise it stays, as the sign of a rewrite that did
 * not finish. Does nothing to a lock that is not held (fd -1). Returns 0, or
 * -1 (errno set) when remove was asked and the lock file could not be
 * removed; the lock is let go in either case. */
int ccdd_lock_release(ccdd_updlock *lock, int remove);

/* What a reader finds at the lock, without taking anything (so it never turns
 * a writer away). *id (when not NULL) receives the lock file's inode number
 * (0 without one), which tells one update's lock from the next one's. A lock
 * in a directory that fails the checks above counts as stale: a reader never
 * waits for a lock someone else could plant. */
#define CCDD_LOCK_NONE 0  /* no lock file: no update under way */
#define CCDD_LOCK_STALE 1 /* a lock file that no live update holds */
#define CCDD_LOCK_LIVE 2  /* a live update holds it */
int ccdd_lock_state(unsigned long long *id);

/* The update lock file's path into buf (size bytes): 0, or -1 when it does not
 * fit. */
int ccdd_lock_path(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
