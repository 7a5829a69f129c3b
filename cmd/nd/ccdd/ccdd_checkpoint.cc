// CCD file engine: checkpoint copies of the CCD file's text.

#include "ccdd_shadow.h"

#include <fcntl.h>
#include <string.h>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_format.h"
#include "ccdd_io.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"

extern "C" {

int ccdcheckpoint(struct ccd_db *db, const char *path) {
    if (db == nullptr || db->stream == nullptr || db->linebuf == nullptr) {
        return CCD_R_INVALID;
    }
    // The path is the caller's choice, perhaps in a directory others write:
    // never written through a link planted there, nor into a FIFO.
    int fd = path != nullptr ? ccdd_internal::open_output(path, CCD_FILE_MODE, true) : -1;
    ccd_stream *out = fd >= 0 ? ccdd_internal::stream_on(fd, O_WRONLY, 0) : nullptr;
    if (out == nullptr) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening checkpoint file: %s", path ? path : "");
        return CCD_R_NOACCESS;
    }
    int result = CCD_R_SUCCEED;
    ccd_rewind(db->stream);
    // A line longer than the read limit arrives in pieces; only a piece that
    // starts a line can be the record.
    bool line_start = true;
    for (;;) {
        long before = static_cast<long>(ccd_ftell(db->stream));
        if (ccd_fgets(db->linebuf, CCD_MAX_LINE, db->stream) == nullptr) {
            break;
        }
        // The stream's position tells the piece's true length, NUL bytes
        // included, which the text alone does not.
        long n = static_cast<long>(ccd_ftell(db->stream)) - before;
        if (n <= 0 || n > CCD_MAX_LINE + 1) {
            n = static_cast<long>(strlen(db->linebuf));
        }
        if (line_start && strncmp(db->linebuf, CCD_CHK, CCD_CHK_LEN) == 0) {
            break;
        }
        line_start = db->linebuf[n - 1] == '\n';
        long w = static_cast<long>(ccd_fwrite(db->linebuf, 1, static_cast<size_t>(n), out));
        if (w != n) {
            ccdd_file_err(CCDD_MSG_WRITE, "error writing checkpoint file: %s", path);
            result = CCD_R_NOACCESS;
            break;
        }
    }
    if (ccd_fclose(out) != 0 && result == CCD_R_SUCCEED) {
        ccdd_file_err(CCDD_MSG_WRITE, "error writing checkpoint file: %s", path);
        result = CCD_R_NOACCESS;
    }
    return result;
}

}  // extern "C"
