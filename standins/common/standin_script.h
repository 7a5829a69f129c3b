// The stand-ins' --script files: one option per line, without its leading
// "--" ("nnodes 3", "answer * enable status=1"); '#' starts a comment, blank
// lines are skipped. Each option goes to the stand-in's own handler, as its
// command-line form does.
#ifndef STANDIN_SCRIPT_H
#define STANDIN_SCRIPT_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "standin_files.h"

// How deep scripts may name further scripts: one that names itself, or a
// ring of them, is refused at this depth instead of recursing without end.
constexpr int kStandinScriptDepth = 8;
inline int standin_script_depth = 0;

// Reads the file at path and calls apply(key, value) for each option; stops
// at the first option apply refuses. prog names the stand-in in messages.
template <typename Apply>
bool standin_load_script(const char *prog, const std::string &path, Apply apply) {
    if (standin_script_depth >= kStandinScriptDepth) {
        fprintf(stderr, "%s: %s: scripts nested deeper than %d (a script that names itself?)\n",
                prog, path.c_str(), kStandinScriptDepth);
        return false;
    }
    struct Depth {
        Depth() { ++standin_script_depth; }
        ~Depth() { --standin_script_depth; }
    } depth;
    int fd = standin_open(path.c_str(), O_RDONLY);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        fprintf(stderr, "%s: cannot read %s: %s\n", prog, path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Whole lines, however long: a long one is never read as two options.
    char *line = nullptr;
    size_t cap = 0;
    bool ok = true;
    while (ok && getline(&line, &cap, f) != -1) {
        std::string s(line);
        size_t hash = s.find('#');
        if (hash != std::string::npos)
            s.erase(hash);
        size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos)
            continue;
        size_t e = s.find_last_not_of(" \t\r\n");
        s = s.substr(b, e - b + 1);
        size_t sp = s.find_first_of(" \t");
        std::string key = s.substr(0, sp);
        std::string value;
        if (sp != std::string::npos)
            value = s.substr(s.find_first_not_of(" \t", sp));
        ok = apply(key, value);
        if (!ok)
            fprintf(stderr, "%s: bad script line: %s\n", prog, s.c_str());
    }
    free(line);
    fclose(f);
    return ok;
}

#endif
