// Whole versions of a CCD file: the reader that never takes a half-written
// file for the database, and the recovery that gets back to a whole version
// after a rewrite failed or died.
#include "ccdd_version.h"

#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "ccd_codes.h"
#include "ccdd_consistency.h"
#include "ccdd_db.h"
#include "ccdd_durable.h"
#include "ccdd_format.h"
#include "ccdd_io.h"
#include "ccdd_lock.h"
#include "ccdd_open.h"
#include "ccdd_shadow.h"
#include "ccdd_stream.h"
#include "ccdd_text.h"
#include "cluster_paths.h"

namespace {

// Attempts a reader makes while no live update explains why the file keeps
// changing under it; after these it takes what it read.
constexpr int kQuietAttempts = 50;
// Longest wait for one live update before the reader looks again anyway (the
// update may have ended and the next one taken a lock with the same inode).
constexpr int kLiveWaitMs = 200;

bool same_version(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The open file is as it was when opened.
bool stream_unchanged(const ccd_db *db, const struct stat &opened) {
    struct stat now;
    return db->stream != nullptr && fstat(db->stream->fd, &now) == 0 && same_version(now, opened);
}

// The name still names the file that was opened, as it was.
bool name_unchanged(const char *name, const struct stat &opened) {
    struct stat now;
    return opened.st_ino != 0 && stat(name, &now) == 0 && same_version(now, opened);
}

// Waits while the live update whose lock file is id holds it: until the lock
// goes or turns stale, another lock stands in its place, or kLiveWaitMs.
void wait_for_update(unsigned long long id) {
    int pause = 1;
    for (int waited = 0; waited < kLiveWaitMs; waited += pause) {
        unsigned long long now = 0;
        if (ccdd_lock_state(&now) != CCDD_LOCK_LIVE || now != id)
            return;
        poll(nullptr, 0, pause);
        if (pause < 16)
            pause *= 2;
    }
}

bool pread_all(int fd, char *buf, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Whether the file open on fd (size bytes) ends in a whole record line that
// stands at its own length: what a file an update is still writing never
// does. Read quietly, so that an attempt that meets an update at work can be
// made again without a word.
bool ends_in_record(int fd, off_t size) {
    char buf[CCD_MAX_LINE + 1];
    off_t from = size > static_cast<off_t>(sizeof buf) ? size - static_cast<off_t>(sizeof buf) : 0;
    size_t want = static_cast<size_t>(size - from);
    if (want < 2 || !pread_all(fd, buf, want, from) || buf[want - 1] != '\n')
        return false;
    size_t start = want - 1;
    while (start > 0 && buf[start - 1] != '\n')
        --start;
    if (start == 0 && from > 0)
        return false;  // longer than any line a reader takes
    std::string_view line(buf + start, want - 1 - start);
    if (line.substr(0, CCD_CHK_LEN + 1) != CCD_CHK ":")
        return false;
    char value[CCD_MAX_LINE + 1];
    ccdd_text::copy_bounded(value, sizeof value, line.substr(CCD_CHK_LEN + 1));
    ccd_consistency rec;
    return extract_consistency(value, &rec) == CCD_R_SUCCEED &&
           rec.length == from + static_cast<off_t>(start);
}

// A live update is under way: wait for it to end. false when none is.
bool waited_for_update() {
    unsigned long long id = 0;
    if (ccdd_lock_state(&id) != CCDD_LOCK_LIVE)
        return false;
    wait_for_update(id);
    return true;
}

// 0 when path opens read-only with a record that checks; else the result.
int verify(const char *path) {
    ccd_db db{};
    db.name = path;
    int r = ccdopen(&db, CCD_OPEN_RDONLY);
    ccdclose(&db);
    return r;
}

}  // namespace

extern "C" {

int ccdd_read_version(ccd_db *db, int mode, int (*read)(ccd_db *db, void *arg), void *arg) {
    if (db == nullptr || db->name == nullptr || mode < CCD_OPEN_RW || mode > CCD_OPEN_SYNCLIST)
        return ccdopen(db, mode);
    for (int quiet = 0;;) {
        ccdclose(db);
        // Opened quietly first: a file that an update has just moved aside
        // is no failure to report.
        ccd_stream *stream = ccd_fopen(db->name, ccdd_open_flags(mode));
        if (stream == nullptr) {
            bool missing = errno == ENOENT;
            if (waited_for_update())
                continue;
            if (missing && file_exist(db->name) && quiet++ < kQuietAttempts)
                continue;  // an update put it back meanwhile
            return ccdopen(db, mode);
        }
        // A file that does not yet end in its record is left alone while a
        // live update may still be writing it.
        if (!ends_in_record(stream->fd, stream->file_size) &&
            ccdd_lock_state(nullptr) == CCDD_LOCK_LIVE) {
            ccd_fclose(stream);
            waited_for_update();
            continue;
        }
        struct stat opened {};
        int had_record = 0;
        int r = ccdd_open_stream(db, mode, stream, &opened, &had_record);
        int result = r;
        if (r == CCD_R_SUCCEED && read != nullptr)
            result = read(db, arg);
        if (r == CCD_R_SUCCEED && had_record && stream_unchanged(db, opened))
            return result;
        if (waited_for_update())
            continue;
        bool unchanged = r == CCD_R_SUCCEED ? stream_unchanged(db, opened) : true;
        if (unchanged && name_unchanged(db->name, opened))
            return result;
        if (quiet++ >= kQuietAttempts)
            return result;
        poll(nullptr, 0, 1);
    }
}

int ccdd_recover_held(const char *name, const ccdd_updlock *lock, int *done) {
    int did = 0;
    if (done != nullptr)
        *done = 0;
    if (name == nullptr || lock == nullptr || lock->fd < 0)
        return CCD_R_BADARG;
    ccd_db db{};
    db.name = name;
    // Under the lock no reconfiguration runs: a new version beside the file
    // is what one that died left, never renamed and never to be.
    char beside[CL_PATH_MAX];
    if (ccdd_new_name(&db, beside, sizeof beside))
        unlink(beside);
    int r = verify(name);
    char shadow[CL_PATH_MAX];
    if (r != CCD_R_SUCCEED && ccdd_shadow_name(&db, shadow, sizeof shadow) &&
        verify(shadow) == CCD_R_SUCCEED) {
        // Every rewrite holds the lock from before it moves the file to the
        // shadow until its new version is on disk, and leaves it behind when
        // it does not get that far. Only then is the shadow the last
        // committed version; otherwise it is the one before.
        if (!lock->found) {
            did |= CCDD_RECOVER_SHADOW_OLDER;
        } else if (rename(shadow, name) == 0) {
            ccdd_sync_dir_of(name);
            did |= CCDD_RECOVER_MOVED_BACK;
            r = verify(name);
        }
    }
    if (done != nullptr)
        *done = did;
    return r;
}

int ccdd_recover(const char *name, int *done) {
    if (done != nullptr)
        *done = 0;
    if (name == nullptr)
        return CCD_R_BADARG;
    ccdd_updlock lock;
    int r = ccdd_lock_acquire(&lock);
    if (r != CCD_R_SUCCEED)
        return r;
    int did = 0;
    r = ccdd_recover_held(name, &lock, &did);
    // A stale lock over a file that is still unusable stays, so that static
    // readers keep off it; one made here goes in any case.
    bool remove = r == CCD_R_SUCCEED || !lock.found;
    int released = ccdd_lock_release(&lock, remove);
    int why = errno;
    if (remove && lock.found)
        did |= released == 0 ? CCDD_RECOVER_STALE_REMOVED : CCDD_RECOVER_STALE_KEPT;
    if (done != nullptr)
        *done = did;
    errno = why;
    return r;
}

}  // extern "C"
