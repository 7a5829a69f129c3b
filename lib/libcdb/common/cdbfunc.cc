// Cluster configuration file reader: lines, entries, lookups and references.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "cdb.h"
#include "cl_string.h"

#ifdef CLUSTER_TEST_SEAMS
namespace {
long cdb_fail_at = 0;  // the n-th allocation from now fails; 0 = never
long cdb_calls = 0;
}  // namespace

extern "C" void cdb_alloc_fail_at(long n) {
    cdb_fail_at = n;
    cdb_calls = 0;
}

extern "C" long cdb_alloc_calls(void) {
    return cdb_calls;
}
#endif

namespace {

// Every allocation of the reader, so that a test build can make one fail.
void *cdb_alloc(size_t size) {
#ifdef CLUSTER_TEST_SEAMS
    if (++cdb_calls == cdb_fail_at) {
        errno = ENOMEM;
        return nullptr;
    }
#endif
    return malloc(size);
}

char *cdb_strdup(std::string_view s) {
    char *p = static_cast<char *>(cdb_alloc(s.size() + 1));
    if (p != nullptr) {
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

bool cdb_valid(const cdb_handle *h) {
    return h != nullptr && h->magic == CDB_MAGIC;
}

// The key a value refers to, or an empty view when the value is plain.
std::string_view cdb_refkey(std::string_view v) {
    if (v.size() > 3 && v.substr(0, 2) == "${" && v.back() == '}')
        return v.substr(2, v.size() - 3);
    return {};
}

// Moves the read position past the rest of a line that did not fit in buf.
// Returns false when the file cannot be read or repositioned.
bool cdb_skipline(cdb_handle *h) {
    for (;;) {
        ssize_t n = read(h->fd, h->buf, CDB_READSIZE);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        const void *nl = memchr(h->buf, '\n', static_cast<size_t>(n));
        if (nl != nullptr) {
            off_t back = n - (static_cast<const char *>(nl) - h->buf + 1);
            return lseek(h->fd, -back, SEEK_CUR) >= 0;
        }
    }
}

// Loads the next line that is neither a comment nor blank into buf, without
// its trailing white space, and sets pos to 0.
int cdb_nextline(cdb_handle *h) {
    for (;;) {
        ssize_t n = read(h->fd, h->buf, CDB_READSIZE);
        if (n <= 0)
            return CDB_NOMATCH;
        const void *nl = memchr(h->buf, '\n', static_cast<size_t>(n));
        size_t len;
        if (nl != nullptr) {
            len = static_cast<size_t>(static_cast<const char *>(nl) - h->buf) + 1;
        } else if (n < CDB_READSIZE) {
            len = static_cast<size_t>(n);  // the last line, without a newline
        } else {
            // More than CDB_MAXLINE characters: never split into two lines.
            bool comment = h->buf[0] == '#';
            bool skipped = cdb_skipline(h);
            h->buf[0] = '\0';
            if (!skipped)
                return CDB_NOMATCH;
            if (comment)
                continue;
            return CDB_SYNTAX;
        }
        if (lseek(h->fd, static_cast<off_t>(len) - n, SEEK_CUR) < 0)
            return CDB_NOMATCH;
        h->buf[len] = '\0';
        if (h->buf[0] == '#')
            continue;
        len = strlen(h->buf);  // a zero byte ends the line's text
        while (len > 0 && cl_is_space(h->buf[len - 1]))
            h->buf[--len] = '\0';
        if (len == 0)
            continue;
        h->pos = 0;
        return CDB_SUCCESS;
    }
}

// Reads the next entry into two new strings.
int cdb_entry(cdb_handle *h, char **key, char **value) {
    int rc = cdb_nextline(h);
    if (rc != CDB_SUCCESS)
        return rc;
    std::string_view line(h->buf);
    size_t p = static_cast<size_t>(h->pos);
    while (p < line.size() && cl_is_space(line[p]))
        ++p;
    size_t kbeg = p;
    while (p < line.size() && !cl_is_space(line[p]) && line[p] != ':')
        ++p;
    char *k = cdb_strdup(line.substr(kbeg, p - kbeg));
    if (k == nullptr)
        return CDB_NOMEM;
    p = line.find(':', p);
    if (p == std::string_view::npos) {
        free(k);
        return CDB_SYNTAX;
    }
    ++p;
    while (p < line.size() && cl_is_space(line[p]))
        ++p;
    h->pos = static_cast<int>(line.size());
    char *v = cdb_strdup(line.substr(p));
    if (v == nullptr) {
        free(k);
        return CDB_NOMEM;
    }
    *key = k;
    *value = v;
    return CDB_SUCCESS;
}

// Reads entries from the read position up to the first one with key; its
// value, unresolved, goes to *value.
int cdb_lookup(cdb_handle *h, const char *key, char **value) {
    for (;;) {
        char *k = nullptr;
        char *v = nullptr;
        int rc = cdb_entry(h, &k, &v);
        if (rc != CDB_SUCCESS)
            return rc;
        bool same = strcmp(k, key) == 0;
        free(k);
        if (same) {
            *value = v;
            return CDB_SUCCESS;
        }
        free(v);
    }
}

// Replaces *value, when it is a reference, by the plain value it leads to.
// On failure *value is freed and set to NULL. The read position is kept.
int cdb_resolve(cdb_handle *h, char **value) {
    std::string_view ref = cdb_refkey(*value);
    if (ref.empty())
        return CDB_SUCCESS;
    off_t here = lseek(h->fd, 0, SEEK_CUR);
    int rc = here < 0 ? CDB_NOMATCH : CDB_RECURSIVE;
    for (int i = 0; i < CDB_MAXREFS && rc == CDB_RECURSIVE; ++i) {
        char *name = cdb_strdup(ref);
        if (name == nullptr) {
            rc = CDB_NOMEM;
            break;
        }
        free(*value);
        *value = nullptr;
        if (lseek(h->fd, 0, SEEK_SET) < 0)
            rc = CDB_NOMATCH;
        else
            rc = cdb_lookup(h, name, value);
        free(name);
        if (rc == CDB_NOMATCH)
            rc = CDB_DANGLING;
        else if (rc == CDB_SUCCESS)
            ref = cdb_refkey(*value);
        if (rc == CDB_SUCCESS && !ref.empty())
            rc = CDB_RECURSIVE;
    }
    if (here >= 0)
        lseek(h->fd, here, SEEK_SET);
    if (rc != CDB_SUCCESS) {
        free(*value);
        *value = nullptr;
    }
    return rc;
}

int cdb_find(cdb_handle *h, const char *key, char **value) {
    char *v = nullptr;
    int rc = cdb_lookup(h, key, &v);
    if (rc == CDB_SUCCESS)
        rc = cdb_resolve(h, &v);
    if (rc == CDB_SUCCESS)
        *value = v;
    return rc;
}

}  // namespace

extern "C" cdb_handle *cdbopen(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Opened without blocking: a FIFO where the file belongs would wait for a
    // writer, and could not be read again from its start. It is refused, and
    // so is a device or a socket (a device such as /dev/zero never ends).
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        e = ENXIO;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        e = errno;
    if (e != 0) {
        close(fd);
        errno = e;
        return nullptr;
    }
    auto *h = static_cast<cdb_handle *>(cdb_alloc(sizeof(cdb_handle)));
    if (h == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    h->buf = static_cast<char *>(cdb_alloc(CDB_BUFSIZE));
    if (h->buf == nullptr) {
        free(h);
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    h->buf[0] = '\0';
    h->fd = fd;
    h->pos = 0;
    h->magic = CDB_MAGIC;
    return h;
}

extern "C" void cdbclose(cdb_handle *h) {
    if (!cdb_valid(h))
        return;
    h->magic = 0;
    close(h->fd);
    free(h->buf);
    free(h);
}

extern "C" int cdbmatch(cdb_handle *h, const char *key, char **value) {
    if (!cdb_valid(h))
        return CDB_BADHANDLE;
    if (lseek(h->fd, 0, SEEK_SET) < 0)
        return CDB_NOMATCH;
    return cdb_find(h, key, value);
}

extern "C" int cdbnmatch(cdb_handle *h, const char *key, char **value) {
    if (!cdb_valid(h))
        return CDB_BADHANDLE;
    return cdb_find(h, key, value);
}

extern "C" int cdbread(cdb_handle *h, char **key, char **value) {
    if (!cdb_valid(h))
        return CDB_BADHANDLE;
    char *k = nullptr;
    char *v = nullptr;
    int rc = cdb_entry(h, &k, &v);
    if (rc == CDB_SUCCESS)
        rc = cdb_resolve(h, &v);
    if (rc != CDB_SUCCESS) {
        free(k);
        return rc;
    }
    *key = k;
    *value = v;
    return CDB_SUCCESS;
}
