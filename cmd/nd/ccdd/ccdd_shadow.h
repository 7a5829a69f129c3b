/* CCD file engine: shadow copies of the CCD file and checkpoint copies. */
#ifndef CCDD_SHADOW_H
#define CCDD_SHADOW_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/*
 * Shadow copies. The shadow file "<db->name>.shadow" holds the version of the
 * CCD file that was current when the last update or restore began; at most one
 * exists. These work on the file names only and never open or close db.
 */

/* The shadow name into buf of size bytes: 1, or 0 when db has no name or the
 * shadow name does not fit. */
int ccdd_shadow_name(const struct ccd_db *db, char *buf, size_t size);

/* The name a reconfiguration writes the file's new version under before it
 * renames it over the file ("%s.new" with db->name), into buf of size bytes:
 * 1, or 0 as for ccdd_shadow_name. Only a reconfiguration in progress, or one
 * that died, leaves a file there. */
int ccdd_new_name(const struct ccd_db *db, char *buf, size_t size);

/* Moves the CCD file to the shadow name, first removing an old shadow. 0; 17
 * when there is no CCD file (an old shadow is removed all the same); 24 when
 * the old shadow cannot be removed or the rename fails (message 4304); 1 when
 * the shadow name cannot be built; 13 (message 4200, nothing touched) when the
 * name holds something other than a regular file. */
int ccdtoshadow(struct ccd_db *db);

/* Moves the shadow back over the CCD file in one rename. 0, also when there is
 * no shadow (the CCD file is then left as it is); 24 on failure. */
int ccdfromshadow(struct ccd_db *db);

/* Removes the shadow file. 0, also when there is none; 1 when it cannot be
 * removed; 24 when the name cannot be built. */
int ccdcleanshadow(struct ccd_db *db);

/* Copies every line of db's open file that comes before the consistency record
 * to path. db stays open; its stream is left after the last line read. path is
 * never written through a link: a missing file is created exclusively (0644);
 * an existing one must be a regular file with one link, owned by the caller,
 * and is emptied first. 0; 13 when path cannot be opened (errno says why) or a
 * write to it fails (message 4200 or 4204); 31 when db has no stream. */
int ccdcheckpoint(struct ccd_db *db, const char *path);

#ifdef __cplusplus
}
#endif

#endif
