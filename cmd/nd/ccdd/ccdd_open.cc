// CCD file engine: opening, closing, flushing and reconfiguring a database.
//
// ccdopen moves a ccd_db from closed to open: stream, line buffer, and the
// current values taken from the file's consistency record after the record
// has been checked against the text. Every failure leaves the database closed
// with state CCD_DB_INVALID; a failure after the line buffer exists goes
// through ccdclose, so the last values then hold what was current at that
// moment. ccdclose moves the current values into the last values, which is
// what ccdflush (mode 2) compares a reopened file with.

#include "ccdd_open.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "ccd_codes.h"
#include "ccdd_consistency.h"
#include "ccdd_db.h"
#include "ccdd_durable.h"
#include "ccdd_format.h"
#include "ccdd_io.h"
#include "ccdd_lock.h"
#include "ccdd_shadow.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"
#include "ccdd_version.h"
#include "cluster_paths.h"

namespace {

bool mode_is_readonly(int mode) {
    return mode == CCD_OPEN_RDONLY || mode == CCD_OPEN_SYNCLIST;
}

// Modes in which a file without a usable record is refused.
bool mode_needs_record(int mode) {
    return mode == CCD_OPEN_RW_CHK || mode == CCD_OPEN_FLUSH || mode_is_readonly(mode);
}

// Modes 6 and 7 read only; static access (mode 5) reads and writes but never
// creates the file, which a read must not do; the others create it.
int open_flags(int mode) {
    if (mode_is_readonly(mode))
        return O_RDONLY;
    return mode == CCD_OPEN_STATIC ? O_RDWR : O_RDWR | O_CREAT;
}

int fail_closed(ccd_db *db, int result) {
    ccdclose(db);
    db->state = CCD_DB_INVALID;
    return result;
}

// Creates path exclusively for the new version of the file open in db, with
// that file's mode and owner: the new version may be read by no one who could
// not read the old. The descriptor, or -1 after message 4200.
int create_like(ccd_db *db, const char *path) {
    struct stat old;
    int fd = -1;
    if (fstat(db->stream->fd, &old) == 0) {
        fd = ccdd_internal::open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                      old.st_mode & 0600);
    }
    if (fd >= 0 && (ccdd_internal::keep_owner(fd, old) != 0)) {
        int saved = errno;
        close(fd);
        unlink(path);
        errno = saved;
        fd = -1;
    }
    if (fd < 0) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", path);
    }
    return fd;
}

// Copies the text of db's file (its first db->length bytes) to fd.
bool copy_text(ccd_db *db, int fd) {
    char buf[32768];
    off_t done = 0;
    while (done < db->length) {
        size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(db->length - done));
        ssize_t n = pread(db->stream->fd, buf, want, done);
        if (n <= 0) {
            return false;
        }
        for (ssize_t put = 0; put < n;) {
            ssize_t w = ccdd_internal::write_some(fd, buf + put, static_cast<size_t>(n - put));
            if (w <= 0) {
                return false;
            }
            put += w;
        }
        done += n;
    }
    return true;
}

// The reconfiguration's new version: the text of the file open in db and a
// new record, written to beside, read back and checked, brought to disk and
// renamed over the file. The file is the old version whole until the rename
// and the new one whole after it. On success db is open on the new file; on
// failure the caller closes it and removes beside.
int write_beside(ccd_db *db, const char *beside) {
    // One left by a reconfiguration that died is no version of anything.
    unlink(beside);
    int fd = create_like(db, beside);
    if (fd < 0) {
        return CCD_R_NOACCESS;
    }
    if (!copy_text(db, fd)) {
        ccdd_file_err(CCDD_MSG_WRITE, "error writing file: %s", beside);
        close(fd);
        return CCD_R_UPDATE;
    }
    ccd_stream *fresh = ccdd_internal::stream_on(fd, O_RDWR, db->length);
    if (fresh == nullptr) {
        return CCD_R_FAILED;
    }
    // The database reads and writes the new file from here on; its values
    // stay those of the old file's record until the new one replaces them.
    ccd_fclose(db->stream);
    db->stream = fresh;
    int r = ccd_add_consistent(db, CCD_RESTORE_FULL);
    if (r != CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error adding consistency record %d", r);
        return r;
    }
    struct ccd_consistency rec;
    r = ccdconsistency(db, &rec);
    if (r != CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error extracting consistency record %d", r);
        return r;
    }
    r = ccdcheck(db, &rec);
    if (r != CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error checking consistency record %d", r);
        return r;
    }
    if (fsync(db->stream->fd) != 0) {
        ccdd_file_err(CCDD_MSG_WRITE, "error syncing file: %s", beside);
        return CCD_R_UPDATE;
    }
    if (rename(beside, db->name) != 0) {
        ccdd_svr_err(CCDD_MSG_RENAME, "error renaming file %s to %s", beside, db->name);
        return CCD_R_UPDATE;
    }
    // The new version is in place: a failing directory flush can no longer
    // take it back, and is only reported.
    if (ccdd_sync_dir_of(db->name) != 0) {
        ccdd_file_err(CCDD_MSG_WRITE, "error syncing directory of: %s", db->name);
    }
    return CCD_R_SUCCEED;
}

// The request of a reconfiguration: its generation number and date into db,
// for the new record. A date that could not stand in a record gives 42.
int take_reconfig(ccd_db *db, const void *request) {
    ccdd_debug_msg("CCD reconfiguration update consistency record");
    const unsigned char *req = static_cast<const unsigned char *>(request);
    int32_t gennum;
    memcpy(&gennum, req, sizeof gennum);
    char date[CCD_REQ_DATE_SIZE];
    memcpy(date, req + sizeof gennum, sizeof date);
    date[CCD_REQ_DATE_SIZE - 1] = '\0';
    // A ':' or a line end in the date would split the record's fields or its
    // line: no reader could parse it, and no later record could replace it.
    if (!ccdd_date_fits_record(date)) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error adding consistency record %d", CCD_R_DATEINTEG);
        ccdclose(db);
        return CCD_R_DATEINTEG;
    }
    db->new_gennum = gennum;
    ccdd_db_set_date(db->new_date, date, CCD_DATE_MAX);
    db->saved_restore = db->restore;
    return CCD_R_SUCCEED;
}

}  // namespace

extern "C" {

int ccdopen(struct ccd_db *db, int mode) {
    if (db == nullptr) {
        return CCD_R_BADARG;
    }
    if (mode < CCD_OPEN_RW || mode > CCD_OPEN_SYNCLIST) {
        db->state = CCD_DB_INVALID;
        return CCD_R_BADARG;
    }
    // An open database is closed first, so its stream and buffer are not lost.
    ccdclose(db);
    ccd_stream *stream = db->name != nullptr ? ccd_fopen(db->name, open_flags(mode)) : nullptr;
    if (stream == nullptr) {
        int why = db->name != nullptr ? errno : ENOENT;
        if (db->name != nullptr) {
            ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", db->name);
        } else {
            ccdd_file_err(CCDD_MSG_OPEN, "error opening file");
        }
        db->state = CCD_DB_INVALID;
        errno = why;
        return ccdd_open_result(why);
    }
    return ccdd_open_stream(db, mode, stream, nullptr, nullptr);
}

int ccdd_open_flags(int mode) {
    return open_flags(mode);
}

int ccdd_open_stream(struct ccd_db *db, int mode, struct ccd_stream *stream, struct stat *opened,
                     int *had_record) {
    if (had_record != nullptr) {
        *had_record = 0;
    }
    ccdclose(db);
    db->stream = stream;
    // The file as opened, not whatever the name may have come to mean since.
    struct stat st;
    if (fstat(stream->fd, &st) != 0) {
        ccdd_file_err(CCDD_MSG_STAT, "error opening file: %s", db->name);
        ccd_fclose(db->stream);
        db->stream = nullptr;
        db->state = CCD_DB_INVALID;
        return CCD_R_FAILED;
    }
    if (opened != nullptr) {
        *opened = st;
    }
    if (ccdd_open_linebuf(db) != CCD_R_SUCCEED)
        return CCD_R_FAILED;

    struct ccd_consistency rec;
    int r = ccdconsistency(db, &rec);
    if (r == CCD_R_MALLOC) {
        // Not knowing whether the file has a record is no reason to take it as
        // having none.
        return fail_closed(db, r);
    }
    if (r != CCD_R_SUCCEED) {
        if (mode_needs_record(mode)) {
            return fail_closed(db, CCD_R_CONSISTENCY);
        }
        db->length = static_cast<int>(st.st_size);
        if (mode == CCD_OPEN_STATIC) {
            db->gennum = CCD_UNKNOWN_NUM;
            db->checksum = 0;
            db->restore = CCD_UNKNOWN_NUM;
            ccdd_db_set_date(db->date, CCD_UNKNOWN_TEXT, CCD_DATE_READ_MAX);
            ccdd_db_set_members(db->members, CCD_UNKNOWN_TEXT);
        }
    } else {
        if (mode == CCD_OPEN_FLUSH) {
            r = check_last_consistency(db, &rec);
            if (r != CCD_R_SUCCEED) {
                return fail_closed(db, r);
            }
        }
        db->length = rec.length;
        db->gennum = rec.gennum;
        db->restore = rec.restore;
        db->checksum = rec.checksum;
        ccdd_db_set_date(db->date, rec.date, CCD_DATE_READ_MAX);
        ccdd_db_set_members(db->members, rec.members);
        r = ccd_chk_integrity(db, &rec);
        if (r != CCD_R_SUCCEED) {
            return fail_closed(db, r);
        }
        if (had_record != nullptr) {
            *had_record = 1;
        }
        if (mode == CCD_OPEN_SYNCLIST) {
            r = ccdd_gen_synclist(db);
            if (r != CCD_R_SUCCEED) {
                return fail_closed(db, r);
            }
        }
    }
    ccdd_debug_msg("File opened '%s' current size %d", db->name, static_cast<int>(st.st_size));
    return CCD_R_SUCCEED;
}

int ccdd_open_result(int errnum) {
    // A file that is there but cannot be used (no permission, a read-only file
    // system, a FIFO or a directory in its place) is no missing file.
    return errnum == ENOENT || errnum == ENOTDIR || errnum == ENOMEM ? CCD_R_NOCCDFILE
                                                                     : CCD_R_NOACCESS;
}

int ccdd_open_linebuf(struct ccd_db *db) {
    db->linebuf = static_cast<char *>(ccd_malloc(CCD_LINEBUF_SIZE, "CCDOPEN"));
    if (db->linebuf == nullptr) {
        ccdd_svr_err(CCDD_MSG_NOMEM, "error during bufferline allocation: %s", db->name);
        ccd_fclose(db->stream);
        db->stream = nullptr;
        db->state = CCD_DB_INVALID;
        return CCD_R_FAILED;
    }
    db->linebuf[0] = '\0';
    db->linepos = 0;
    return CCD_R_SUCCEED;
}

void ccdclose(struct ccd_db *db) {
    if (db == nullptr || db->stream == nullptr) {
        return;
    }
    ccd_fclose(db->stream);
    db->stream = nullptr;
    ccd_free(db->linebuf, "CLOSE_BUF");
    db->linebuf = nullptr;
    db->linepos = 0;
    ccdd_db_save_last(db);
    ccdd_db_set_unknown(db);
}

void ccdd_close_file(struct ccd_db *db) {
    ccdclose(db);
}

int ccdflush(struct ccd_db *db) {
    ccdclose(db);
    return ccdopen(db, CCD_OPEN_FLUSH);
}

int ccdreconfig(struct ccd_db *db, const void *request) {
    if (db == nullptr || request == nullptr) {
        return CCD_R_BADARG;
    }
    ccdd_updlock lock;
    int r = ccdd_lock_acquire(&lock);
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    return ccdd_reconfig_held(db, &lock, request);
}

int ccdd_reconfig_held(struct ccd_db *db, ccdd_updlock *lock, const void *request) {
    if (db == nullptr || request == nullptr || lock == nullptr || lock->fd < 0) {
        ccdd_lock_release(lock, lock != nullptr && !lock->found);
        return CCD_R_BADARG;
    }
    int r = take_reconfig(db, request);
    if (r != CCD_R_SUCCEED) {
        ccdd_lock_release(lock, !lock->found);  // nothing touched
        return r;
    }
    ccdclose(db);
    // After a rewrite that did not finish, get back to a whole version first:
    // a half-written file given a record would pass for one.
    if (lock->found && (r = ccdd_recover_held(db->name, lock, nullptr)) != CCD_R_SUCCEED) {
        ccdd_lock_release(lock, 0);
        return r;
    }
    r = ccdopen(db, CCD_OPEN_RW);
    if (r != CCD_R_SUCCEED) {
        ccdd_lock_release(lock, !lock->found);
        return r;
    }
    char beside[CL_PATH_MAX];
    if (!ccdd_new_name(db, beside, sizeof beside)) {
        ccdclose(db);
        ccdd_lock_release(lock, !lock->found);
        return CCD_R_FAILED;
    }
    r = write_beside(db, beside);
    if (r != CCD_R_SUCCEED) {
        ccdclose(db);
        unlink(beside);
        // The file is as it was: a lock made for this goes, one found stays.
        ccdd_lock_release(lock, !lock->found);
        return r;
    }
    ccdd_lock_release(lock, 1);
    db->gennum = db->new_gennum;
    ccdd_db_set_date(db->date, db->new_date, CCD_DATE_MAX);
    return CCD_R_SUCCEED;
}

}  // extern "C"
