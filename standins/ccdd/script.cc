// CCD daemon stand-in: the misbehaviour script and the request record
// (both formats are described at the top of ccdd.cc).
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin.h"
#include "standin_files.h"
#include "standin_number.h"

namespace standin {

namespace {

// Turns the text of a script file into per-procedure rule lists, and appends one text line per
// request to a record file. load_script cuts each line into words and parse_rule makes a Rule of
// them, pushed onto the lists of the Script it was handed. record_request writes the common
// request fields, then those of the union arm that the request's libcall selects. The descriptor
// here links open_record to record_request; while it is negative, recording does nothing.
int g_record_fd = -1;

bool number(const std::string &text, long min, long max, long *out) {
    long long v = 0;
    if (!standin_number(text, min, max, &v))
        return false;
    *out = static_cast<long>(v);
    return true;
}

// For " 2 delay\n" the first pass finds b=1, e=2 and takes "2", the second b=3, e=8 and takes
// "delay", and the third finds only the line end. A blank line gives an empty vector, which
// load_script skips.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> w;
    size_t pos = 0;
    for (;;) {
        size_t b = line.find_first_not_of(" \t\r\n", pos);
        if (b == std::string::npos)
            return w;
        size_t e = line.find_first_of(" \t\r\n", b);
        w.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos)
            return w;
        pos = e;
    }
}

// One script line, comment removed: PROC ACTION ARG... [first K].
bool parse_rule(std::vector<std::string> w, Script *script) {
    if (w.size() < 2)
        return false;
    Rule rule;
    // The suffix comes off before the arguments are counted: "2 code 5 first 3" sets first to 3
    // and leaves three words, so args is 1. K starts at 1 because 0 in Rule::first means no limit.
    if (w.size() >= 4 && w[w.size() - 2] == "first") {
        if (!number(w.back(), 1, 1L << 40, &rule.first))
            return false;
        w.resize(w.size() - 2);
    }
    long proc = 0;
    bool every = w[0] == "*";
    if (!every && !number(w[0], 1, kProcs - 1, &proc))
        return false;
    const std::string &action = w[1];
    size_t args = w.size() - 2;
    if (action == "code" && args == 1) {
        rule.kind = Rule::kCode;
        if (!number(w[2], 0, 0x7fffffff, &rule.arg))
            return false;
    } else if (action == "delay" && args == 1) {
        rule.kind = Rule::kDelay;
        if (!number(w[2], 0, 3600 * 1000L, &rule.arg))
            return false;
    } else if (action == "close" && args == 0) {
        rule.kind = Rule::kClose;
    } else if (action == "overlen" && args <= 1) {
        rule.kind = Rule::kOverlen;
        // Without N the reply claims one byte more than the client offered; N itself must be at
        // least 1, or the length would not exceed the offer.
        rule.arg = 1;
        if (args == 1 && !number(w[2], 1, 1L << 24, &rule.arg))
            return false;
    } else if (action == "file" && (args == 1 || args == 2)) {
        rule.kind = Rule::kFile;
        rule.name = w[2];
        rule.arg = CCDD_LARGE_RESULT;
        // The upper bound is what file_reply can store in the reply's 32-bit unsigned length.
        if (args == 2 && !number(w[3], 0, 0xffffffffL, &rule.arg))
            return false;
    } else {
        return false;
    }
    // Reached only once the whole line has parsed, so a refused line adds no rule. Order matters:
    // rule_of takes the first rule of a kind that still applies, so earlier script lines win.
    for (int p = 1; p < kProcs; ++p) {
        if (every || p == proc)
            script->rules[p].push_back(rule);
    }
    return true;
}

// Appends s to line with every byte outside '!'..'~', and '\', as \xHH.
void escape(std::string *line, const char *s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, a byte such as 0xe9 would be negative and index outside hex; as
        // unsigned it gives \xe9.
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Blanks and the backslash are escaped too, so a space (\x20) cannot split a field and a
        // literal backslash cannot pass for an escape.
        if (c > ' ' && c < 0x7f && c != '\\') {
            line->push_back(static_cast<char>(c));
        } else {
            line->append("\\x");
            line->push_back(hex[c >> 4]);
            line->push_back(hex[c & 15]);
        }
    }
}

// A null text and an empty one both come out as "name=".
void field(std::string *line, const char *name, const char *s) {
    line->push_back(' ');
    line->append(name);
    line->push_back('=');
    if (s != nullptr)
        escape(line, s, strlen(s));
}

void field(std::string *line, const char *name, long long v) {
    line->push_back(' ');
    line->append(name);
    line->push_back('=');
    line->append(std::to_string(v));
}

// The arm follows the libcall the client sent, not the procedure number, since only that tells
// which union member is filled. A value without a case adds nothing.
void arm_fields(std::string *line, const ccdd_union_req &u) {
    const auto &a = u.ccdd_union_req_u;
    switch (u.libcall) {
        case 1:
            field(line, "file", a.restore_req.file);
            break;
        case 2:
            field(line, "file", a.checkpoint_req.file);
            break;
        case 3:
            field(line, "mode", a.integrity_req.mode);
            break;
        case 4:
            field(line, "major_key", a.format_req.major_key);
            field(line, "col_names", a.format_req.col_names);
            field(line, "idx", a.format_req.idx);
            field(line, "sync", a.format_req.sync);
            break;
        case 5:
            field(line, "major_key", a.add_unique_req.major_key);
            field(line, "row", a.add_unique_req.row);
            field(line, "col_names", a.add_unique_req.col_names);
            break;
        case 6:
            field(line, "major_key", a.query_req.major_key);
            field(line, "col_entries", a.query_req.col_entries);
            field(line, "col_names", a.query_req.col_names);
            field(line, "len", a.query_req.len);
            break;
        case 7:
            field(line, "major_key", a.rmformat_req.major_key);
            break;
        case 8:
            field(line, "major_key", a.remove_req.major_key);
            field(line, "col_entries", a.remove_req.col_entries);
            field(line, "col_names", a.remove_req.col_names);
            break;
        case 9:
            field(line, "node", a.step1_req.node);
            field(line, "step", a.step1_req.step);
            break;
        case 10:
            field(line, "clustname", a.attach_req.clustname);
            break;
        case 11:
            field(line, "node", a.forcequorum_req.node);
            break;
        case 17:
            field(line, "gennum", a.restorelib_req.gennum);
            field(line, "major_key", a.restorelib_req.major_key);
            line->append(" data=");
            // This data is counted, not terminated, so zero bytes inside it are kept as \x00.
            escape(line, a.restorelib_req.data.data_val, a.restorelib_req.data.data_len);
            break;
        default:
            break;
    }
}

}  // namespace

bool load_script(const std::string &path, Script *script, std::string *error) {
    int fd = standin_open(path.c_str(), O_RDONLY);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Whole lines, however long: a long one is never read as two rules.
    char *buf = nullptr;
    size_t cap = 0;
    int n = 0;
    bool ok = true;
    while (ok && getline(&buf, &cap, f) != -1) {
        ++n;
        std::string line(buf);
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> w = words_of(line);
        if (w.empty())
            continue;
        if (!parse_rule(w, script)) {
            *error = path + ":" + std::to_string(n) + ": bad rule: " + buf;
            ok = false;
        }
    }
    free(buf);
    fclose(f);
    return ok;
}

bool open_record(const std::string &path, std::string *error) {
    g_record_fd = standin_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (g_record_fd < 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// serve_request calls this before any scripted delay or close, so requests that get no answer are
// recorded as well.
void record_request(int proc, const ccdd_trans_req &req) {
    if (g_record_fd < 0)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::string line = "t=" + std::to_string(tv.tv_sec * 1000000LL + tv.tv_usec);
    field(&line, "proc", proc);
    field(&line, "call", req.req.libcall);
    field(&line, "cluster", req.clustname);
    field(&line, "pid", req.req_id.pid);
    field(&line, "usec", req.req_id.usec);
    field(&line, "timeout", req.timeout);
    field(&line, "flag", req.flag);
    arm_fields(&line, req.req);
    line.push_back('\n');
    // One write per line, so a reader never sees half of one.
    size_t done = 0;
    // A short write continues from done and an interrupted one is retried; any other failure drops
    // the rest of the line without stopping the service.
    while (done < line.size()) {
        ssize_t w = write(g_record_fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
}

}  // namespace standin
