/* Internal to the engine's sources, not an interface: the one open of every
 * file the engine uses, and the descriptor reads and writes that retry when a
 * signal interrupts them. Never installed. */
#ifndef CCDD_IO_H
#define CCDD_IO_H

#ifdef __cplusplus

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

struct ccd_stream;

namespace ccdd_internal {

// open(2) for every file the engine opens: always close-on-exec, never on
// descriptors 0 to 2, and never waiting. A program started with one of 0 to 2
// closed would otherwise hand it to the CCD file, which would then receive
// whatever the program writes to its standard output or error. The open does
// not block (a FIFO planted where a file is expected would hang it), and
// anything but a regular file is refused: EISDIR for a directory, ENXIO for
// the rest, as the system says for a FIFO without reader. With O_DIRECTORY in
// flags a directory is what is wanted instead. *st, when given, receives the
// file's status. The descriptor, or -1 with errno set and nothing open.
int open_file(const char *path, int flags, mode_t mode = 0, struct stat *st = nullptr);

// Opens an output file (a checkpoint, a sync file) for writing, empty, without
// ever writing through a link: a missing file is created exclusively with
// mode; an existing one is taken only if it is a regular file with one link
// (EMLINK otherwise) and, with caller_owns, owned by the caller (EPERM
// otherwise), and is emptied then. A symbolic link at path is refused
// (ELOOP). The descriptor, or -1 with errno set.
int open_output(const char *path, mode_t mode, bool caller_owns);

// Gives fd, a file just created to replace the file old describes, that
// file's owner, group and permission bits. 0, or -1 with errno set (a caller
// that may not give a file to that owner).
int keep_owner(int fd, const struct stat &old);

// buffer_to_file for a file that replaces the one like describes: it gets
// that file's owner, group and permission bits (and is never more open than
// it while it is written); with like NULL it is buffer_to_file itself.
int buffer_to_file_like(const char *path, const char *data, size_t length, int header,
                        const struct stat *like);

// A stream on fd, opened with flags, whose file holds size bytes: what
// ccd_fopen makes after its open. Takes fd over (closed on failure). NULL with
// errno set when the stream cannot be made.
ccd_stream *stream_on(int fd, int flags, off_t size);

// The directory part of path into dir (size bytes): everything before its
// last '/', "/" for a name in the root, "." for a name without '/'. false,
// with dir empty, when it does not fit.
bool dir_of(const char *path, char *dir, size_t size);

// One read(2), repeated while it fails with EINTR.
inline ssize_t read_some(int fd, void *buf, size_t n) {
    ssize_t r;
    do {
        r = read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// One write(2), repeated while it fails with EINTR; may write less than n.
inline ssize_t write_some(int fd, const void *buf, size_t n) {
    ssize_t r;
    do {
        r = write(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace ccdd_internal

#endif /* __cplusplus */

#endif /* CCDD_IO_H */
