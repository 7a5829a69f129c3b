// Netdisk device operations: NETDISK rows in the CCD, and the shared-disk
// daemon of every node that is up.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cl_string.h"
#include "cluster_paths.h"
#include "errorlog.h"
#include "ndlib_int.h"
#include "ndshared.h"

namespace {

constexpr char kRdskPrefix[] = "/netdisk/rdsk/";
// Larger than the 1025 characters that ndlib_unparse requires of its output.
constexpr int kRowArea = 1280;

// Asks the daemon of every up node in node-number order and stops at the
// first non-zero answer, which becomes the pair (subsys, answer).
template <typename Ask>
int each_up_node(ndlib_handle *h, int subsys, Ask ask) {
    // Refreshes the up flags before every round, so the daemons asked are those of the nodes up
    // now. This call also refuses a null handle, which is why the callers below do not test for
    // one.
    if (ndlib_hosts(h) != 0)
        return -1;
    for (int i = 0; i < h->num_nodes; ++i) {
        if (!h->hosts[i].up)
            continue;
        int answer = ask(h->hosts[i].hostname);
        // Nodes after the failing one are not asked: with nodes 0, 1 and 2 up and node 1 answering
        // 5, node 0 has done the work, node 2 has not, and the pair is (subsys, 5).
        if (answer != 0)
            return ndlib_fail(h, subsys, answer);
    }
    return 0;
}

// Whether a node entry's text begins the host name (the entry alpha matches
// alpha-priv).
bool entry_matches(const char *entry, const char *name) {
    size_t n = strlen(entry);
    return name != nullptr && strncmp(name, entry, n) == 0;
}

// The row of a record that the library could read back as the same device,
// into row; else the pair the lookup would give, before anything is sent.
// The CCD client drops white space from a row, so such a text would come back
// as another one (16); a name that is no name, or one holding '/', which no
// delete takes, gives 17; a name holding the handle's wildcard would be read
// as a pattern and find other rows as well (16).
int storable_row(ndlib_handle *h, const netdisk_info *rec, char (&row)[kRowArea]) {
    if (ndlib_unparse(h, rec, row) != 0)
        return -1;
    if (ndlib_no_name(rec->dev_name) || strchr(rec->dev_name, '/') != nullptr)
        return ndlib_fail(h, NDLIB_ENONAME, 0);
    char wild = h->ccd_h != nullptr ? h->ccd_h->wildchar : WILDECHAR_DEFAULT;
    if (strchr(rec->dev_name, wild) != nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    for (const char *p = row; *p != '\0'; ++p)
        if (cl_is_space(*p))
            return ndlib_fail(h, NDLIB_EBADROW, 0);
    return 0;
}

}  // namespace

extern "C" int ndlib_add(ndlib_handle *h, const netdisk_info *rec) {
    if (h == nullptr)
        return -1;
    char row[kRowArea] = {};
    if (storable_row(h, rec, row) != 0)
        return -1;
    int r = ccd_add_unique(h->ccd_h, NETDISK_KEY, row + sizeof NETDISK_KEY, NETDISK_COLS);
    if (r != 0)
        return ndlib_fail(h, NDLIB_ECCD, r);
    ndlib_notify_change();
    return 0;
}

extern "C" int ndlib_delete(ndlib_handle *h, const char *name) {
    // The name becomes part of a path on every node: no '/' in it.
    if (ndlib_no_name(name) || strchr(name, '/') != nullptr)
        return ndlib_fail(h, NDLIB_ENONAME, 0);
    if (h == nullptr)
        return -1;
    // The row goes first: when the CCD refuses, no node has been asked to unlink anything.
    int r = ccd_remove(h->ccd_h, NETDISK_KEY, name, "dev_name");
    if (r != 0)
        return ndlib_fail(h, NDLIB_ECCD, r);
    ndlib_notify_change();
    if (ndlib_hosts(h) != 0)
        return -1;
    char path[sizeof kRdskPrefix + ND_ENTRY_LEN + 1024];
    snprintf(path, sizeof path, "%s%s", kRdskPrefix, name);
    int result = 0;
    for (int i = 0; i < h->num_nodes; ++i) {
        if (!h->hosts[i].up)
            continue;
        int answer = ndshared_unlink_1_client(h->hosts[i].hostname, path);
        if (answer == 0)
            continue;
        // Each failing answer replaces the pair, so it ends up holding the last one. With node 0
        // answering 5 and node 1 answering 2, the result is -1 while the pair reads (18, 2).
        ndlib_fail(h, NDLIB_EUNLINK, answer);
        if (answer != 2)
            result = -1;
    }
    return result;
}

extern "C" int ndlib_change(ndlib_handle *h, const netdisk_info *rec) {
    if (h == nullptr || rec == nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    // A record the add would refuse is refused before the device is disabled
    // and its row deleted: the stored row stays, and nothing is asked.
    char new_row[kRowArea] = {};
    if (storable_row(h, rec, new_row) != 0)
        return -1;
    int result = 0;
    char *row = ndlib_query(h, rec->dev_name, "dev_name");
    netdisk_info stored;
    if (row == nullptr) {
        fputs("ndlib_change: query failed\n", stderr);
        result = -1;
    } else if (ndlib_parse(h, &stored, row) != 0) {
        fputs("ndlib_change: parse failed \n", stderr);
        result = -1;
    } else if (rec->min_num != stored.min_num) {
        fputs("ndlib_change: minor error\n", stderr);
        result = ndlib_fail(h, NDLIB_EMINOR, rec->min_num);
    } else if (ndlib_disable(h, stored.min_num) != 0 || ndlib_delete(h, rec->dev_name) != 0 ||
               ndlib_add(h, rec) != 0) {
        result = -1;
    } else {
        ndlib_notify_change();
    }
    if (ndlib_enable(h, rec->min_num) != 0)
        result = -1;
    free(row);
    return result;
}

extern "C" int ndlib_restore(ndlib_handle *h, const char *text) {
    if (h == nullptr)
        return -1;
    int r = ccd_restore(h->ccd_h, NETDISK_KEY, text);
    if (r != 0)
        return ndlib_fail(h, NDLIB_ECCD, r);
    ndlib_notify_change();
    return 0;
}

extern "C" int ndlib_hosts(ndlib_handle *h) {
    if (h == nullptr)
        return -1;
    cm_state st = {};
    if (cm_getstate(h->cm_h, &st) != 0)
        return ndlib_fail(h, NDLIB_ECMSTATE, *__cm_errno());
    // A node counts as up only when it is in both sets: with set_a holding 0, 1 and 2 and set_b
    // holding 0 and 2, node 1 is down. If the state cannot be had, the function has already
    // returned and the old flags remain.
    for (int i = 0; i < h->num_nodes; ++i)
        h->hosts[i].up = __clustm_ns_test(st.set_a, i) && __clustm_ns_test(st.set_b, i) ? 1 : 0;
    cm_freestate(&st);
    return 0;
}

extern "C" int ndlib_enable(ndlib_handle *h, int minor) {
    return each_up_node(h, NDLIB_EENABLE, [minor](const char *host) {
        return ndshared_enable_1_client(host, minor);
    });
}

extern "C" int ndlib_disable(ndlib_handle *h, int minor) {
    return each_up_node(h, NDLIB_EDISABLE, [minor](const char *host) {
        return ndshared_disable_1_client(host, minor);
    });
}

extern "C" int ndlib_resync(ndlib_handle *h) {
    return each_up_node(h, NDLIB_ERESYNC,
                        [](const char *host) { return ndshared_resync_1_client(host); });
}

extern "C" int ndlib_verbose(ndlib_handle *h, netdisk_info *rec) {
    if (h == nullptr || rec == nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    bool hosts_known = ndlib_hosts(h) == 0;
    bool failed = !hosts_known;
    for (int i = 0; hosts_known && i < h->num_nodes; ++i) {
        if (!h->hosts[i].up || rec->num_dpaths != 1)
            continue;
        const char *link = ndshared_slink_1_client(h->hosts[i].hostname, rec->dpaths[0]);
        // A link that does not fit its entry would be kept cut, as another
        // link: it counts as none.
        if (link != nullptr && strnlen(link, ND_ENTRY_LEN) < ND_ENTRY_LEN)
            cl_copy_bounded(rec->links[i], ND_ENTRY_LEN, link);
        else
            failed = true;
    }
    return failed ? ndlib_fail(h, NDLIB_ENOLINK, 0) : 0;
}

extern "C" int ndlib_dest(ndlib_handle *h, netdisk_info *rec) {
    if (h == nullptr || rec == nullptr)
        return ndlib_fail(h, NDLIB_EBADROW, 0);
    if (ndlib_hosts(h) != 0)
        return -1;
    for (int &d : rec->dest)
        d = -1;
    int found = 0;
    // Decides whether path k belongs to node entry k or all entries share the first path. One
    // master, two nodes and two paths pair up, as do three of each; two masters, four nodes and
    // one path use dpaths[0].
    bool own_layout = (rec->masters == 1 && rec->num_nodes == 2 && rec->num_dpaths == 2) ||
                      (rec->masters == rec->num_nodes && rec->num_nodes == rec->num_dpaths);
    for (int k = 0; k < ND_MAX_ENTRIES && rec->nodes[k][0] != '\0'; ++k) {
        const char *entry = rec->nodes[k];
        // An entry without a zero byte in its storage ends the walk, since strlen in entry_matches
        // would run on past it.
        if (memchr(entry, '\0', ND_ENTRY_LEN) == nullptr)
            break;
        for (int j = 0; j < h->num_nodes; ++j) {
            if (!h->hosts[j].up || !entry_matches(entry, h->hosts[j].hostname))
                continue;
            // The break below allows one host per node entry, the lowest numbered match, so found
            // cannot exceed the 16 entries of dest. When all 16 are used, no -1 follows the last.
            rec->dest[found++] = j;
            // dest_path is written only when the entry names this node as well; otherwise it keeps
            // its earlier content.
            if (entry_matches(entry, h->node_name))
                cl_copy_bounded(rec->dest_path, ND_ENTRY_LEN,
                                own_layout ? rec->dpaths[k] : rec->dpaths[0]);
            break;
        }
    }
    if (found == 0)
        return ndlib_fail(h, NDLIB_ENODEST, 0);
    // The count is only ever lowered: two masters with one node found become 1, while one master
    // with two found stays 1.
    if (found < rec->masters)
        rec->masters = found;
    return 0;
}

extern "C" void ndlib_log(const ndlib_handle *h, int priority, const char *prefix,
                          const char *component, int number, const char *text) {
    if (h == nullptr)
        return;
    char id[128];
    snprintf(id, sizeof id, "%s.%s.%d", prefix != nullptr ? prefix : "",
             component != nullptr ? component : "", number);
    const char *detail = text != nullptr ? text : "";
    char msg[256];
    // Only for this sub-system is err_value a CCD result code that ccd_perror can put into words.
    if (h->err_subsys == NDLIB_ECCD) {
        char ccdtext[256] = "";
        // Offers 255 of the 256 zeroed bytes, so that the last one stays zero and ends the text.
        unsigned int len = sizeof ccdtext - 1;
        ccd_perror(h->err_value, ccdtext, &len);
        snprintf(msg, sizeof msg, "CCD error %d: %s, %s\n", h->err_value, ccdtext, detail);
    } else {
        snprintf(msg, sizeof msg, "sub-sys:%d, err-val:%d, %s\n", h->err_subsys, h->err_value,
                 detail);
    }
    // The message goes through "%s" so that a '%' in the caller's text is not read as a format.
    log_error(priority, id, "%s", msg);
}

namespace {

// What each sub-system of the pair means, for a reader.
const char *subsys_words(int subsys) {
    switch (subsys) {
        case NDLIB_ENODEST:
            return "no destination node is up";
        case NDLIB_ECDBKEY:
            return "a key cannot be read from the cluster configuration file";
        case NDLIB_ECMHANDLE:
            return "no membership handle can be had";
        case NDLIB_ECMSTATE:
            return "the cluster state cannot be had from the membership daemon";
        case NDLIB_EFAILFAST:
            return "the failfast mode is none of off, halt, panic, debug, prom";
        case NDLIB_EMAXNODES:
            return "the configuration names more than 8 nodes";
        case NDLIB_ENOMEM:
            return "memory exhausted";
        case NDLIB_ETOOLONG:
            return "a row longer than 1024 characters, or a column beyond the record's limits";
        case NDLIB_EBADROW:
            return "a row that ends early or holds a newline, or a text that would not read back";
        case NDLIB_ENONAME:
            return "no device name";
        case NDLIB_EUNLINK:
            return "a shared-disk daemon failed to unlink the device node";
        case NDLIB_ENOLINK:
            return "a shared-disk daemon gave no link";
        case NDLIB_EDISABLE:
            return "a shared-disk daemon failed to disable the device";
        case NDLIB_EENABLE:
            return "a shared-disk daemon failed to enable the device";
        case NDLIB_ERESYNC:
            return "a shared-disk daemon failed to resynchronise";
        case NDLIB_EMINOR:
            return "the changed record has another minor number";
        default:
            return "the netdisk library failed";
    }
}

// Why the default cluster name file gave the pair (10, v), as the file
// stands now: a missing folder of the fixed path is named.
void name_file_text(int v, char *buf, size_t size) {
    char path[CL_PATH_MAX];
    cl_path(path, sizeof path, CL_DEFAULT_CLUSTERNAME_FILE);
    struct stat st;
    const char *why = "is empty or holds no name";
    if (v < 0) {
        int err = lstat(path, &st) == 0 ? 0 : errno;
        if (err == ENOENT) {
            char *slash = strrchr(path, '/');
            if (slash != nullptr && slash != path) {
                *slash = '\0';
                if (stat(path, &st) != 0 && errno == ENOENT) {
                    snprintf(buf, size, "the folder %s of the default cluster name file is missing",
                             path);
                    return;
                }
                *slash = '/';
            }
            why = "is missing";
        } else if (err == 0 && !S_ISREG(st.st_mode)) {
            why = "is no regular file";
        } else {
            why = "cannot be read";
        }
    }
    snprintf(buf, size, "the default cluster name file %s %s", path, why);
}

}  // namespace

extern "C" int ndlib_errtext(const ndlib_handle *h, char *buf, size_t size) {
    if (h == nullptr || buf == nullptr || size == 0)
        return -1;
    int v = h->err_value;
    switch (h->err_subsys) {
        case NDLIB_ECCD: {
            char text[256] = "";
            unsigned int len = sizeof text - 1;
            if (ccd_perror(v, text, &len) != 0)
                cl_copy_bounded(text, sizeof text, "unknown result code");
            snprintf(buf, size, "CCD error %d: %s", v, text);
            break;
        }
        case NDLIB_ECLUSTNAME:
            name_file_text(v, buf, size);
            break;
        case NDLIB_ECDBOPEN:
            snprintf(buf, size, "the cluster configuration file cannot be opened: %s", strerror(v));
            break;
        case NDLIB_EUNAME:
            snprintf(buf, size, "the system gives no node name: %s", strerror(v));
            break;
        default:
            snprintf(buf, size, "%s (sub-system %d, value %d)", subsys_words(h->err_subsys),
                     h->err_subsys, v);
            break;
    }
    return 0;
}

// Called only once the CCD has accepted a change. It needs no handle and leaves the error pair
// alone.
extern "C" void ndlib_notify_change(void) {
    char id[128];
    snprintf(id, sizeof id, "%s.%s.%d", "QUAMcluster", "ndsync", 1234);
    log_error(3, id, "%s", "Netdisk devices have changed\n");
}
