// Netdisk handle: open and close, with the cluster name, the CCD attachment,
// the cluster's configuration and the membership handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdb.h"
#include "cl_string.h"
#include "cluster_paths.h"
#include "ndlib_int.h"

namespace {

// The cluster name forms the paths of its configuration file and of the
// membership daemon's address: a '/' would lead them out of their directories.
// Every other name, the empty one too, goes on to the attach, whose argument
// check refuses what the CCD cannot take.
bool usable_name(const char *name) {
    return strchr(name, '/') == nullptr;
}

// Owns an open configuration file.
class Cdb {
  public:
    explicit Cdb(const char *path) : h_(cdbopen(path)) {}
    ~Cdb() { cdbclose(h_); }
    // Copying is deleted because two owners would both call cdbclose on the same handle.
    Cdb(const Cdb &) = delete;
    Cdb &operator=(const Cdb &) = delete;
    cdb_handle *get() const { return h_; }

  private:
    cdb_handle *h_;
};

struct FailfastWord {
    const char *word;
    int mode;
};
// The words are compared with strcmp, so "Panic" does not count as "panic". The modes are all 0 or
// more, which lets read_config use -1 for "no word matched".
constexpr FailfastWord kFailfast[] = {{"off", ND_FAILFAST_OFF},
                                      {"halt", ND_FAILFAST_HALT},
                                      {"panic", ND_FAILFAST_PANIC},
                                      {"debug", ND_FAILFAST_DEBUG},
                                      {"prom", ND_FAILFAST_PROM}};

// Walks all MAX_NODES entries and not num_nodes, since read_config may have stopped halfway
// through the names. Entries never filled are null from the memset in ndlib_open, and free ignores
// them.
void free_hosts(ndlib_handle *h) {
    for (int i = 0; i < MAX_NODES; ++i) {
        free(h->hosts[i].hostname);
        h->hosts[i].hostname = nullptr;
    }
}

// Reads the node count, the host names and the failfast mode.
int read_config(ndlib_handle *h) {
    char path[CL_PATH_MAX];
    if (cl_path_fmt(path, sizeof path, CL_CDB_FILE_FMT, h->cluster_name) != 0)
        return ndlib_fail(h, NDLIB_ECDBOPEN, errno);
    Cdb cdb(path);
    if (cdb.get() == nullptr)
        return ndlib_fail(h, NDLIB_ECDBOPEN, errno);
    // cdbmatch hands over a text that the caller must free; the same variable serves the node
    // count and, later, the failfast word.
    char *value = nullptr;
    int r = cdbmatch(cdb.get(), "cmm.nodes", &value);
    if (r != CDB_SUCCESS)
        return ndlib_fail(h, NDLIB_ECDBKEY, r);
    int n = atoi(value);
    free(value);
    // hosts has MAX_NODES entries, so this check must come before the loop that fills them: a
    // count of 9 ends here with the pair (12, 9). A negative count gives the same sub-system
    // without the message.
    if (n > MAX_NODES) {
        fputs("ndlib_open: MAX_NODES exceeded\n", stderr);
        return ndlib_fail(h, NDLIB_EMAXNODES, n);
    }
    if (n < 0)
        return ndlib_fail(h, NDLIB_EMAXNODES, n);
    h->num_nodes = n;
    for (int i = 0; i < n; ++i) {
        char key[64];
        snprintf(key, sizeof key, "cluster.node.%d.hostname", i);
        // The text goes straight into the handle, which owns it from then on; free_hosts releases
        // it, also when a later step fails.
        r = cdbmatch(cdb.get(), key, &h->hosts[i].hostname);
        if (r != CDB_SUCCESS) {
            // Makes sure that free_hosts finds null here, whatever the failed call left in the
            // pointer.
            h->hosts[i].hostname = nullptr;
            return ndlib_fail(h, NDLIB_ECDBKEY, r);
        }
    }
    r = cdbmatch(cdb.get(), "cmm.failfastmode", &value);
    if (r != CDB_SUCCESS)
        return ndlib_fail(h, NDLIB_ECDBKEY, r);
    int mode = -1;
    for (const FailfastWord &f : kFailfast)
        if (strcmp(value, f.word) == 0)
            mode = f.mode;
    free(value);
    if (mode < 0)
        return ndlib_fail(h, NDLIB_EFAILFAST, 0);
    h->failfast_mode = mode;
    return 0;
}

// The cluster name comes first because the attach, the configuration path and the membership
// lookup are all built on it. A failing step only sets the pair and returns; releasing what
// earlier steps acquired is left to ndlib_open.
int open_steps(ndlib_handle *h) {
    if (getclustname(h) != 0)
        return -1;
    int r;
    while ((r = ccd_attach(h->cluster_name, &h->ccd_h)) != 0 && ccd_retry_error(r))
        sleep(1);
    if (r != 0) {
        // ndlib_close detaches any non-null ccd_h, so a failed attach must leave null behind.
        h->ccd_h = nullptr;
        return ndlib_fail(h, NDLIB_ECCD, r);
    }
    if ((r = ccd_control(h->ccd_h, CCD_CTL_RETRY, -1)) != 0)
        return ndlib_fail(h, NDLIB_ECCD, r);
    if (read_config(h) != 0)
        return -1;
    h->cm_h = cm_getclustmbyname(h->cluster_name);
    if (h->cm_h == nullptr)
        return ndlib_fail(h, NDLIB_ECMHANDLE, *__cm_errno());
    struct utsname u;
    if (uname(&u) != 0)
        return ndlib_fail(h, NDLIB_EUNAME, errno);
    cl_copy_bounded(h->node_name, sizeof h->node_name, u.nodename);
    return 0;
}

}  // namespace

extern "C" int getclustname(ndlib_handle *h) {
    char path[CL_PATH_MAX];
    if (cl_path(path, sizeof path, CL_DEFAULT_CLUSTERNAME_FILE) != 0)
        return ndlib_fail(h, NDLIB_ECLUSTNAME, -1);
    // Not blocking on a FIFO, and nothing but a regular file.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return ndlib_fail(h, NDLIB_ECLUSTNAME, -1);
    struct stat st;
    // Checks the descriptor and not the path, so the file examined is the very one that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ndlib_fail(h, NDLIB_ECLUSTNAME, -1);
    }
    // The zero fill ends a name that has no newline: a file of just the five bytes "alpha" leaves
    // buf[5] zero, and the scan below stops at end 5.
    char buf[ND_CLUSTNAME_LEN] = {};
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0)
        return ndlib_fail(h, NDLIB_ECLUSTNAME, static_cast<int>(n));
    size_t end = 0;
    while (end < sizeof buf && buf[end] != '\n' && buf[end] != ' ' && buf[end] != '\0')
        ++end;
    // The terminator needs a place within the 16 bytes, so the longest name taken has 15
    // characters.
    if (end == sizeof buf)
        return ndlib_fail(h, NDLIB_ECLUSTNAME, 0);
    buf[end] = '\0';
    if (!usable_name(buf))
        return ndlib_fail(h, NDLIB_ECLUSTNAME, 0);
    memcpy(h->cluster_name, buf, end + 1);
    return 0;
}

extern "C" int ndlib_open(ndlib_handle *h) {
    if (h == nullptr)
        return -1;
    // Whatever the handle held is overwritten without being released, so an open handle must be
    // closed before it is opened again. The zeros are also what lets ndlib_close tell acquired
    // members from the rest after a partial open.
    memset(h, 0, sizeof *h);
    if (open_steps(h) == 0)
        return 0;
    // ndlib_close clears the whole handle, the pair included, so the pair is kept aside and put
    // back.
    int subsys = h->err_subsys, value = h->err_value;
    ndlib_close(h);
    h->err_subsys = subsys;
    h->err_value = value;
    return -1;
}

extern "C" int ndlib_close(ndlib_handle *h) {
    if (h == nullptr)
        return -1;
    if (h->ccd_h != nullptr)
        ccd_deattach(h->ccd_h);
    cm_freeclustmh(h->cm_h);
    free_hosts(h);
    memset(h, 0, sizeof *h);
    return 0;
}
