// Encoding of the daemon's etcd values, and their strict decoding.
#include "ccdd_record.h"

#include <charconv>
#include <cstdio>

#include "ccdd_consistency.h"
#include "ccdd_server.h"

namespace ccdd_record {

namespace {

constexpr std::string_view kOpMagic = "ccdd-op 1\n";
constexpr std::string_view kSnapMagic = "ccdd-snap 1\n";

template <typename T>
bool number(std::string_view s, T *out) {
    if (s.empty())
        return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Splits "name=value\n..." up to the empty line; calls field(name, value)
// for each; *rest is what follows the empty line.
template <typename F>
bool fields(std::string_view v, std::string_view magic, std::string_view *rest, F field,
            std::string *why) {
    if (v.substr(0, magic.size()) != magic) {
        *why = "not a value the daemon writes";
        return false;
    }
    v.remove_prefix(magic.size());
    for (int n = 0;; ++n) {
        size_t nl = v.find('\n');
        if (nl == std::string_view::npos || n > 16) {
            *why = "header without its end";
            return false;
        }
        std::string_view line = v.substr(0, nl);
        v.remove_prefix(nl + 1);
        if (line.empty())
            break;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || !field(line.substr(0, eq), line.substr(eq + 1))) {
            *why = "bad header line '" + std::string(line.substr(0, 80)) + "'";
            return false;
        }
    }
    *rest = v;
    return true;
}

bool members_ok(std::string_view m) {
    if (m.size() > CCD_MEMBERS_MAX)
        return false;
    bool digit = false;
    for (char c : m) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c == ',' && digit)
            digit = false;
        else
            return false;
    }
    return m.empty() || digit;
}

bool code_ok(int code) {
    return code == 0 || code == CCD_OP_FORMAT || code == CCD_OP_ADD || code == CCD_OP_REMOVE ||
           code == CCD_OP_RMFORMAT || code == CCD_OP_KEYRESTORE;
}

}  // namespace

std::string encode(const Op &op) {
    std::string v(kOpMagic);
    v += "gennum=" + std::to_string(op.gennum) + "\n";
    v += "base=" + std::to_string(op.base_checksum) + "\n";
    v += "date=" + op.date + "\n";
    v += "members=" + op.members + "\n";
    v += "restore=" + std::to_string(op.restore) + "\n";
    v += "code=" + std::to_string(op.code) + "\n";
    v += "origin=" + op.origin + "\n";
    v += "length=" + std::to_string(op.data.size()) + "\n\n";
    v += op.data;
    return v;
}

std::string encode(const Snapshot &snap) {
    std::string v(kSnapMagic);
    v += "gennum=" + std::to_string(snap.gennum) + "\n";
    v += "length=" + std::to_string(snap.file.size()) + "\n\n";
    v += snap.file;
    return v;
}

bool decode(std::string_view value, Op *op, std::string *why) {
    Op o;
    size_t length = SIZE_MAX;
    int seen = 0;
    std::string_view rest;
    auto field = [&](std::string_view name, std::string_view val) {
        if (name == "gennum")
            return ++seen, number(val, &o.gennum) && o.gennum >= 0;
        if (name == "base")
            return ++seen, number(val, &o.base_checksum);
        if (name == "date") {
            o.date = std::string(val);
            return ++seen, val.size() <= CCD_DATE_MAX && val.find('\0') == std::string_view::npos &&
                               ccdd_date_fits_record(o.date.c_str()) == 1;
        }
        if (name == "members") {
            o.members = std::string(val);
            return ++seen, members_ok(val);
        }
        if (name == "restore")
            return ++seen, number(val, &o.restore) && (o.restore == 3 || o.restore == 4);
        if (name == "code")
            return ++seen, number(val, &o.code) && code_ok(o.code);
        if (name == "origin") {
            o.origin = std::string(val);
            return ++seen, val.size() <= 256;
        }
        if (name == "length")
            return ++seen, number(val, &length) && length <= kMaxData;
        return false;
    };
    if (!fields(value, kOpMagic, &rest, field, why))
        return false;
    if (seen != 8) {
        *why = "header fields missing or repeated";
        return false;
    }
    if (rest.size() != length) {
        *why = "data of " + std::to_string(rest.size()) + " bytes where the header says " +
               std::to_string(length);
        return false;
    }
    if (rest.find('\0') != std::string_view::npos) {
        *why = "data holds a NUL byte";
        return false;
    }
    if ((o.code == 0) != rest.empty()) {
        *why = o.code == 0 ? "a seed with data" : "an update without data";
        return false;
    }
    o.data = std::string(rest);
    *op = std::move(o);
    return true;
}

bool decode(std::string_view value, Snapshot *snap, std::string *why) {
    Snapshot s;
    size_t length = SIZE_MAX;
    int seen = 0;
    std::string_view rest;
    auto field = [&](std::string_view name, std::string_view val) {
        if (name == "gennum")
            return ++seen, number(val, &s.gennum) && s.gennum >= 0;
        if (name == "length")
            return ++seen, number(val, &length) && length <= kMaxData;
        return false;
    };
    if (!fields(value, kSnapMagic, &rest, field, why))
        return false;
    if (seen != 2 || rest.size() != length) {
        *why = "header fields missing, repeated, or a length that is not the file's";
        return false;
    }
    s.file = std::string(rest);
    *snap = std::move(s);
    return true;
}

std::string head_key(const std::string &cluster) {
    return "/ccd/" + cluster + "/head";
}

std::string snap_key(const std::string &cluster) {
    return "/ccd/" + cluster + "/snap";
}

std::string log_prefix(const std::string &cluster) {
    return "/ccd/" + cluster + "/log/";
}

std::string log_key(const std::string &cluster, int32_t gennum) {
    char buf[16];
    snprintf(buf, sizeof buf, "%010d", static_cast<int>(gennum));
    return log_prefix(cluster) + buf;
}

}  // namespace ccdd_record
