// Buffered streams and whole-file helpers of the CCD engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ccdd_stream.h"
#include "ccdd_support.h"
#include "ccdd_test_util.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::StderrCapture;
using testsupport::SyslogCapture;
using testsupport::TempRoot;
using testsupport::write_file;

namespace {

// Every line ccd_fgets gives for data with limit, joined by '|'; "null" when
// the first call already gives nothing.
std::string lines_of(const std::string &path, int limit, int flags = O_RDONLY) {
    ccd_stream *s = ccd_fopen(path.c_str(), flags);
    if (s == nullptr)
        return "<open failed>";
    std::vector<char> text(static_cast<size_t>(limit) + 2 + 16, '#');
    std::string out;
    int n = 0;
    while (ccd_fgets(text.data(), limit, s) != nullptr) {
        out += (n++ ? "|" : "") + std::string(text.data());
        // Nothing beyond limit + 1 characters and the terminator.
        for (size_t i = static_cast<size_t>(limit) + 2; i < text.size(); ++i)
            if (text[i] != '#')
                return "<overrun>";
    }
    if (ccd_feof(s) != 1 && s->state != CCD_STREAM_EOF)
        out += "<not at end>";
    ccd_fclose(s);
    return n ? out : "null";
}

mode_t current_umask() {
    mode_t m = umask(022);
    umask(m);
    return m;
}

}  // namespace

TEST(Fgets, LinesLimitsAndEnds) {
    TempRoot root;
    struct Case {
        std::string data;
        int limit;
        std::string want;
    } cases[] = {
        {"abcd\n", 3, "abc|d\n"},
        {"abc\n", 3, "abc\n"},
        {"abc\nde", 10, "abc\n|de"},
        {"", 10, "null"},
        {"\n\n", 10, "\n|\n"},
        {"abcdefgh", 3, "abc|def|gh"},
        // A line longer than the buffer comes whole when the limit allows.
        {std::string(3000, 'x') + "\n" + "y\n", 4000, std::string(3000, 'x') + "\n|y\n"},
        // A line over the limit comes in limit-sized pieces, never more.
        {std::string(2100, 'x') + "\n", 1034,
         std::string(1034, 'x') + "|" + std::string(1034, 'x') + "|" + std::string(32, 'x') + "\n"},
        // Exactly limit characters and the newline straddling the buffer edge.
        {std::string(1000, 'a') + "\n" + std::string(1047, 'b') + "\n", 1047,
         std::string(1000, 'a') + "\n|" + std::string(1047, 'b') + "\n"},
    };
    for (const Case &c : cases) {
        std::string path = root.path() + "/f";
        ASSERT_TRUE(write_file(path, c.data));
        EXPECT_EQ(lines_of(path, c.limit), c.want) << c.data.substr(0, 20) << " limit " << c.limit;
    }
}

TEST(Fgets, PositionGrowsByWholeLineAcrossBufferEdge) {
    TempRoot root;
    std::string path = root.path() + "/f";
    std::string first(2040, 'a');
    std::string second(20, 'b');
    ASSERT_TRUE(write_file(path, first + "\n" + second + "\n"));
    ccd_stream *s = ccd_fopen(path.c_str(), O_RDONLY);
    ASSERT_NE(s, nullptr);
    std::vector<char> text(4100);
    ASSERT_NE(ccd_fgets(text.data(), 4096, s), nullptr);
    EXPECT_EQ(ccd_ftell(s), 2041);
    ASSERT_NE(ccd_fgets(text.data(), 4096, s), nullptr);
    EXPECT_EQ(std::string(text.data()), second + "\n");
    EXPECT_EQ(ccd_ftell(s), 2062);
    EXPECT_EQ(ccd_feof(s), 1);
    EXPECT_EQ(ccd_fgets(text.data(), 4096, s), nullptr);
    EXPECT_EQ(ccd_fclose(s), 0);
}

TEST(Fgets, ScanAgreesWithPlainReadAndCounts) {
    // Lines of every length up to 100 with ':' and NUL bytes at shifting
    // places, so that newlines, NULs and colons fall at every offset of the
    // sixteen- and thirty-two-byte blocks and lines straddle each refill; a
    // line ending the file without newline too. Each limit cuts lines
    // differently. Both readers must hand out the same bytes and positions,
    // and the scan's counts must be those of the bytes it handed out.
    TempRoot root;
    std::string path = root.path() + "/f";
    std::string data;
    for (int round = 0; round < 3; round++) {
        for (size_t len = 0; len <= 100; len++) {
            std::string line(len, 'x');
            for (size_t i = (len + round) % 7; i < len; i += 5 + round)
                line[i] = ':';
            if (len > 0 && (len + round) % 9 == 0)
                line[(len * 7) % len] = '\0';
            data += line + "\n";
        }
    }
    data += "tail:without:newline";
    ASSERT_TRUE(write_file(path, data));
    for (int limit : {3, 15, 16, 17, 31, 32, 33, 64, 1034}) {
        ccd_stream *plain = ccd_fopen(path.c_str(), O_RDONLY);
        ccd_stream *scan = ccd_fopen(path.c_str(), O_RDONLY);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(scan, nullptr);
        std::vector<char> a(static_cast<size_t>(limit) + 2), b(static_cast<size_t>(limit) + 2);
        int lines = 0;
        for (;;) {
            off_t before = ccd_ftell(plain);
            char *ra = ccd_fgets(a.data(), limit, plain);
            ccd_line_scan sc;
            char *rb = ccd_fgets_scan(b.data(), limit, scan, &sc);
            ASSERT_EQ(ra == nullptr, rb == nullptr) << limit << " line " << lines;
            if (ra == nullptr)
                break;
            size_t n = static_cast<size_t>(ccd_ftell(plain) - before);
            ASSERT_EQ(sc.length, n) << limit << " line " << lines;
            ASSERT_EQ(ccd_ftell(scan), ccd_ftell(plain));
            std::string got(b.data(), n);
            ASSERT_EQ(got, std::string(a.data(), n)) << limit << " line " << lines;
            EXPECT_EQ(b[n], '\0');
            int colons = 0, nul = 0;
            for (char c : got) {
                colons += c == ':';
                nul |= c == '\0';
            }
            EXPECT_EQ(sc.colons, colons) << limit << " line " << lines;
            EXPECT_EQ(sc.nul, nul) << limit << " line " << lines;
            lines++;
        }
        EXPECT_GT(lines, 300);
        EXPECT_EQ(ccd_feof(scan), 1);
        ccd_fclose(plain);
        ccd_fclose(scan);
    }
}

// A file cut short under an open stream: the reader ends at the real end
// with the partial line, never waiting on the size it had at open.
TEST(Fgets, FileCutShortUnderTheStream) {
    TempRoot root;
    std::string path = root.path() + "/f";
    ASSERT_TRUE(write_file(path, "abc\n" + std::string(3000, 'x') + "\n"));
    ccd_stream *s = ccd_fopen(path.c_str(), O_RDONLY);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(truncate(path.c_str(), 2048), 0);
    std::vector<char> text(4100);
    ASSERT_NE(ccd_fgets(text.data(), 4096, s), nullptr);
    EXPECT_STREQ(text.data(), "abc\n");
    ASSERT_NE(ccd_fgets(text.data(), 4096, s), nullptr);
    EXPECT_EQ(std::string(text.data()), std::string(2044, 'x'));
    EXPECT_EQ(ccd_fgets(text.data(), 4096, s), nullptr);
    EXPECT_EQ(ccd_ftell(s), 2048);
    EXPECT_EQ(ccd_feof(s), 0);  // the size is the one seen at open
    EXPECT_EQ(ccd_rewind(s), 0);
    EXPECT_EQ(s->file_size, 2048);
    ccd_fclose(s);
}

TEST(Fread, BlocksShortEndAndSmallReads) {
    TempRoot root;
    std::string path = root.path() + "/f";
    std::string data;
    for (int i = 0; i < 5000; ++i)
        data += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_file(path, data));
    ccd_stream *s = ccd_fopen(path.c_str(), O_RDONLY);
    ASSERT_NE(s, nullptr);
    // Four-byte reads, as the checksum makes them, then a block, then the end.
    std::string got;
    char four[4];
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(ccd_fread(four, 4, 1, s), 4u) << i;
        got.append(four, 4);
        ASSERT_GE(s->end - s->cursor, s->state == CCD_STREAM_EOF ? 0 : 1) << i;
    }
    std::vector<char> block(2598);
    ASSERT_EQ(ccd_fread(block.data(), 1, block.size(), s), block.size());
    got.append(block.data(), block.size());
    EXPECT_EQ(ccd_ftell(s), 4998);
    char tail[4] = {0, 0, 0, 0};
    EXPECT_EQ(ccd_fread(tail, 1, 4, s), 2u);
    got.append(tail, 2);
    EXPECT_EQ(ccd_fread(tail, 1, 4, s), 0u);
    EXPECT_EQ(got, data);
    EXPECT_EQ(ccd_feof(s), 1);
    // A size times count that overflows delivers nothing.
    EXPECT_EQ(ccd_rewind(s), 0);
    EXPECT_EQ(ccd_fread(tail, SIZE_MAX / 2, 3, s), 0u);
    EXPECT_EQ(ccd_ftell(s), 0);
    ccd_fclose(s);
}

TEST(Stream, EmptyFileSeekRewindAndWrites) {
    TempRoot root;
    std::string path = root.path() + "/f";
    ASSERT_TRUE(write_file(path, ""));
    ccd_stream *s = ccd_fopen(path.c_str(), O_RDWR);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ccd_feof(s), 1);
    char text[16];
    EXPECT_EQ(ccd_fgets(text, 10, s), nullptr);
    // Seeking to the end finds nothing, so a write goes right there.
    EXPECT_EQ(ccd_fseek(s, 0, SEEK_SET), 0);
    EXPECT_EQ(s->state, CCD_STREAM_EOF);
    EXPECT_EQ(ccd_fprintf(s, "%s\n", "K:a"), 4);
    EXPECT_EQ(ccd_fwrite("CCD_CHK:", 1, 8, s), 8);
    // Writes leave the read side alone until a rewind sees the new size.
    EXPECT_EQ(s->file_size, 0);
    EXPECT_EQ(ccd_rewind(s), 0);
    EXPECT_EQ(s->file_size, 12);
    EXPECT_EQ(s->state, CCD_STREAM_START);
    ASSERT_NE(ccd_fgets(text, 10, s), nullptr);
    EXPECT_STREQ(text, "K:a\n");
    EXPECT_EQ(ccd_fseek(s, 4, SEEK_SET), 4);
    EXPECT_EQ(s->state, CCD_STREAM_SEEKED);
    EXPECT_EQ(ccd_ftell(s), 4);
    ASSERT_NE(ccd_fgets(text, 10, s), nullptr);
    EXPECT_STREQ(text, "CCD_CHK:");
    EXPECT_EQ(ccd_fclose(s), 0);
    EXPECT_EQ(read_file(path), "K:a\nCCD_CHK:");
}

TEST(Stream, WriteOnlyReadsNothingAndFprintfIsLiteral) {
    TempRoot root;
    std::string path = root.path() + "/out";
    ccd_stream *s = ccd_fopen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cursor, s->end);
    EXPECT_EQ(ccd_fprintf(s, "%s\n", "50%s %d %n"), 11);
    EXPECT_EQ(ccd_fprintf(s, "%s", ""), 0);
    EXPECT_EQ(ccd_fclose(s), 0);
    EXPECT_EQ(read_file(path), "50%s %d %n\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~current_umask());
    int fdflags = -1;
    s = ccd_fopen(path.c_str(), O_RDONLY);
    ASSERT_NE(s, nullptr);
    fdflags = fcntl(s->fd, F_GETFD);
    EXPECT_TRUE(fdflags & FD_CLOEXEC);
    ccd_fclose(s);
    EXPECT_EQ(ccd_fopen((root.path() + "/missing").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileToBuffer, HeaderRoomAndErrors) {
    TempRoot root;
    std::string path = root.path() + "/q";
    ASSERT_TRUE(write_file(path, "0123456789"));
    char *buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(file_to_buffer(path.c_str(), &buf, &size, 1), 0);
    EXPECT_EQ(size, 35u);
    EXPECT_EQ(std::string(buf + 25, 10), "0123456789");
    ccd_free(buf, "FILETOBUF");

    std::string big;
    for (int i = 0; i < 5000; ++i)
        big += static_cast<char>(i % 251);
    ASSERT_TRUE(write_file(path, big));
    ASSERT_EQ(file_to_buffer(path.c_str(), &buf, &size, 0), 0);
    ASSERT_EQ(size, big.size());
    EXPECT_EQ(std::string(buf, size), big);
    ccd_free(buf, "FILETOBUF");

    SyslogCapture log;
    StderrCapture err;
    std::string missing = root.path() + "/none%s";
    EXPECT_EQ(file_to_buffer(missing.c_str(), &buf, &size, 0), 1);
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].ident, "ID[QUAMcluster.ccd.ccdd.4200]");
    EXPECT_EQ(log.records()[0].text,
              "error opening file: " + missing + ": CCD file: " + std::to_string(ENOENT));
}

TEST(BufferToFile, HeaderSkipAndOverwriteInPlace) {
    TempRoot root;
    std::string path = root.path() + "/var/tmp/.ccdd_query_0";
    std::string data(1030, 'h');
    for (size_t i = 25; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(buffer_to_file(path.c_str(), data.data(), data.size(), 1), 0);
    EXPECT_EQ(read_file(path), data.substr(25));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~current_umask());
    // A shorter answer overwrites the start and leaves the old tail.
    ASSERT_EQ(buffer_to_file(path.c_str(), "XYZ", 3, 0), 0);
    EXPECT_EQ(read_file(path), "XYZ" + data.substr(28));
}

TEST(FileTests, ExistenceAndKeys) {
    TempRoot root;
    EXPECT_EQ(file_exist(root.path().c_str()), 1);
    EXPECT_EQ(file_exist((root.path() + "/no").c_str()), 0);
    struct {
        std::string path;
        int want;
    } dirs[] = {
        {root.path() + "/var/tmp/x", 1},
        {root.path() + "/nodir/x", 0},
        {"/x", 0},
        {"x", 0},
        {"", 0},
        {root.path() + "/var/", 1},
    };
    for (const auto &d : dirs)
        EXPECT_EQ(directory_exist(d.path.c_str()), d.want) << d.path;

    char key[8];
    EXPECT_EQ(extract_key("KEY:a:b", key, sizeof key), 0);
    EXPECT_STREQ(key, "KEY");
    EXPECT_EQ(extract_key("KEY", key, sizeof key), 1);
    EXPECT_EQ(extract_key(":v", key, sizeof key), 0);
    EXPECT_STREQ(key, "");
}

namespace {

std::string g_shrink_to;  // what the file becomes between examination and reading

void rewrite_file(const char *path) {
    write_file(path, g_shrink_to);
}

}  // namespace

// Every allocation of the stream and file code fails in turn: each failure
// gives the documented result, leaves no descriptor open and no file changed.
TEST(AllocFailure, WalkedThroughEveryStreamAndFileAllocation) {
    TempRoot root;
    std::string path = root.path() + "/f";
    ASSERT_TRUE(write_file(path, "K:a\nK:b\n"));
    struct Op {
        const char *name;
        bool (*run)(const std::string &path);
        const char *then;  // the operation's own message after ccd_malloc's, if any
    } ops[] = {
        {"fopen",
         [](const std::string &p) {
             ccd_stream *s = ccd_fopen(p.c_str(), O_RDONLY);
             if (s == nullptr)
                 return false;
             ccd_fclose(s);
             return true;
         },
         nullptr},
        {"fprintf",
         [](const std::string &p) {
             ccd_stream *s = ccd_fopen((p + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
             if (s == nullptr)
                 return false;
             bool ok = ccd_fprintf(s, "%s\n", "row") == 4;
             ccd_fclose(s);
             return ok && read_file(p + ".out") == "row\n";
         },
         nullptr},
        {"file_to_buffer",
         [](const std::string &p) {
             char *buf = nullptr;
             size_t size = 0;
             if (file_to_buffer(p.c_str(), &buf, &size, 1) != 0) {
                 EXPECT_EQ(buf, nullptr);
                 return false;
             }
             bool ok = size == 33 && std::string(buf + 25, 8) == "K:a\nK:b\n";
             ccd_free(buf, "FILETOBUF");
             return ok;
         },
         "memory allocation error - filetobuf: svr error: "},
    };
    SyslogCapture log;
    StderrCapture err;
    for (const Op &op : ops) {
        int fds = testsupport::open_descriptors();
        long points = testsupport::walk_allocations(
            ccddtest::kCcdSeam, [&] { log.clear(); }, [&] { return op.run(path); },
            [&](const testsupport::AllocPoint &p, bool ok) {
                EXPECT_EQ(testsupport::open_descriptors(), fds) << op.name << " " << p;
                EXPECT_EQ(read_file(path), "K:a\nK:b\n");
                if (!p.failed) {
                    EXPECT_TRUE(ok) << op.name << " without failure";
                    return;
                }
                EXPECT_FALSE(ok) << op.name << " " << p;
                auto recs = log.records();
                ASSERT_FALSE(recs.empty()) << op.name;
                EXPECT_EQ(recs[0].ident, "ID[QUAMcluster.ccd.ccdd.4000]") << op.name;
                if (op.then != nullptr) {
                    ASSERT_EQ(recs.size(), 2u) << op.name;
                    EXPECT_EQ(recs[1].ident, "ID[QUAMcluster.ccd.ccdd.4000]");
                    EXPECT_EQ(recs[1].text.rfind(op.then, 0), 0u) << recs[1].text;
                }
            },
            20);
        EXPECT_GT(points, 0) << op.name;
    }
}

TEST(FileToBuffer, FileChangingBetweenExaminationAndReading) {
    TempRoot root;
    std::string path = root.path() + "/q";
    std::string big(3000, 'q');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char *what;
        std::string becomes;
        int header;
        size_t size;
        std::string data;
    } cases[] = {
        // A shrunken file gives what it still has, and says how much.
        {"shrinks", big.substr(0, 1500), 0, 1500, big.substr(0, 1500)},
        {"shrinks, header", big.substr(0, 10), 1, 35, big.substr(0, 10)},
        {"emptied", "", 0, 0, ""},
        // A grown file gives the size it had when examined.
        {"grows", big + big, 0, 3000, big},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(path, big));
        g_shrink_to = c.becomes;
        ccd_filetobuf_hook(rewrite_file);
        char *buf = nullptr;
        size_t size = 0;
        int r = file_to_buffer(path.c_str(), &buf, &size, c.header);
        ccd_filetobuf_hook(nullptr);
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        size_t skip = c.header ? 25 : 0;
        ASSERT_NE(buf, nullptr) << c.what;
        EXPECT_EQ(std::string(buf + skip, size - skip), c.data) << c.what;
        ccd_free(buf, "FILETOBUF");
    }
}

int g_low = -1;
bool g_low_closed = false;
void note_low(const char *) {
    g_low_closed = fcntl(g_low, F_GETFD) == -1;
}

// A program started with a standard descriptor closed: the engine's files
// open above 2 all the same, for the low one would take in the program's
// output or messages. Checked while each file is open.
TEST(Stream, FilesNeverTakeAStandardDescriptor) {
    TempRoot root;
    std::string path = root.path() + "/f";
    std::string out = root.path() + "/out";
    ASSERT_TRUE(write_file(path, "A:1\n"));
    for (int fd = 0; fd <= 2; ++fd) {
        int saved = dup(fd);
        ASSERT_GE(saved, 0);
        close(fd);
        ccd_stream *s = ccd_fopen(path.c_str(), O_RDONLY);
        int stream_fd = s != nullptr ? s->fd : -1;
        bool low_closed = fcntl(fd, F_GETFD) == -1;
        ccd_fclose(s);
        g_low = fd;
        g_low_closed = false;
        ccd_filetobuf_hook(note_low);
        char *buf = nullptr;
        size_t size = 0;
        int r = file_to_buffer(path.c_str(), &buf, &size, 0);
        ccd_filetobuf_hook(nullptr);
        ccd_free(buf, "FILETOBUF");
        int w = buffer_to_file(out.c_str(), "x", 1, 0);
        bool still_closed = fcntl(fd, F_GETFD) == -1;
        dup2(saved, fd);
        close(saved);
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        EXPECT_GT(stream_fd, 2);
        EXPECT_TRUE(low_closed);
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(g_low_closed);
        EXPECT_EQ(w, 0);
        EXPECT_TRUE(still_closed);
    }
}

// Reads that fail (a directory opened as a file) and writes that fail (a
// full device) give the documented results.
TEST(Stream, ReadAndWriteErrors) {
    TempRoot root;
    std::string dir = root.path() + "/var";
    EXPECT_EQ(ccd_fopen(dir.c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, EISDIR);

    // Not a plain read-only open: nothing is read until the first read.
    ccd_stream *s = ccd_fopen(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(s, nullptr);
    char text[16];
    if (s->file_size > 0) {
        EXPECT_EQ(ccd_fgets(text, 10, s), nullptr);
    }
    EXPECT_EQ(ccd_fread(text, 1, 4, s), 0u);
    off_t size = s->file_size;
    EXPECT_EQ(ccd_rewind(s), -1);
    EXPECT_EQ(s->position, 0);
    EXPECT_EQ(s->file_size, size);
    EXPECT_EQ(s->cursor, s->end);
    EXPECT_EQ(ccd_fseek(s, 0, SEEK_SET), -1);
    EXPECT_EQ(ccd_fclose(s), 0);

    // Writes that fail: a regular file under a file size limit of 0, with
    // SIGXFSZ ignored (the engine refuses anything but a regular file).
    std::string full = root.path() + "/full";
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit zero = {0, old_limit.rlim_max};
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &zero), 0);
    s = ccd_fopen(full.c_str(), O_WRONLY | O_CREAT);
    int fprintf_r = -2, fprintf_errno = 0, fwrite_r = -2, big_r = -2, big_errno = 0;
    if (s != nullptr) {
        fprintf_r = ccd_fprintf(s, "%s\n", "x");
        fprintf_errno = errno;
        fwrite_r = static_cast<int>(ccd_fwrite("abc", 1, 3, s));
        big_r = static_cast<int>(ccd_fwrite("abc", SIZE_MAX, 2, s));
        big_errno = errno;
        ccd_fclose(s);
    }
    int b2f;
    {
        SyslogCapture log;
        StderrCapture err;
        b2f = buffer_to_file(full.c_str(), "abc", 3, 0);
        EXPECT_TRUE(log.records().empty());
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fprintf_r, -1);
    EXPECT_EQ(fprintf_errno, EFBIG);
    EXPECT_EQ(fwrite_r, -1);
    EXPECT_EQ(big_r, -1);
    EXPECT_EQ(big_errno, EOVERFLOW);
    EXPECT_EQ(b2f, 1);

    SyslogCapture log;
    StderrCapture err;
    // A header flag with less data than the header is refused untouched.
    std::string out = root.path() + "/short";
    EXPECT_EQ(buffer_to_file(out.c_str(), "abc", 3, 1), 1);
    EXPECT_EQ(file_exist(out.c_str()), 0);
    EXPECT_TRUE(log.records().empty());
    // A directory is no file to read: refused at the open, nothing allocated.
    char *buf = nullptr;
    size_t n = 0;
    EXPECT_EQ(file_to_buffer(dir.c_str(), &buf, &n, 0), 1);
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text.rfind("error opening file: " + dir, 0), 0u);
}

TEST(BufferToFile, NeverWritesThroughALink) {
    TempRoot root;
    std::string target = root.path() + "/etc/passwd-like";
    std::string link = root.path() + "/var/tmp/.ccdd_query_1";
    ASSERT_TRUE(write_file(target, "precious\n"));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    SyslogCapture log;
    StderrCapture err;
    EXPECT_EQ(buffer_to_file(link.c_str(), "evil", 4, 0), 1);
    EXPECT_EQ(read_file(target), "precious\n");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].ident, "ID[QUAMcluster.ccd.ccdd.4200]");
    EXPECT_EQ(log.records()[0].text,
              "error opening file: " + link + ": CCD file: " + std::to_string(ELOOP));
}

TEST(FileTests, OverlongPathsAndKeys) {
    TempRoot root;
    std::string base = root.path() + "/var/tmp/";
    std::string fits = base + std::string(1023 - base.size(), 'x');
    std::string over = fits + "x";
    EXPECT_EQ(directory_exist(fits.c_str()), 1);
    EXPECT_EQ(directory_exist(over.c_str()), 0);
    std::string huge(100000, '/');
    EXPECT_EQ(directory_exist(huge.c_str()), 0);
    EXPECT_EQ(file_exist(huge.c_str()), 0);  // beyond what the system takes

    // A path far beyond the message buffers: the report is cut, not overrun.
    SyslogCapture log;
    StderrCapture err;
    std::string nowhere = root.path() + "/" + std::string(5000, 'n');
    char *buf = nullptr;
    size_t n = 0;
    EXPECT_EQ(file_to_buffer(nowhere.c_str(), &buf, &n, 0), 1);
    EXPECT_EQ(buffer_to_file(nowhere.c_str(), "a", 1, 0), 1);
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto &r : recs) {
        EXPECT_EQ(r.text.size(), 255u);
        EXPECT_EQ(r.text.compare(0, 20, "error opening file: "), 0);
    }

    // A key longer than the caller's buffer is cut and reported, not overrun.
    char key[6] = {'#', '#', '#', '#', '#', '#'};
    EXPECT_EQ(extract_key("LONGKEY:v", key, 5), 2);
    EXPECT_STREQ(key, "LONG");
    EXPECT_EQ(key[5], '#');
    EXPECT_EQ(extract_key("ABCDE:v", key, 5), 2);
    EXPECT_EQ(extract_key("ABCD:v", key, 5), 0);
    EXPECT_EQ(extract_key("ABC:v", key, 5), 0);
    EXPECT_STREQ(key, "ABC");
}
