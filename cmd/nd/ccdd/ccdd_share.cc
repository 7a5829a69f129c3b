// The two-node shared CCD directory: its check and this node's sync file.
#include "ccdd_share.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "ccd_codes.h"
#include "ccdd_db.h"
#include "ccdd_io.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "cluster_paths.h"

extern "C" int ccdd_check_shared_dir(ccd_db *db) {
    const char *dir = db->shared_dir ? db->shared_dir : "";
    if (!directory_exist(dir)) {
        ccdd_err(CCDD_MSG_NOSHARED, "the directory for the 2-node shared CCD does not exist: %s",
                 dir);
        return CCD_R_NOSHAREDDIR;
    }
    bool must_write =
        db->shared_ccd != 0 && ((db->node_count == 2 && db->node_id == 0) || db->up_count == 1);
    if (!must_write)
        return CCD_R_SUCCEED;

    char path[CL_PATH_MAX];
    int n = snprintf(path, sizeof path, CCD_SHARED_SYNC_FMT, dir, static_cast<int>(db->node_id));
    // The directory is shared with the other node: never write through a link
    // planted under the sync file's name, hard or symbolic, nor into a FIFO.
    int fd = n >= 0 && static_cast<size_t>(n) < sizeof path
                 ? ccdd_internal::open_output(path, CCD_FILE_MODE, false)
                 : -1;
    ccd_stream *s = fd >= 0 ? ccdd_internal::stream_on(fd, O_WRONLY, 0) : nullptr;
    if (s == nullptr) {
        ccdd_err(CCDD_MSG_OPEN, "cannot open the shared CCD sync file: %s", path);
        return CCD_R_NOFILE;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(db->node_id));
    long w = static_cast<long>(ccd_fprintf(s, "%s", text));
    if (w != static_cast<long>(strlen(text))) {
        ccdd_err(CCDD_MSG_WRITE, "error writing the shared CCD sync file: %s", path);
        ccd_fclose(s);
        return CCD_R_FILEIO;
    }
    ccd_fclose(s);
    return CCD_R_SUCCEED;
}
