// The CCD daemon's configuration file: read safely, parsed strictly.
#include "ccdd_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace ccdd_daemon {

namespace {

constexpr size_t kMaxFile = 64 * 1024;
constexpr size_t kMaxEndpoints = 16;

bool number(std::string_view s, int lo, int hi, int *out) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// "http://HOST:PORT" with a host of letters, digits, '.', '-' or a bracketed
// IPv6 address, and a port; nothing after it (the daemon adds the paths).
bool endpoint_ok(std::string_view u) {
    constexpr std::string_view kScheme = "http://";
    if (u.substr(0, kScheme.size()) != kScheme)
        return false;
    u.remove_prefix(kScheme.size());
    size_t colon = u.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    int port = 0;
    if (!number(u.substr(colon + 1), 1, 65535, &port))
        return false;
    for (char c : u.substr(0, colon)) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' ||
              c == ']' || c == ':'))
            return false;
    }
    return true;
}

bool name_ok(std::string_view n) {
    if (n.empty() || n.size() > 255)
        return false;
    for (char c : n) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return false;
    }
    return n != "." && n != "..";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

}  // namespace

bool parse_config(const std::string &text, Config *out, std::string *error) {
    Config c;
    std::string_view rest(text);
    int lineno = 0;
    auto fail = [&](const std::string &why) {
        *error = "line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (!rest.empty()) {
        ++lineno;
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        size_t hash = line.find('#');
        line = trim(line.substr(0, hash));
        if (line.empty())
            continue;
        size_t sp = line.find_first_of(" \t");
        std::string_view key = line.substr(0, sp);
        std::string_view val = sp == std::string_view::npos ? "" : trim(line.substr(sp));
        if (key == "cluster") {
            if (!name_ok(val))
                return fail("a cluster name of letters, digits, '.', '-' and '_' expected");
            c.cluster = val;
        } else if (key == "ccd") {
            if (val.empty() || val.front() != '/' || val.size() >= 1024 ||
                val.find_first_of(" \t") != std::string_view::npos)
                return fail("the CCD file's absolute path expected");
            c.ccd = val;
        } else if (key == "endpoints") {
            c.endpoints.clear();
            while (!val.empty()) {
                size_t comma = val.find(',');
                std::string_view u = trim(val.substr(0, comma));
                val = comma == std::string_view::npos ? "" : val.substr(comma + 1);
                if (!endpoint_ok(u))
                    return fail("'" + std::string(u) + "' is not an http://HOST:PORT address");
                c.endpoints.emplace_back(u);
            }
            if (c.endpoints.empty() || c.endpoints.size() > kMaxEndpoints)
                return fail("1 to 16 etcd endpoints expected");
        } else if (key == "node") {
            if (!number(val, 0, 7, &c.node))
                return fail("a node number from 0 to 7 expected");
        } else if (key == "nodes") {
            if (!number(val, 1, 8, &c.nodes))
                return fail("a node count from 1 to 8 expected");
        } else {
            return fail("unknown setting '" + std::string(key) + "'");
        }
    }
    if (c.cluster.empty() || c.ccd.empty() || c.endpoints.empty()) {
        *error = std::string("missing setting: ") + (c.cluster.empty() ? "cluster"
                                                     : c.ccd.empty()   ? "ccd"
                                                                       : "endpoints");
        return false;
    }
    if (c.node >= c.nodes) {
        *error =
            "node " + std::to_string(c.node) + " is not below nodes " + std::to_string(c.nodes);
        return false;
    }
    *out = std::move(c);
    return true;
}

bool load_config(const std::string &path, Config *out, std::string *error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *error = path + ": owned by another user";
        ok = false;
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = path + ": writable by group or others";
        ok = false;
    } else if (st.st_size > static_cast<off_t>(kMaxFile)) {
        *error = path + ": larger than 64 KiB";
        ok = false;
    } else {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxFile)
            text.append(buf, static_cast<size_t>(n));
        if (n < 0) {
            *error = path + ": " + strerror(errno);
            ok = false;
        }
    }
    ok = ok && S_ISREG(st.st_mode);
    close(fd);
    if (!ok)
        return false;
    if (!parse_config(text, out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace ccdd_daemon
