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

#include "ccd_codes.h"
#include "ccdd_consistency.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_synclist.h"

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
    db->stream = db->name != nullptr ? ccd_fopen(db->name, open_flags(mode)) : nullptr;
    if (db->stream == nullptr) {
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
    struct stat st;
    if (stat(db->name, &st) != 0) {
        ccdd_file_err(CCDD_MSG_STAT, "error opening file: %s", db->name);
        ccd_fclose(db->stream);
        db->stream = nullptr;
        db->state = CCD_DB_INVALID;
        return CCD_R_FAILED;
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

    ccdclose(db);
    int r = ccdopen(db, CCD_OPEN_RW);
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    r = ccdaddconsistent(db, CCD_RESTORE_FULL);
    if (r != CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error adding consistency record %d", r);
        ccdclose(db);
        return r;
    }
    struct ccd_consistency rec;
    r = ccdconsistency(db, &rec);
    if (r != CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error extracting consistency record %d", r);
        ccdclose(db);
        return r;
    }
    r = ccdcheck(db, &rec);
    if (r != CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error checking consistency record %d", r);
        ccdclose(db);
        return r;
    }
    db->gennum = db->new_gennum;
    ccdd_db_set_date(db->date, db->new_date, CCD_DATE_MAX);
    return CCD_R_SUCCEED;
}

}  // extern "C"
