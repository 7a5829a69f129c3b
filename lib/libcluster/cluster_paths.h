/* Fixed paths of the system, all under one root prefix. */
#ifndef CLUSTER_PATHS_H
#define CLUSTER_PATHS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Build-time root prefix: empty in a production build, so every path below is
 * exactly the system's. */
#ifndef CLUSTER_ROOT_PREFIX
#define CLUSTER_ROOT_PREFIX ""
#endif

/* Paths relative to the root. The ones ending in _FMT take one "%s". */
#define CL_DEFAULT_CLUSTERNAME_FILE "/etc/opt/QUAMcluster/conf/default_clustername"
#define CL_CDB_FILE_FMT "/etc/opt/QUAMcluster/conf/%s.cdb"
/* The CCD daemon's configuration: the cluster it serves, its CCD file and
 * etcd's endpoints. */
#define CL_CCDD_CONF_FILE "/etc/opt/QUAMcluster/conf/ccdd.conf"
#define CL_UPDLOCK_FILE "/var/opt/QUAMcluster/ccd/updlock"
#define CL_QUERY_RESULT_PREFIX "/var/tmp/.ccdd_query_"
/* Directory of the membership daemon's datagram address. Only its owner may
 * write it, so no other user can take the daemon's name. */
#define CL_CLUSTD_ADDR_DIR "/var/opt/QUAMcluster/clustd"

/* Longest path the system forms, terminator included. */
#define CL_PATH_MAX 1024

/* The root in force: the build-time prefix unless cl_set_root changed it. */
const char *cl_root(void);

/* Replaces the root for this process. Only tools, stand-ins and tests call it,
 * before any other thread runs; the libraries never do. NULL restores the
 * build-time prefix. Returns 0, or -1 when root has CL_PATH_MAX characters or
 * more (the old root stays). */
int cl_set_root(const char *root);

/* Writes root + path into buf (size bytes). Returns 0, or -1 with errno
 * ENAMETOOLONG when it does not fit (buf then holds an empty text). */
int cl_path(char *buf, size_t size, const char *path);

/* As cl_path, with path_fmt a fixed _FMT path and arg its one "%s" argument. */
int cl_path_fmt(char *buf, size_t size, const char *path_fmt, const char *arg);

#ifdef __cplusplus
}
#endif

#endif
