// Whole-file helpers of the CCD code: file to memory, memory to file, and
// the existence tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ccdd_io.h"
#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "cluster_paths.h"

namespace {

using ccdd_internal::keep_owner;
using ccdd_internal::open_file;
using ccdd_internal::read_some;
using ccdd_internal::write_some;

#ifdef CLUSTER_TEST_SEAMS
void (*filetobuf_hook)(const char *path) = nullptr;
#endif

}  // namespace

#ifdef CLUSTER_TEST_SEAMS
// Sets the function that fd_to_buffer calls between sizing the file and reading it, so a test can
// change the file in that window; NULL turns it off.
extern "C" void ccd_filetobuf_hook(void (*hook)(const char *path)) {
    filetobuf_hook = hook;
}
#endif

// Both outputs are cleared before the open, so a file that cannot be opened leaves NULL and 0
// behind. The descriptor is closed here, since fd_to_buffer leaves it open.
extern "C" int file_to_buffer(const char *path, char **buffer, size_t *size, int header) {
    *buffer = nullptr;
    *size = 0;
    int fd = open_file(path, O_RDONLY);
    if (fd < 0) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", path);
        return 1;
    }
    int result = fd_to_buffer(fd, path, buffer, size, header);
    close(fd);
    return result;
}

// Reads from the descriptor's current offset and hands the buffer to the caller. A failed read
// returns 1 with *buffer still set and *size counting what had arrived, so the caller owns the
// memory in that case too.
extern "C" int fd_to_buffer(int fd, const char *path, char **buffer, size_t *size, int header) {
    *buffer = nullptr;
    *size = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ccdd_file_err(CCDD_MSG_STAT, "error stat: %s", path);
        return 1;
    }
    // With header set, room for a request header is left in front of the text and not filled in
    // here: a 100-byte file gives *size 125, its text starting at offset 25.
    size_t skip = header ? CCD_REQ_HEADER_SIZE : 0;
    size_t data = static_cast<size_t>(st.st_size);
    *size = data + skip;
    ccdd_debug_msg("File opened '%s' current size %lld", path, static_cast<long long>(st.st_size));
    // The extra piece is spare room behind the text and is not counted in *size.
    char *mem = static_cast<char *>(ccd_malloc(*size + CCD_FILE_PIECE, "FILETOBUF"));
    if (mem == nullptr) {
        ccdd_svr_err(CCDD_MSG_NOMEM, "memory allocation error - filetobuf");
        *size = 0;
        return 1;
    }
    *buffer = mem;
#ifdef CLUSTER_TEST_SEAMS
    if (filetobuf_hook != nullptr)
        filetobuf_hook(path);
#endif
    size_t done = 0;
    int result = 0;
    // The size taken by fstat is the upper bound: bytes appended to the file since then are not
    // read, so the buffer cannot overflow.
    while (done < data) {
        ssize_t n = read_some(fd, mem + skip + done, std::min<size_t>(CCD_FILE_PIECE, data - done));
        if (n < 0) {
            result = 1;
            break;
        }
        if (n == 0)
            break;  // the file shrank since it was examined: keep what it had
        done += static_cast<size_t>(n);
    }
    *size = skip + done;
    return result;
}

namespace {

// Writes all of data[0..length) to fd, at most piece bytes per write. 0, or
// -1 when a write fails.
int write_all(int fd, const char *data, size_t length, size_t piece) {
    // A write may take fewer bytes than asked, so the position moves by what was really written. A
    // length of 0 writes nothing and succeeds.
    while (length > 0) {
        ssize_t n = write_some(fd, data, std::min(piece, length));
        // Zero counts as failure as well, because a write that makes no progress would loop
        // forever.
        if (n <= 0)
            return -1;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// length includes the header when header is set, and the header itself is not written: a length of
// 125 puts 100 bytes in the file.
int ccdd_internal::buffer_to_file_like(const char *path, const char *data, size_t length,
                                       int header, const struct stat *like) {
    size_t skip = header ? CCD_REQ_HEADER_SIZE : 0;
    // A length below the header size would wrap around in the unsigned length - skip further down.
    if (length < skip || (data == nullptr && length > 0))
        return 1;
    // The file may exist (a query result file left from an earlier run):
    // it is rewritten in place, never through a link planted in its stead.
    // One that replaces another is no more open than that one, at any time.
    mode_t mode = like != nullptr ? (like->st_mode & 0600) : CCD_RESULT_MODE;
    int fd = open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW, mode);
    // Owner and mode are settled before the first byte is written; until then the creation mode
    // gives group and others no access.
    if (fd >= 0 && like != nullptr && keep_owner(fd, *like) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        // A failed keep_owner joins the failed open below, with its errno kept for the shared
        // message.
        fd = -1;
    }
    if (fd < 0) {
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", path);
        return 1;
    }
    if (write_all(fd, data + skip, length - skip, CCD_FILE_PIECE) != 0) {
        close(fd);
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ccdd_file_err(CCDD_MSG_STAT, "error stat: %s", path);
        close(fd);
        return 1;
    }
    // Some file systems report a delayed write error only at close, so its result counts.
    if (close(fd) != 0)
        return 1;
    ccdd_debug_msg("File restore '%s' current size %lld", path, static_cast<long long>(st.st_size));
    return 0;
}

// With no file to take after, a new file gets CCD_RESULT_MODE and an existing one keeps its owner
// and mode.
extern "C" int buffer_to_file(const char *path, const char *data, size_t length, int header) {
    return ccdd_internal::buffer_to_file_like(path, data, length, header, nullptr);
}

// Returns 2, without a message, when the name is already taken, so the caller can tell that from a
// real failure, which is 1.
extern "C" int buffer_to_new_file(const char *path, const char *data, size_t length) {
    if (path == nullptr || (data == nullptr && length > 0))
        return 1;
    // O_EXCL makes the existence test and the creation one step, so the unlinks below can only
    // follow a file this call created.
    int fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, CCD_NEWFILE_MODE);
    if (fd < 0) {
        if (errno == EEXIST)
            return 2;
        ccdd_file_err(CCDD_MSG_OPEN, "error opening file: %s", path);
        return 1;
    }
    // The file is ours from its creation: a partial one is of no use to
    // anybody and goes again. Large results go in large writes.
    if (write_all(fd, data, length, SIZE_MAX) != 0) {
        // Reported before close and unlink, either of which could change the errno the message
        // carries.
        ccdd_file_err(CCDD_MSG_WRITE, "error writing file: %s", path);
        close(fd);
        unlink(path);
        return 1;
    }
    if (close(fd) != 0) {
        ccdd_file_err(CCDD_MSG_WRITE, "error writing file: %s", path);
        unlink(path);
        return 1;
    }
    ccdd_debug_msg("File written '%s' size %zu", path, length);
    return 0;
}

// stat follows links, so a dangling link counts as absent, as does a path that cannot be reached;
// an object of any type counts as present.
extern "C" int file_exist(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}

// Tests the directory part of path, not path itself: for "/a/b/c" it looks up "/a/b".
extern "C" int directory_exist(const char *path) {
    if (path == nullptr)
        return 0;
    // The bounded length guarantees that the copy, terminator included, fits.
    size_t n = strnlen(path, CL_PATH_MAX);
    if (n >= CL_PATH_MAX)
        return 0;
    char copy[CL_PATH_MAX];
    memcpy(copy, path, n + 1);
    // Runs from the last character down to index 1, so "/x" and "x" both find no directory part
    // and give 0.
    for (size_t i = n; i-- > 1;) {
        if (copy[i] == '/') {
            copy[i] = '\0';
            struct stat st;
            return stat(copy, &st) == 0 ? 1 : 0;
        }
    }
    return 0;
}

// Copies what precedes the first ':' of row. Returns 0, 1 when row is NULL or has no ':', or 2
// when the key does not fit.
extern "C" int extract_key(const char *row, char *key, size_t key_size) {
    if (key != nullptr && key_size > 0)
        key[0] = '\0';
    const char *colon = row != nullptr ? strchr(row, ':') : nullptr;
    if (colon == nullptr)
        return 1;
    size_t n = static_cast<size_t>(colon - row);
    if (key == nullptr || key_size == 0)
        return 2;
    // The terminator needs a byte too: "CCD_CHK:" takes a key_size of 8, and a key_size of 4
    // yields "CCD" and 2.
    if (n >= key_size) {
        memcpy(key, row, key_size - 1);
        key[key_size - 1] = '\0';
        return 2;
    }
    memcpy(key, row, n);
    key[n] = '\0';
    return 0;
}
