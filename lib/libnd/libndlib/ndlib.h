/* Netdisk library: the netdisk handle, the NETDISK record and its row text,
 * device lookups in the CCD, and the operations on netdisk devices that act
 * on the CCD and on the shared-disk daemon of every node that is up.
 *
 * Results: 0 on success, -1 (or NULL) on failure with the handle's error
 * pair (err_subsys, err_value) set; the NDLIB_E... numbers below list the
 * sub-systems. Success leaves the last failure's pair in place.
 *
 * Threads: a handle has no lock; one thread uses a handle at a time. The
 * shared-disk daemon client keeps one result record per procedure for the
 * whole process, so device operations must not run in several threads at
 * once. */
#ifndef NDLIB_H
#define NDLIB_H

#include <stddef.h>

#include "ccdlib.h"
#include "clustm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_NODES 8       /* nodes of a cluster */
#define ND_MAX_ENTRIES 16 /* entries of each list of a record */
#define ND_ENTRY_LEN 256  /* storage of a list entry, log_name, dest_path */
#define ND_DEVNAME_LEN 32 /* storage of dev_name */
#define ND_CLUSTNAME_LEN 16
#define ND_NODENAME_LEN 256
#define ND_ROW_MAX 1024 /* characters of a NETDISK row */
#define ND_NUM_MAX 7    /* characters of a numeric column */

/* The key and the column list of NETDISK rows. */
#define NETDISK_KEY "NETDISK"
#define NETDISK_COLS \
    "dev_name:min_num:nodes:dpaths:log_name:sdevs:ilace:size:rev:masters:mode:uid:gid"

/* Sub-systems of the error pair, with what err_value then holds. */
#define NDLIB_ENODEST 0   /* no destination node found (ndlib_dest); 0 */
#define NDLIB_ECCD 1      /* a CCD operation failed; the CCD result code */
#define NDLIB_ECDBOPEN 2  /* the cluster configuration file cannot be opened; errno */
#define NDLIB_ECDBKEY 3   /* a configuration key cannot be read; the reader's code */
#define NDLIB_ECMHANDLE 4 /* no membership handle; the membership error number */
#define NDLIB_ECMSTATE 5  /* no cluster state; the membership error number */
#define NDLIB_EFAILFAST 6 /* failfast mode none of the five words; 0 */
#define NDLIB_ECLUSTNAME \
    10 /* default cluster name file: -1 open failed, else 0 or the read's result */
#define NDLIB_EMAXNODES 12 /* more than MAX_NODES nodes; the node count */
#define NDLIB_EUNAME 13    /* no node name from the system; errno */
#define NDLIB_ENOMEM 14    /* memory exhausted while querying; bytes asked for */
#define NDLIB_ETOOLONG 15  /* a row or record beyond the record's limits; 0 */
#define NDLIB_EBADROW 16   /* a row with a newline, a short row, or no record; 0 */
#define NDLIB_ENONAME 17   /* no device name; 0 */
#define NDLIB_EUNLINK 18   /* a daemon failed to unlink a device node; its answer */
#define NDLIB_ENOLINK 20   /* a daemon gave no link (ndlib_verbose); 0 */
#define NDLIB_EDISABLE 21  /* a daemon failed to disable a device; its answer */
#define NDLIB_EENABLE 22   /* a daemon failed to enable a device; its answer */
#define NDLIB_ERESYNC 23   /* a daemon failed to resynchronise; its answer */
#define NDLIB_EMINOR 24    /* a changed record has another minor number; the new one */

/* Failfast modes, from "cmm.failfastmode". */
#define ND_FAILFAST_OFF 0
#define ND_FAILFAST_HALT 1
#define ND_FAILFAST_PANIC 2
#define ND_FAILFAST_DEBUG 3
#define ND_FAILFAST_PROM 4

typedef struct ndlib_host {
    char *hostname; /* from "cluster.node.<i>.hostname"; owned by the handle */
    int up;         /* 1 when the node is up (set by ndlib_hosts) */
} ndlib_host;

/* The netdisk handle, owned by its caller. Unusable before ndlib_open
 * succeeds and after ndlib_close. */
typedef struct ndlib_handle {
    int err_subsys; /* sub-system of the last failure */
    int err_value;  /* the value that sub-system reported */
    ccd_handle *ccd_h;
    char cluster_name[ND_CLUSTNAME_LEN];
    int num_nodes;
    ndlib_host hosts[MAX_NODES]; /* entry i: cluster node number i */
    clustm_handle *cm_h;
    int failfast_mode; /* ND_FAILFAST_... */
    char node_name[ND_NODENAME_LEN];
} ndlib_handle;

/* One NETDISK row in memory. Entry i of nodes and of dpaths belong together;
 * the first masters entries of nodes are the device's masters. */
typedef struct netdisk_info {
    char dev_name[ND_DEVNAME_LEN];
    int min_num;
    char nodes[ND_MAX_ENTRIES][ND_ENTRY_LEN];
    char links[ND_MAX_ENTRIES][ND_ENTRY_LEN]; /* by cluster node number (ndlib_verbose) */
    int num_nodes;                            /* non-empty entries read into nodes */
    char dpaths[ND_MAX_ENTRIES][ND_ENTRY_LEN];
    int num_dpaths;
    char log_name[ND_ENTRY_LEN];
    int rev;
    int masters; /* 0 to 9 */
    unsigned int mode;
    long uid;
    long gid;
    int dest[ND_MAX_ENTRIES]; /* node numbers chosen by ndlib_dest; -1 after the last */
    char dest_path[ND_ENTRY_LEN];
} netdisk_info;

/* Handle ------------------------------------------------------------------ */

/* Reads the default cluster name, attaches to the cluster's CCD (waiting a
 * second between tries while the result is worth a retry, without limit),
 * makes the CCD handle try every call without limit, reads the node count,
 * host names and failfast mode from the cluster's configuration file, gets a
 * membership handle and this node's name. The first failing step decides the
 * pair; a failed open releases what it had acquired and leaves the handle
 * all zero but for the pair. */
int ndlib_open(ndlib_handle *h);

/* Releases everything the handle holds and clears it to zero. 0; -1 for
 * NULL. A second close of a closed handle returns 0 and releases nothing. */
int ndlib_close(ndlib_handle *h);

/* Reads the cluster name from the default cluster name file into
 * h->cluster_name: the first line, ended by a newline, blank or zero byte
 * within its first 16 bytes. (10, -1) when the file cannot be opened or is
 * not a regular file, (10, result) when the read gives 0 or less, (10, 0)
 * when the name has no end within 16 bytes or holds a '/'. An empty name is
 * taken: ndlib_open's attach then refuses it (1, 3). */
int getclustname(ndlib_handle *h);

/* Record ------------------------------------------------------------------ */

/* Turns the row text (key, ':' and 13 columns) into *rec. (15, 0) for a row
 * of more than 1024 characters or one beyond the record's limits (more than
 * 16 entries in a list, an entry or log_name of 256 characters or more, a
 * dev_name of 32 or more, a numeric column of more than 7, a masters column
 * of more than one character); (16, 0) for a row holding a newline, a row
 * that ends before its 13th column, or no row or record. On failure *rec is
 * untouched. */
int ndlib_parse(ndlib_handle *h, netdisk_info *rec, const char *row);

/* Writes the row text of *rec into out, which must have room for 1025
 * characters. -1 without a pair for no handle; (16, 0) for no record or
 * output, or a record whose texts would not read back (a ':' in a text, a ','
 * in a list entry, a newline anywhere); (15, 0) for a row of more than 1024
 * characters or a record beyond the limits ndlib_parse accepts. On failure
 * out is untouched. */
int ndlib_unparse(ndlib_handle *h, const netdisk_info *rec, char *out);

/* Lookups ----------------------------------------------------------------- */

/* The NETDISK rows whose column equals value, as the CCD returns them (rows
 * separated by one newline), in a new text the caller frees; NULL with (1,
 * result) when the CCD fails (also (1, 0) when the first answer fits one
 * byte) or (14, bytes) when memory is exhausted. */
char *ndlib_query(ndlib_handle *h, const char *value, const char *column);

/* Reads the row of device name into *rec. (17, 0) for no name, an empty one
 * or one of white space alone, without asking the CCD; the pairs of ndlib_query and ndlib_parse;
 * (16, 0) when two rows carry the name; (1, 61) when the row found names another device (a name
 * that the CCD read as a pattern). */
int ndlib_devinfo(ndlib_handle *h, netdisk_info *rec, const char *name);

/* Device operations ------------------------------------------------------- */

/* Adds the record's row to the CCD unless it is there (1, result). A record
 * whose row would not read back as the same device is refused before the CCD
 * is asked: the pairs of ndlib_unparse; (17, 0) for a dev_name that is no
 * name or holds '/'; (16, 0) for white space in any text (the CCD client
 * drops it) or the handle's wildcard in dev_name. */
int ndlib_add(ndlib_handle *h, const netdisk_info *rec);

/* Removes the device's row, then asks the shared-disk daemon of every node
 * that is up to unlink "/netdisk/rdsk/<name>". An answer 2 (no such node) is
 * recorded as (18, 2) and tolerated; any other failing answer is recorded and
 * makes the result -1, but every up node is asked. (17, 0), with nothing
 * removed, for no name, an empty one, one of white space alone (which would
 * match every row) or one holding '/'. */
int ndlib_delete(ndlib_handle *h, const char *name);

/* Replaces the stored row of rec->dev_name by *rec, keeping its minor number:
 * disable on every up node, delete, add; the device is enabled with the new
 * minor number on every up node whatever happened before. (24, new minor)
 * when the minor numbers differ. A record that ndlib_add would refuse is
 * refused first, with its pair, and nothing else is done. */
int ndlib_change(ndlib_handle *h, const netdisk_info *rec);

/* Restores the NETDISK rows from text with ccd_restore. */
int ndlib_restore(ndlib_handle *h, const char *text);

/* Refreshes the up flags of the handle's hosts from the cluster state. */
int ndlib_hosts(ndlib_handle *h);

/* Ask every up node in node-number order; stop at the first failing one. */
int ndlib_enable(ndlib_handle *h, int minor);
int ndlib_disable(ndlib_handle *h, int minor);
int ndlib_resync(ndlib_handle *h);

/* Collects each up node's link for a device with a single path into
 * rec->links[node number]; (20, 0) when any node gave none, or one of 256
 * characters or more (its entry is then left as it was). */
int ndlib_verbose(ndlib_handle *h, netdisk_info *rec);

/* Chooses rec->dest (the up nodes serving the device's node entries, -1
 * after the last) and rec->dest_path; lowers rec->masters to the number
 * found. (0, 0) when no node entry has an up node. */
int ndlib_dest(ndlib_handle *h, netdisk_info *rec);

/* Sends the handle's last failure to the system log at priority under the
 * identifier "<prefix>.<component>.<number>", with text. */
void ndlib_log(const ndlib_handle *h, int priority, const char *prefix, const char *component,
               int number, const char *text);

/* The handle's last failure in words, for a command to show its user: the
 * CCD's text for (1, code), the system's for an errno, the path of the
 * default cluster name file, else what the sub-system means with the pair.
 * Cut to fit size bytes. 0; -1 when h or buf is NULL or size is 0. */
int ndlib_errtext(const ndlib_handle *h, char *buf, size_t size);

/* Announces in the system log that the set of netdisk devices has changed. */
void ndlib_notify_change(void);

#ifdef __cplusplus
}
#endif

#endif
