/* CCD file engine: the two-node shared CCD directory and its sync file. */
#ifndef CCDD_SHARE_H
#define CCDD_SHARE_H

#ifdef __cplusplus
extern "C" {
#endif

struct ccd_db;

/* Sync file name (with db->shared_dir and db->node_id) and its content. */
#define CCD_SHARED_SYNC_FMT "%s.sync_%d"

/*
 * Checks that the directory part of db->shared_dir exists (else 55, message
 * 4303) and, when db->shared_ccd is set and this node must (node 0 of a
 * two-node cluster, or the only node up), writes the sync file
 * "<shared_dir>.sync_<node_id>" holding node_id in decimal. 0; 10 when the
 * sync file cannot be opened; 62 when it cannot be written (a partly written
 * file is left). The sync file is never created through a symbolic link.
 */
int ccdd_check_shared_dir(struct ccd_db *db);

#ifdef __cplusplus
}
#endif

#endif
