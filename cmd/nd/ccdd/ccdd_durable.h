/* Internal to the engine's sources, not an interface: bringing a rewritten
 * CCD file, and the renames in its directory, to disk before a rewrite is
 * reported done. */
#ifndef CCDD_DURABLE_H
#define CCDD_DURABLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Flushes the file name, then its directory (which holds the new name and the
 * shadow's). 0, or 32 after message 4204. *ns, when not NULL, receives the
 * nanoseconds both flushes took (left alone on failure). */
int ccdd_sync_new_file(const char *name, long long *ns);

/* Flushes the directory of path, so that a rename of path is on disk. 0, or
 * -1 with errno set. */
int ccdd_sync_dir_of(const char *path);

#ifdef __cplusplus
}
#endif

#endif
