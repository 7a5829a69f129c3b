// Shared by the engine benchmarks: the generated NETDISK file, the 2048-byte
// read floor and the clock, so that every benchmark measures the same file
// against the same floor.
#ifndef BENCH_FILES_H
#define BENCH_FILES_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ccdd_db.h"
#include "ccdd_format.h"

namespace bench {

inline const char kNetdiskFormat[] =
    "dev_name:min_num:nodes:dpaths:log_name:sdevs:ilace:size:rev:masters:"
    "mode:uid:gid";

inline double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] inline void die(const char *what) {
    perror(what);
    exit(1);
}

// A fresh root for a daemon's fixed paths under /tmp (mkdtemp of TEMPLATE,
// which ends in XXXXXX): the CCD folder, and /var/tmp for its result files.
inline std::string make_daemon_root(std::string tmpl) {
    if (mkdtemp(tmpl.data()) == nullptr)
        die("mkdtemp");
    for (const char *d :
         {"/var", "/var/tmp", "/var/opt", "/var/opt/QUAMcluster", "/var/opt/QUAMcluster/ccd"})
        mkdir((tmpl + d).c_str(), 0755);
    chmod((tmpl + "/var/tmp").c_str(), 01777);
    return tmpl;
}

inline std::string dev_name(long i) {
    char b[32];
    snprintf(b, sizeof b, "nd%07ld", i);
    return b;
}

// Writes a CCD file of the NETDISK format, N rows of about 100 bytes, the
// empty line, then a valid consistency record. Returns the dev_name of the
// last row.
inline std::string make_netdisk_file(const std::string &path, long rows) {
    std::string text;
    text.reserve(static_cast<size_t>(rows) * 104 + 4096);
    text += "NETDISK_fmt:";
    text += kNetdiskFormat;
    text += "\nNETDISK_idx:1\nNETDISK_sync:ccd_nofreeze\n";
    char row[256];
    for (long i = 0; i < rows; i++) {
        int n = snprintf(row, sizeof row,
                         "NETDISK:%s:%ld:0,1:/dev/rdsk/c0t%ldd0s2,/dev/rdsk/c1t%ldd0s2:vol%ld:"
                         "sd%ld:0:2097152:1:0,1:0600:0:3\n",
                         dev_name(i).c_str(), i % 4096, i % 16, i % 16, i, i % 64);
        text.append(row, static_cast<size_t>(n));
    }
    text += "\n";
    long long length = static_cast<long long>(text.size());
    long long sum = ccdd_checksum_text(text.data(), text.size());
    char rec[256];
    int n = snprintf(rec, sizeof rec, "%s:%s:%ld:%lld:%d:%s:%lld:\n", CCD_CHK,
                     "Tue Dec 22 02h00m00", 1L, length, CCD_RESTORE_FULL, "0,1", sum);
    text.append(rec, static_cast<size_t>(n));
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        die(path.c_str());
    return dev_name(rows - 1);
}

// The read floor: 2048-byte read() calls over the file, with memchr finding
// each newline. Returns the number of lines, so the work cannot be dropped.
inline long read_floor(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(path.c_str());
    char buf[2048];
    long lines = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        const char *p = buf;
        const char *end = buf + n;
        while ((p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))) !=
               nullptr) {
            lines++;
            p++;
        }
    }
    close(fd);
    return lines;
}

}  // namespace bench

#endif
