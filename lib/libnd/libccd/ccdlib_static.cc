// CCD client library: static access, a CCD file read directly with the file
// engine, without a daemon.
//
// An update never changes the CCD file a reader holds open: it renames that
// file to its shadow and writes the next version under the CCD file's name,
// while the update lock exists. So a static handle keeps the identity of the
// version it opened (device, inode, size, modification and change times),
// and an answer counts only when, after it was read, no update lock exists
// and the name and the open file still show that identity: then the file read
// was one whole version and still the current one. Otherwise the handle waits
// for the lock to go, reopens the file at the name and asks again. Before
// each query a handle whose version is no longer the one at the name is
// reopened, so a handle held open across updates sees every new version.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "ccdd_db.h"
#include "ccdd_lock.h"
#include "ccdd_open.h"
#include "ccdd_query.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdlib_error.h"
#include "ccdlibu.h"
#include "cluster_paths.h"

namespace {

// The handle a static attach makes: the public record first, then what the
// library keeps for itself. Callers see only the public record.
struct static_handle {
    ccd_handle pub;
    struct stat seen;  // the version the database was opened on
};
static_assert(offsetof(static_handle, pub) == 0);

struct LockTexts {
    const char *waiting;
    const char *clear;
};
constexpr LockTexts kAttachTexts = {"ccd_attach_static: Waiting for CCD Lock",
                                    "ccd_attach_static: CCD Lock clear"};
constexpr LockTexts kQueryTexts = {"ccd_query_static: Waiting for CCD Lock",
                                   "ccd_query_static: CCD Lock clear"};

bool updlock_exists() {
    char lock[CL_PATH_MAX];
    struct stat st;
    return ccdd_lock_path(lock, sizeof lock) == 0 && stat(lock, &st) == 0;
}

// Waits while the update lock exists: message 2010 once a second, and 2011
// once it has gone after a wait. No time limit.
void wait_updlock(const LockTexts &texts) {
    bool waited = false;
    while (updlock_exists()) {
        ccdlib_err(CCDLIB_MSG_LOCKWAIT, "%s", texts.waiting);
        waited = true;
        sleep(1);
    }
    if (waited)
        ccdlib_err(CCDLIB_MSG_LOCKGONE, "%s", texts.clear);
}

bool same_version(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The database is open on the version that is at the name now.
bool is_current(const static_handle *sh) {
    const ccd_db *db = sh->pub.db;
    if (!ccdd_db_is_open(db))
        return false;
    struct stat file, name;
    return fstat(db->stream->fd, &file) == 0 && stat(sh->pub.filename, &name) == 0 &&
           same_version(file, sh->seen) && same_version(name, sh->seen);
}

// Opens the database on the version at the name, once no update runs: the
// open's result is taken only when the name still shows, after the open, the
// version that was opened (or, after a failed open, the version it was tried
// on) and no update lock exists.
int open_version(static_handle *sh, const LockTexts &texts) {
    ccd_db *db = sh->pub.db;
    for (;;) {
        wait_updlock(texts);
        struct stat before, after;
        if (stat(sh->pub.filename, &before) != 0) {
            if (updlock_exists())
                continue;  // between an update's rename and its new file
            return CCD_R_NOCCDFILE;
        }
        int r = ccdopen(db, CCD_OPEN_STATIC);
        if (r == CCD_R_SUCCEED && fstat(db->stream->fd, &sh->seen) != 0)
            r = CCD_R_FAILED;
        const struct stat &tried = r == CCD_R_SUCCEED ? sh->seen : before;
        if (!updlock_exists() && stat(sh->pub.filename, &after) == 0 && same_version(after, tried))
            return r;
        ccdclose(db);
    }
}

void release(static_handle *sh) {
    if (sh->pub.db != nullptr) {
        ccdclose(sh->pub.db);
        ccd_free(sh->pub.db, "DEATTACH_STAT_CLUST");
    }
    ccd_free(sh->pub.filename, "DETTACH_STAT_FLM");
    ccd_free(sh, "DETATACH_STAT_HDL");
}

// A static handle: no cluster name, an open-database record and a path.
static_handle *as_static(ccd_handle *handle) {
    if (handle == nullptr || handle->clustname != nullptr || handle->db == nullptr ||
        handle->filename == nullptr)
        return nullptr;
    return reinterpret_cast<static_handle *>(handle);
}

}  // namespace

extern "C" int ccd_attach_static(const char *path, ccd_handle **out) {
    if (out == nullptr)
        return CCD_R_BADARG;
    *out = nullptr;
    if (path == nullptr)
        return CCD_R_NOFILE;
    wait_updlock(kAttachTexts);
    if (!file_exist(path))
        return CCD_R_NOCCDFILE;
    auto *sh = static_cast<static_handle *>(ccd_malloc(sizeof(static_handle), "LIB_HANDLE"));
    if (sh == nullptr)
        return CCD_R_MALLOC;
    memset(sh, 0, sizeof *sh);
    size_t size = strlen(path) + 1;
    sh->pub.filename = static_cast<char *>(ccd_malloc(size, "LIB_FILE"));
    if (sh->pub.filename == nullptr) {
        release(sh);
        return CCD_R_MALLOC;
    }
    memcpy(sh->pub.filename, path, size);
    sh->pub.db = static_cast<ccd_db *>(ccd_malloc(sizeof(ccd_db), "LIB_CLUST"));
    if (sh->pub.db == nullptr) {
        release(sh);
        return CCD_R_MALLOC;
    }
    memset(sh->pub.db, 0, sizeof(ccd_db));
    sh->pub.db->name = sh->pub.filename;
    int r = open_version(sh, kAttachTexts);
    if (r != CCD_R_SUCCEED) {
        release(sh);
        return r;
    }
    sh->pub.wildchar = WILDECHAR_DEFAULT;
    *out = &sh->pub;
    return CCD_R_SUCCEED;
}

extern "C" int ccd_deattach_static(ccd_handle *handle) {
    // A daemon handle has no file to close and a cluster name this would
    // leave behind: only ccd_deattach releases it.
    static_handle *sh = as_static(handle);
    if (sh == nullptr)
        return CCD_R_NOFILE;
    release(sh);
    return CCD_R_SUCCEED;
}

extern "C" int ccd_query_static(ccd_handle *handle, const char *key, char *buf, unsigned int *len,
                                const char *col_entries, const char *col_names) {
    static_handle *sh = as_static(handle);
    if (sh == nullptr)
        return CCD_R_NOFILE;
    wait_updlock(kQueryTexts);
    char k[CCD_ARG_SIZE], cols[CCD_ARG_SIZE], vals[CCD_ARG_SIZE];
    int r = valid_str_arg(key, k, 0, 0);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg(col_names != nullptr ? col_names : "", cols, 1, 0);
    if (r == CCD_R_SUCCEED)
        r = valid_str_arg_wild(col_entries != nullptr ? col_entries : "", vals, 1, 1,
                               handle->wildchar);
    if (r != CCD_R_SUCCEED)
        return r;
    if (len == nullptr || buf == nullptr)
        return CCD_R_BADARG;
    int limit =
        *len > static_cast<unsigned int>(INT_MAX - 1) ? INT_MAX - 1 : static_cast<int>(*len);
    for (;;) {
        if (!is_current(sh)) {
            r = open_version(sh, kQueryTexts);
            if (r != CCD_R_SUCCEED)
                return r;
        }
        int length = 0;
        r = ccdd_query_seq(handle->db, k, cols, vals, limit, buf, &length);
        if (!updlock_exists() && is_current(sh)) {
            *len = static_cast<unsigned int>(length);
            return r;
        }
        wait_updlock(kQueryTexts);
    }
}
