// Private temporary roots and whole-file helpers for fixtures.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cluster_paths.h"
#include "test_support.h"

namespace testsupport {

namespace {

// Builds a throwaway directory tree, makes it the process root for the lifetime of a TempRoot, and
// offers the file helpers that fixtures share. make_dirs creates parents first, so "/a/b" makes
// "/a" and then "/a/b", and passes over directories that already exist.
void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// Returning 0 keeps nftw walking even when one entry could not be removed.
int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

}  // namespace

TempRoot::TempRoot() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/clroot.XXXXXX";
    char *p = mkdtemp(tmpl.data());
    if (p == nullptr)
        abort();
    path_ = p;
    for (const char *d : {"/etc/opt/QUAMcluster/conf", "/var/opt/QUAMcluster/ccd", "/var/tmp"})
        make_dirs(path_ + d);
    make_dirs(path_ + CL_CLUSTD_ADDR_DIR);
    // make_dirs uses 0755, so the address directory is narrowed to its owner afterwards.
    chmod((path_ + CL_CLUSTD_ADDR_DIR).c_str(), 0700);
    if (cl_set_root(path_.c_str()) != 0)
        abort();
}

TempRoot::~TempRoot() {
    cl_set_root(nullptr);
    remove_tree(path_);
}

void remove_tree(const std::string &path) {
    // FTW_DEPTH visits contents before their directory, which must be empty to go; FTW_PHYS
    // removes links without following them.
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path) {
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened reads as empty; use exists() to tell the two apart.
    if (fd < 0)
        return data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t off = 0;
    while (off < data.size()) {
        // write may take only part of the data, so the loop continues from off.
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        // The entries include "." and ".." and the descriptor of this listing, so compare two
        // calls.
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

}  // namespace testsupport
