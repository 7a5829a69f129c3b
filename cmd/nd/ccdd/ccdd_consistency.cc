// CCD file engine: the consistency record, its checksum and the integrity check.
//
// The record is the last line of a CCD file:
//     CCD_CHK:<date>:<gennum>:<length>:<restore>:<members>:<checksum>:\n
// <length> is the record line's own offset; <checksum> covers the bytes before
// it. A file is whole when a line beginning with "CCD_CHK" stands at <length>,
// nothing follows that line, and the checksum of the text matches.

#include "ccdd_consistency.h"
#include "cl_number.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_limits.h"
#include "ccdd_open.h"
#include "ccdd_query.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_text.h"

namespace {

using ccdd_text::copy_bounded;
using ccdd_text::is_ws;
using ccdd_text::next_field;

// Longest formatted piece of a record: the member list and its ':'.
constexpr size_t kPieceSize = CCD_MEMBERS_MAX + 32;
// Bytes summed per read while computing a checksum (a multiple of 4).
constexpr size_t kChecksumChunk = 16384;

// A decimal field the way the system's conversions read it: leading white
// space, a sign, the digits up to the first other character; no digits is 0.
// false when the number does not fit between lo and hi.
bool decimal_field(std::string_view f, long long lo, long long hi, long long &out) {
    return cl::decimal(f, lo, hi, out, cl::Decimal::kLeading);
}

// Writes one formatted piece of the record; false (after message 4204) when
// the write fails or is short.
bool write_piece(ccd_stream *stream, const char *piece, const char *what) {
    size_t n = strlen(piece);
    long w = static_cast<long>(ccd_fwrite(piece, 1, n, stream));
    if (w < 0 || static_cast<size_t>(w) != n) {
        if (what != nullptr) {
            ccdd_file_err(CCDD_MSG_WRITE, "%s: %s", what, piece);
        } else {
            ccdd_file_err(CCDD_MSG_WRITE, "error writing consistency checksum");
        }
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int extract_consistency(const char *value, struct ccd_consistency *rec) {
    if (value == nullptr || rec == nullptr) {
        return CCD_R_SYNTAX;
    }
    std::string_view text(value);
    size_t pos = 0;
    std::string_view date, gennum, length, restore, members, checksum;
    long long g = 0, l = 0, r = 0, c = 0;

    if (!next_field(text, pos, date)) {
        return CCD_R_SYNTAX;
    }
    if (date.size() > CCD_DATE_READ_MAX) {
        return CCD_R_DATEINTEG;
    }
    if (!next_field(text, pos, gennum) || !decimal_field(gennum, INT32_MIN, INT32_MAX, g)) {
        return CCD_R_SYNTAX;
    }
    if (!next_field(text, pos, length) || !decimal_field(length, INT32_MIN, INT32_MAX, l)) {
        return CCD_R_SYNTAX;
    }
    if (!next_field(text, pos, restore) || !decimal_field(restore, INT32_MIN, INT32_MAX, r)) {
        return CCD_R_SYNTAX;
    }
    if (!next_field(text, pos, members)) {
        return CCD_R_SYNTAX;
    }
    if (members.size() > CCD_MEMBERS_MAX) {
        return CCD_R_MEMBINTEG;
    }
    if (!next_field(text, pos, checksum) || !decimal_field(checksum, INT64_MIN, INT64_MAX, c)) {
        return CCD_R_SYNTAX;
    }
    rec->gennum = static_cast<int32_t>(g);
    rec->length = static_cast<int>(l);
    rec->restore = static_cast<int>(r);
    rec->checksum = c;
    copy_bounded(rec->date, sizeof rec->date, date);
    copy_bounded(rec->members, sizeof rec->members, members);
    return CCD_R_SUCCEED;
}

int ccdconsistency(struct ccd_db *db, struct ccd_consistency *rec) {
    char *value = nullptr;
    int r = do_match(db, CCD_CHK, &value);
    if (r != CCD_R_SUCCEED) {
        return r;
    }
    r = extract_consistency(value, rec);
    ccd_free(value, "CONSISTENCY");
    return r;
}

int ccdd_stream_checksum(struct ccd_stream *stream, long long length, int64_t *sum) {
    if (stream == nullptr || length < 0) {
        ccdd_file_err(CCDD_MSG_READ, "error computing checksum length = %lld i = %d", length, 0);
        return -1;
    }
    static_assert(kChecksumChunk % 4 == 0, "whole groups of four per read");
    unsigned char buf[kChecksumChunk];
    int64_t s = 0;
    long long words = length / 4;
    long long i = 0;
    int rc = 1;
    ccd_rewind(stream);
    // Bytes missing because the file ended early count as 0: once the stream is
    // at its end the remaining groups add nothing.
    while (i < words && !ccd_feof(stream)) {
        long long want = (words - i) * 4;
        if (want > static_cast<long long>(kChecksumChunk)) {
            want = kChecksumChunk;
        }
        long got = static_cast<long>(ccd_fread(buf, 1, static_cast<size_t>(want), stream));
        if (got <= 0) {
            ccdd_file_err(CCDD_MSG_READ, "error computing checksum length = %lld i = %lld", length,
                          i);
            rc = -1;
            break;
        }
        s = ccdd_checksum_bytes(s, buf, static_cast<size_t>(got));
        i += (got + 3) / 4;
    }
    if (rc == 1 && length % 4 != 0) {
        // Of the tail every byte but the first counts.
        unsigned char tail[4] = {0, 0, 0, 0};
        long got = static_cast<long>(ccd_fread(tail, 1, static_cast<size_t>(length % 4), stream));
        if (got > 1) {
            s = ccdd_checksum_bytes(s, tail + 1, static_cast<size_t>(got - 1));
        }
    }
    if (rc == 1) {
        *sum = s;
    }
    return rc;
}

int ccdchecksum(struct ccd_db *db, int64_t *sum) {
    if (db->stream == nullptr) {
        ccdd_file_err(CCDD_MSG_READ, "error computing checksum: file descriptor is nil");
        return -1;
    }
    return ccdd_stream_checksum(db->stream, db->length, sum);
}

void ccdmembers(struct ccd_db *db, char *text, size_t size) {
    if (size == 0) {
        return;
    }
    text[0] = '\0';
    size_t used = 0;
    const int words = static_cast<int>(sizeof db->member_set / sizeof db->member_set[0]);
    for (int n = 0; n < db->node_count && n / 32 < words; n++) {
        if ((db->member_set[n / 32] >> (n % 32) & 1u) == 0) {
            continue;
        }
        char num[16];
        int len = snprintf(num, sizeof num, "%s%d", used > 0 ? "," : "", n);
        if (len < 0 || used + static_cast<size_t>(len) >= size) {
            break;
        }
        memcpy(text + used, num, static_cast<size_t>(len) + 1);
        used += static_cast<size_t>(len);
    }
}

int ccdflagrestore(struct ccd_db *db, int restore_mode) {
    unsigned up = db->up_count;
    unsigned total = static_cast<unsigned>(db->node_count);
    if (up == total) {
        return CCD_RESTORE_FULL;
    }
    if (restore_mode == CCD_RESTORE_FULL &&
        (db->saved_restore == CCD_RESTORE_FULL || db->saved_restore == CCD_RESTORE_PARTIAL)) {
        return db->saved_restore;
    }
    if (up < total) {
        return CCD_RESTORE_PARTIAL;
    }
    return CCD_RESTORE_FULL;
}

int ccdd_date_fits_record(const char *date) {
    // A reader skips white space before a field: a date that begins with it
    // would read back as another date.
    return strpbrk(date, CCD_SEP_STR "\n") == nullptr && !is_ws(date[0]) ? 1 : 0;
}

char *ccddate(void) {
    static char text[32];
    time_t now = time(nullptr);
    if (ctime_r(&now, text) == nullptr || strlen(text) < 24) {
        snprintf(text, sizeof text, "%s", CCD_UNKNOWN_TEXT);
        return text;
    }
    text[13] = 'h';
    text[16] = 'm';
    text[24] = '\0';
    return text;
}

int ccd_add_consistent(struct ccd_db *db, int restore_mode) {
    // A last line without its newline would take the record into it, where
    // no reader finds it: end the text with one first.
    if (db->length > 0) {
        char last = '\n';
        if (ccd_fseek(db->stream, db->length - 1, SEEK_SET) < 0 ||
            ccd_fread(&last, 1, 1, db->stream) != 1) {
            ccdd_file_err(CCDD_MSG_SEEK, "error fseek %d", db->length - 1);
            return CCD_R_CONSISTENCY;
        }
        if (last != '\n') {
            if (ccd_fseek(db->stream, db->length, SEEK_SET) < 0 ||
                ccd_fwrite("\n", 1, 1, db->stream) != 1) {
                ccdd_file_err(CCDD_MSG_WRITE, "error writing the newline before the record");
                return CCD_R_CONSISTENCY;
            }
            db->length++;
        }
    }
    struct ccd_consistency rec;
    memset(&rec, 0, sizeof rec);
    rec.length = db->length;
    rec.gennum = db->gennum = db->new_gennum;
    ccdd_db_set_date(db->date, db->new_date, CCD_DATE_MAX);
    copy_bounded(rec.date, sizeof rec.date, db->date);
    ccdmembers(db, rec.members, sizeof rec.members);
    ccdd_db_set_members(db->members, rec.members);
    if (ccdchecksum(db, &rec.checksum) == -1) {
        ccdd_file_err(CCDD_MSG_CONSIST, "error generating consistency checksum");
        return CCD_R_CONSISTENCY;
    }
    db->checksum = rec.checksum;
    rec.restore = db->restore = ccdflagrestore(db, restore_mode);

    if (ccd_fseek(db->stream, rec.length, SEEK_SET) < 0) {
        ccdd_file_err(CCDD_MSG_SEEK, "error fseek %d", rec.length);
        return CCD_R_CONSISTENCY;
    }
    char piece[kPieceSize];
    snprintf(piece, sizeof piece, "%s:", CCD_CHK);
    if (!write_piece(db->stream, piece, "error writing consistency keyword")) {
        return CCD_R_CONSISTENCY;
    }
    snprintf(piece, sizeof piece, "%s:", rec.date);
    if (!write_piece(db->stream, piece, "error writing consistency date")) {
        return CCD_R_CONSISTENCY;
    }
    snprintf(piece, sizeof piece, "%ld:", static_cast<long>(rec.gennum));
    if (!write_piece(db->stream, piece, "error writing consistency gennum")) {
        return CCD_R_CONSISTENCY;
    }
    snprintf(piece, sizeof piece, "%d:", rec.length);
    if (!write_piece(db->stream, piece, "error writing consistency length")) {
        return CCD_R_CONSISTENCY;
    }
    snprintf(piece, sizeof piece, "%d:", rec.restore);
    if (!write_piece(db->stream, piece, "error writing consistency restore flag")) {
        return CCD_R_CONSISTENCY;
    }
    snprintf(piece, sizeof piece, "%s:", rec.members);
    if (!write_piece(db->stream, piece, "error writing node members")) {
        return CCD_R_CONSISTENCY;
    }
    snprintf(piece, sizeof piece, "%lld:\n", static_cast<long long>(rec.checksum));
    if (!write_piece(db->stream, piece, nullptr)) {
        return CCD_R_CONSISTENCY;
    }
    ccdd_debug_msg(
        "Add consistency record size = %d gennum = %ld checksum = %lld, date = %s "
        "restore = %d",
        rec.length, static_cast<long>(rec.gennum), static_cast<long long>(rec.checksum), rec.date,
        rec.restore);
    return CCD_R_SUCCEED;
}

int ccd_rm_consistent(struct ccd_db *db) {
    int length = db->length;
    if (db->stream == nullptr) {
        if (length < 0 || truncate(db->name, length) != 0) {
            return CCD_R_FAILED;
        }
        return ccdopen(db, CCD_OPEN_RW);
    }
    // The file is cut while it stays open: the database is then what a close
    // and a reopen in mode 0 would make of it (last values saved, current
    // ones unknown, length the new size), without the reopen that could fail
    // and leave a file without any record.
    if (length < 0 || truncate(db->name, length) != 0) {
        ccdclose(db);
        return CCD_R_FAILED;
    }
    ccdd_db_save_last(db);
    ccdd_db_set_unknown(db);
    db->length = length;
    db->linepos = 0;
    if (ccd_rewind(db->stream) != 0) {
        ccdclose(db);
        return CCD_R_FAILED;
    }
    return CCD_R_SUCCEED;
}

int ccdaddconsistent(struct ccd_db *db, int restore_mode) {
    char *value = nullptr;
    int r = ccdmatch(db, CCD_CHK, &value);
    if (r == CCD_R_SUCCEED) {
        ccd_free(value, "CONSISTENT");
        // Only a record standing at the database's length as the last line is
        // cut off. Any other record row (one that does not parse, so the
        // length is the file's size) would stay in front of the new record
        // and hide it from every reader.
        if (verify_ccd_length(db, db->length) != CCD_R_SUCCEED) {
            ccdd_file_err(CCDD_MSG_CONSIST, "check consistency length: %d", db->length);
            return CCD_R_CONSISTENCY;
        }
        r = ccd_rm_consistent(db);
        if (r != CCD_R_SUCCEED) {
            return r;
        }
    } else if (r != CCD_R_EOF) {
        // Without knowing whether an old record is there, writing a new one
        // could leave the old one behind or overwrite it only in part.
        return r;
    }
    return ccd_add_consistent(db, restore_mode);
}

int verify_ccd_length(struct ccd_db *db, int length) {
    if (db->stream == nullptr || length < 0 || ccd_fseek(db->stream, length, SEEK_SET) < 0) {
        ccdd_file_err(CCDD_MSG_SEEK, "error fseek %d", length);
        return CCD_R_CONSISTENCY;
    }
    if (ccd_fgets(db->linebuf, CCD_READ_LIMIT, db->stream) == nullptr) {
        return CCD_R_EOF;
    }
    if (strncmp(db->linebuf, CCD_CHK, CCD_CHK_LEN) != 0) {
        return CCD_R_CONSISTENCY;
    }
    // The record is the last line: text after it is covered by no checksum.
    if (ccd_fgets(db->linebuf, CCD_READ_LIMIT, db->stream) != nullptr) {
        return CCD_R_CONSISTENCY;
    }
    return CCD_R_SUCCEED;
}

int ccd_chk_integrity(struct ccd_db *db, const struct ccd_consistency *rec) {
    if (verify_ccd_length(db, rec->length) != CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency length: %d", rec->length);
        return CCD_R_CONSISTENCY;
    }
    if (up_last_config()) {
        if (rec->gennum != db->gennum) {
            ccdd_file_err(CCDD_MSG_CONSIST, "check consistency gennum: %d", rec->gennum);
            return CCD_R_GENNUMINTEG;
        }
        if (rec->length != db->length) {
            ccdd_file_err(CCDD_MSG_CONSIST, "check consistency length: %d", rec->length);
            return CCD_R_LENINTEG;
        }
        if (strcmp(rec->date, db->date) != 0) {
            ccdd_file_err(CCDD_MSG_CONSIST, "check consistency date: %s", rec->date);
            return CCD_R_DATEINTEG;
        }
    }
    int64_t sum = 0;
    if (ccdchecksum(db, &sum) == -1) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check record compute checksum");
        return CCD_R_CHKSUMINTEG;
    }
    if (sum != rec->checksum) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency current = %lld checksum = %lld",
                      static_cast<long long>(sum), static_cast<long long>(rec->checksum));
        return CCD_R_CHKSUMINTEG;
    }
    return CCD_R_SUCCEED;
}

int ccdcheck(struct ccd_db *db, const struct ccd_consistency *rec) {
    struct ccd_consistency copy = *rec;
    return ccd_chk_integrity(db, &copy);
}

int check_last_consistency(struct ccd_db *db, const struct ccd_consistency *rec) {
    if (rec->checksum != db->last_checksum) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency checksum %lld",
                      static_cast<long long>(rec->checksum));
        return CCD_R_CHKSUMINTEG;
    }
    if (rec->length != db->last_length) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency length: %d", rec->length);
        return CCD_R_LENINTEG;
    }
    if (rec->restore != db->last_restore) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency restore: %d", rec->restore);
        return CCD_R_RESTORECONS;
    }
    if (rec->gennum != db->last_gennum) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency gennum: %d", rec->gennum);
        return CCD_R_GENNUMINTEG;
    }
    if (strcmp(rec->date, db->last_date) != 0) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency date: %s", rec->date);
        return CCD_R_DATEINTEG;
    }
    if (strcmp(rec->members, db->last_members) != 0) {
        ccdd_file_err(CCDD_MSG_CONSIST, "check consistency nodes: %s", rec->members);
        return CCD_R_MEMBINTEG;
    }
    return CCD_R_SUCCEED;
}

int ccdcompare_consistency(const struct ccd_consistency *a, const struct ccd_consistency *b) {
    if (strcmp(a->date, b->date) != 0) {
        return CCD_R_DATEINTEG;
    }
    if (a->length != b->length) {
        return CCD_R_LENINTEG;
    }
    if (a->gennum != b->gennum) {
        return CCD_R_GENNUMINTEG;
    }
    if (strcmp(a->members, b->members) != 0) {
        return CCD_R_MEMBINTEG;
    }
    if (a->checksum != b->checksum) {
        return CCD_R_CHKSUMINTEG;
    }
    if (a->restore != b->restore) {
        return CCD_R_RESTORECONS;
    }
    return CCD_R_SUCCEED;
}

}  // extern "C"
