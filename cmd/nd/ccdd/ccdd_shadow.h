/* CCD file engine: shadow copies of the CCD file and checkpoint copies. */
#ifndef CCDD_SHADOW_H
#define CCDD_SHADOW_H

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/* Copies every line of db's open file that comes before the consistency record
 * to path (created 0644, truncated). db stays open; its stream is left after
 * the last line read. 0; 13 when path cannot be opened or a write to it fails
 * (message 4200 or 4204); 31 when db has no stream. */
int ccdcheckpoint(struct ccd_db *db, const char *path);

#ifdef __cplusplus
}
#endif

#endif
