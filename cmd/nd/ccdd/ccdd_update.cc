// Row and format updates and whole-file restore: every change to a CCD file is
// a rewrite of the file through its shadow copy. This file holds the states of
// a rewrite and the steps between them; the pieces are in their own files:
// the request (ccdd_request), the copy (ccdd_copy), the flushes to disk
// (ccdd_durable), the update lock (ccdd_lock), and reading and recovering a
// whole version (ccdd_version).
//
// Design note: the rewrite through the shadow file.
//
// Files: FILE (db->name), SHADOW (FILE ".shadow"), LOCK (the update lock
// file). V is the version of FILE when an update begins, V+1 the new one.
//
// States of one ccdupdate, and the step that moves to the next:
//   S0 idle        FILE = V, SHADOW = V-1 or none, no LOCK.
//   S1 locked      LOCK created and held (flock)              ccdd_lock_acquire
//   S2 cleaned     SHADOW removed; FILE = V                    ccdcleanshadow
//   S3 moved       FILE gone, SHADOW = V                       ccdtoshadow
//   S4 copying     FILE = a growing prefix of V+1's text       copy_file
//   S5 recorded    FILE = V+1 text + record, read back and     finish_rewrite
//                  checked (ccdaddconsistent, ccdconsistency, ccdcheck)
//   S6 durable     FILE and its directory on disk              ccdd_sync_new_file
//   S7 done        LOCK removed; FILE = V+1, SHADOW = V        ccdd_lock_release
// A failure in S3..S6 runs ccdfromshadow: SHADOW is renamed over FILE in one
// step, so FILE = V again, no SHADOW, and LOCK stays (static readers keep
// waiting until someone who knows the file is whole removes it: ccdd_recover).
// The caller may have taken LOCK itself (S1) to read FILE's record before the
// update (ccdd_update_held); the update then takes the lock over.
//
// Invariants:
//   1. At every instant FILE is a complete version (V or V+1) or SHADOW holds V
//      whole: FILE only ever leaves by rename to SHADOW, and SHADOW only ever
//      leaves by rename over FILE or, in S2, while FILE still holds V.
//   2. FILE never verifies while it is incomplete: the old record is never
//      copied, and the new record is the last thing written and covers every
//      byte before it. So "FILE verifies" means "FILE is a whole version".
//   3. SHADOW holds nothing but a whole earlier version: it is made by rename
//      only, never written.
//   4. LOCK exists from before FILE is moved until V+1 has been checked and is
//      on disk; success is reported only after that (S6 before S7).
//   5. An operation refused for its data (bad element count, length, key) or an
//      unknown code leaves FILE byte-identical to V; the refusal happens after
//      S3, so the shadow moves back and LOCK stays, like any other failure.
// Recovery after a crash (ccdd_recover) follows from 1 and 2: keep FILE when
// it verifies, else move SHADOW back when it verifies; then the lock is stale
// and may go. Readers (ccdd_read_version) follow from 2: what verifies is
// whole, and what does not while a live update holds LOCK is read again.
//
// In S5, when the copy wrote plain lines (no record row, nothing the row
// reader refuses), the scans of the full path are known to find no record at
// the reopen and to find the new one at its length; they are left out. What
// the copy learned passes to the reopen as its CopyShape.
//
// A rewrite that finds LOCK left by an earlier one (stale) first runs the
// recovery under the lock it now holds, so that it never removes a SHADOW that
// holds the last committed version nor copies a half-written FILE; an update
// over a FILE that still does not verify then touches nothing.
//
// ccdrestore runs the same states, under LOCK as well; with no FILE to begin
// with there is no SHADOW, and a failure removes the new FILE.

#include "ccdd_update.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>

#include "ccd_codes.h"
#include "ccdd_consistency.h"
#include "ccdd_copy.h"
#include "ccdd_db.h"
#include "ccdd_durable.h"
#include "ccdd_format.h"
#include "ccdd_io.h"
#include "ccdd_lock.h"
#include "ccdd_open.h"
#include "ccdd_query.h"
#include "ccdd_request.h"
#include "ccdd_shadow.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_text.h"
#include "ccdd_version.h"
#include "cluster_paths.h"

namespace {

using ccdd_internal::CopyShape;
using ccdd_internal::Edit;

#ifdef CLUSTER_TEST_SEAMS
bool g_fast_reopen = true;
#else
constexpr bool g_fast_reopen = true;
#endif

// ---- the operations (S4) ----------------------------------------------------

bool known_operation(int code) {
    return code == CCD_OP_FORMAT || code == CCD_OP_ADD || code == CCD_OP_REMOVE ||
           code == CCD_OP_RMFORMAT || code == CCD_OP_KEYRESTORE;
}

// One operation: the request taken apart, FILE written anew from SHADOW with
// its change, then the sync list changed for a format created or removed.
// *shape (when not null) learns what the copy wrote.
int run_operation(ccd_db *db, int code, const char *request, int length, CopyShape *shape) {
    if (!known_operation(code))
        return CCD_R_INVALID;
    std::string_view data;
    int r = ccdd_internal::take_request(db, request, length, &data);
    if (r != CCD_R_SUCCEED)
        return r;
    Edit edit;
    if ((r = ccdd_internal::decode_operation(code, data, &edit)) != CCD_R_SUCCEED)
        return r;
    char shadow[CL_PATH_MAX];
    if (!ccdd_shadow_name(db, shadow, sizeof shadow))
        return CCD_R_SHADOW;
    r = ccdd_internal::copy_file(db, shadow, edit.key, edit.text, edit.mode, shape);
    if (r != CCD_R_SUCCEED)
        return r;
    if (code == CCD_OP_FORMAT) {
        ccdd_keyfmt *elem = nullptr;
        r = ccdd_alloc_keyfmt(edit.key_buf, edit.sync, &elem);
        if (r != CCD_R_SUCCEED)
            return r;
        ccdd_add_synclist(db, elem);
    } else if (code == CCD_OP_RMFORMAT) {
        return ccdd_del_synclist(db, edit.key_buf);
    }
    return CCD_R_SUCCEED;
}

// ---- the reopen and the new record (S5, S6) ----------------------------------

constexpr int kFallBack = -1;

// The copy wrote a plain text of `length` bytes: the database opened in mode 0
// would scan the whole file to find no record and take the file's size as its
// length. Open it to that state without the scan. kFallBack when the file is
// not as the copy left it.
int open_after_copy(ccd_db *db, long long length) {
    struct stat st;
    if (db->name == nullptr || length > INT32_MAX || stat(db->name, &st) != 0 ||
        st.st_size != length)
        return kFallBack;
    db->stream = ccd_fopen(db->name, O_RDWR | O_CREAT | O_CLOEXEC);
    if (db->stream == nullptr) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", db->name);
        db->state = CCD_DB_INVALID;
        return CCD_R_NOCCDFILE;
    }
    if (ccdd_open_linebuf(db) != CCD_R_SUCCEED)
        return CCD_R_FAILED;
    db->length = static_cast<int>(length);
    ccdd_debug_msg("File opened '%s' current size %d", db->name, db->length);
    return CCD_R_SUCCEED;
}

// Reads the record of a file whose text before db->length is plain: its first
// record row is the line at db->length, so no scan is needed to find it.
int record_after_copy(ccd_db *db, ccd_consistency *rec) {
    // The rewind takes in the file's new size, which a seek alone does not.
    if (ccd_rewind(db->stream) < 0 || ccd_fseek(db->stream, db->length, SEEK_SET) < 0 ||
        ccd_fgets(db->linebuf, CCD_READ_LIMIT, db->stream) == nullptr)
        return CCD_R_EOF;
    if (strlen(db->linebuf) > CCD_MAX_LINE) {
        ccdd_file_err(CCDD_MSG_LINELEN, "error CCD line is too long: %s", db->linebuf);
        return CCD_R_STRTOOLONG;
    }
    trailingws(db->linebuf);
    if (strncmp(db->linebuf, CCD_CHK, CCD_CHK_LEN) != 0 || db->linebuf[CCD_CHK_LEN] != CCD_SEP)
        return CCD_R_EOF;
    const char *value = db->linebuf + CCD_CHK_LEN + 1;
    while (ccdd_text::is_ws(*value))
        ++value;
    return extract_consistency(value, rec);
}

// Reopens the rewritten file, replaces its record, reads it back and checks
// it, then brings it to disk. The database is closed on failure. After a plain
// copy the scans that would find no record (at the reopen and before the new
// record is added) and the one that would find it at the end are left out;
// the results are the same. shape is what the copy learned (null when the
// text did not come from a copy); *sync_ns (when not null) gets the time the
// flushes took.
int finish_rewrite(ccd_db *db, int restore_mode, bool report, const CopyShape *shape,
                   long long *sync_ns) {
    bool fast = g_fast_reopen && shape != nullptr && shape->plain;
    int r = fast ? open_after_copy(db, shape->length) : kFallBack;
    if (r == kFallBack) {
        fast = false;
        r = ccdopen(db, 0);
    }
    if (r != CCD_R_SUCCEED)
        return r;
    r = fast ? ccd_add_consistent(db, restore_mode) : ccdaddconsistent(db, restore_mode);
    if (r != CCD_R_SUCCEED) {
        if (report)
            ccdd_file_err(CCDD_MSG_CONSIST, "error adding consistency record %d", r);
        ccdclose(db);
        return r;
    }
    ccd_consistency rec;
    r = fast ? record_after_copy(db, &rec) : ccdconsistency(db, &rec);
    if (r != CCD_R_SUCCEED) {
        if (report)
            ccdd_file_err(CCDD_MSG_CONSIST, "error extracting consistency record %d", r);
        ccdclose(db);
        return r;
    }
    r = ccdcheck(db, &rec);
    if (r != CCD_R_SUCCEED) {
        if (report)
            ccdd_file_err(CCDD_MSG_CONSIST, "error checking consistency record %d", r);
        ccdclose(db);
        return r;
    }
    r = ccdd_sync_new_file(db->name, sync_ns);
    if (r != CCD_R_SUCCEED)
        ccdclose(db);
    return r;
}

// S7: the new version is checked and on disk. The lock goes, and db, closed,
// keeps the new record as its last values.
int commit(ccd_db *db, ccdd_updlock *lock) {
    ccdd_lock_release(lock, 1);
    db->gennum = db->new_gennum;
    ccdd_db_set_date(db->date, db->new_date, CCD_DATE_MAX);
    ccdclose(db);
    return CCD_R_SUCCEED;
}

// The request's date would split the new record's fields.
bool date_refused(const char *request, int length) {
    return request != nullptr && length >= CCD_REQ_HEADER_SIZE &&
           !ccdd_internal::request_date_fits(request);
}

}  // namespace

extern "C" {

#ifdef CLUSTER_TEST_SEAMS
void ccdd_update_fast_reopen(int on) {
    g_fast_reopen = on != 0;
}
#endif

int ccdformat(ccd_db *db, const char *request, int length) {
    return run_operation(db, CCD_OP_FORMAT, request, length, nullptr);
}

int ccdaddu(ccd_db *db, const char *request, int length) {
    return run_operation(db, CCD_OP_ADD, request, length, nullptr);
}

int ccdremove(ccd_db *db, const char *request, int length) {
    return run_operation(db, CCD_OP_REMOVE, request, length, nullptr);
}

int ccdrmformat(ccd_db *db, const char *request, int length) {
    return run_operation(db, CCD_OP_RMFORMAT, request, length, nullptr);
}

int ccdkeyrestore(ccd_db *db, const char *request, int length) {
    return run_operation(db, CCD_OP_KEYRESTORE, request, length, nullptr);
}

int ccdupdate(ccd_db *db, int code, const char *request, int length) {
    if (db == nullptr)
        return CCD_R_BADARG;
    // A date that would split the new record's fields is refused before
    // anything is touched: the record written with it could parse as another.
    if (date_refused(request, length))
        return CCD_R_DATEINTEG;
    ccdd_updlock lock;
    int r = ccdd_lock_acquire(&lock);
    if (r != CCD_R_SUCCEED)
        return r;
    return ccdd_update_held(db, &lock, code, request, length, nullptr);
}

int ccdd_update_held(ccd_db *db, ccdd_updlock *lock, int code, const char *request, int length,
                     long long *sync_ns) {
    if (db == nullptr || lock == nullptr || lock->fd < 0) {
        ccdd_lock_release(lock, 0);
        return CCD_R_BADARG;
    }
    if (date_refused(request, length)) {
        ccdd_lock_release(lock, !lock->found);  // nothing touched: a lock made for it goes
        return CCD_R_DATEINTEG;
    }
    ccdclose(db);
    // After a rewrite that did not finish, the file may be half-written and
    // the last committed version in the shadow: the move below would remove
    // that version and the copy would build on the half. Get back to a whole
    // version first, or touch nothing.
    if (lock->found) {
        int r = ccdd_recover_held(db->name, lock, nullptr);
        if (r != CCD_R_SUCCEED) {
            ccdd_lock_release(lock, 0);
            return r;
        }
    }
    int r = ccdtoshadow(db);
    if (r != CCD_R_SUCCEED) {
        ccdd_lock_release(lock, 0);
        return r;
    }
    CopyShape shape;
    errno = 0;  // a failure below that no system call gave leaves errno 0
    r = run_operation(db, code, request, length, &shape);
    if (r == CCD_R_SUCCEED)
        r = finish_rewrite(db, CCD_RESTORE_FULL, false, &shape, sync_ns);
    if (r == CCD_R_SUCCEED)
        return commit(db, lock);
    // The caller learns the system's reason (a full disk, a file size limit)
    // from errno, which moving the shadow back must not change. The lock is
    // held until the shadow is back: an update let in before would have its
    // committed version overwritten by that move.
    int why = errno;
    ccdclose(db);
    int back = ccdfromshadow(db);
    ccdd_lock_release(lock, 0);
    if (back != CCD_R_SUCCEED)
        return CCD_R_SHADOW;
    errno = why;
    return r;
}

int ccdd_check_update(int code, const char *request, int length) {
    if (date_refused(request, length))
        return CCD_R_DATEINTEG;
    if (!known_operation(code))
        return CCD_R_INVALID;
    ccd_db scratch{};  // takes the request's number and date, nothing else
    std::string_view data;
    int r = ccdd_internal::take_request(&scratch, request, length, &data);
    if (r != CCD_R_SUCCEED)
        return r;
    Edit edit;
    return ccdd_internal::decode_operation(code, data, &edit);
}

int ccdrestore(ccd_db *db, const char *data, int length, int restore_mode) {
    if (db == nullptr || data == nullptr || length < CCD_REQ_HEADER_SIZE)
        return CCD_R_BADARG;
    if (!ccdd_date_fits_record(db->new_date))
        return CCD_R_DATEINTEG;
    ccdd_updlock lock;
    int r = ccdd_lock_acquire(&lock);
    if (r != CCD_R_SUCCEED)
        return r;
    return ccdd_restore_held(db, &lock, data, length, restore_mode);
}

int ccdd_restore_held(ccd_db *db, ccdd_updlock *lock, const char *data, int length,
                      int restore_mode) {
    int refused = CCD_R_SUCCEED;
    if (db == nullptr || data == nullptr || length < CCD_REQ_HEADER_SIZE || lock == nullptr ||
        lock->fd < 0)
        refused = CCD_R_BADARG;
    else if (!ccdd_date_fits_record(db->new_date))
        refused = CCD_R_DATEINTEG;
    if (refused != CCD_R_SUCCEED) {
        // Nothing touched: a lock made for this restore goes.
        ccdd_lock_release(lock, lock != nullptr && !lock->found);
        return refused;
    }
    ccdclose(db);
    // After a rewrite that did not finish, the last committed version may be
    // in the shadow, which the move below would remove: get it back first.
    // The whole text is replaced, so a file that still does not verify is no
    // reason to stop.
    if (lock->found)
        ccdd_recover_held(db->name, lock, nullptr);
    int r = ccdtoshadow(db);
    if (r != CCD_R_SUCCEED && r != CCD_R_NOCCDFILE) {
        ccdd_lock_release(lock, 0);
        return r;
    }
    bool had_file = r == CCD_R_SUCCEED;
    // The new file keeps the mode and owner of the one it replaces, now the
    // shadow; a first one gets buffer_to_file's own.
    char shadow[CL_PATH_MAX];
    struct stat old;
    bool like = had_file && ccdd_shadow_name(db, shadow, sizeof shadow) && stat(shadow, &old) == 0;
    // The text comes from the caller, not from a copy: no shape to go by.
    errno = 0;
    r = ccdd_internal::buffer_to_file_like(db->name, data, length, 1, like ? &old : nullptr) == 0
            ? CCD_R_SUCCEED
            : CCD_R_FAILED;
    if (r == CCD_R_SUCCEED)
        r = finish_rewrite(db, restore_mode, true, nullptr, nullptr);
    if (r == CCD_R_SUCCEED)
        return commit(db, lock);
    int why = errno;
    ccdclose(db);
    // Under the lock, as for an update.
    if (had_file)
        ccdfromshadow(db);
    else
        unlink(db->name);  // there was no earlier version: leave none half-made
    ccdd_lock_release(lock, 0);
    errno = why;
    return r;
}

}  // extern "C"
