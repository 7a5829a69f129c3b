// The stand-ins' command lines: every option of a stand-in takes one value,
// "--KEY VALUE" or "--KEY=VALUE", and goes to the stand-in's handler exactly
// as the line "KEY VALUE" of a --script file does; --help (-h) and --version
// stand alone. Parsed with getopt_long.
//
// Exit statuses the three stand-ins share.
#ifndef STANDIN_OPTIONS_H
#define STANDIN_OPTIONS_H

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "cluster_version.h"

constexpr int kStandinFailed = 1;  // a start-up failure (file, transport), with its reason
constexpr int kStandinUsage = 2;   // bad usage, with its reason
constexpr int kStandinTaken = 3;   // a live daemon already serves in its place

struct StandinCommand {
    const char *prog;      // "ccdd"
    const char *synopsis;  // the usage line after "usage: "
    const char *help;      // what --help prints after the usage line
    std::vector<const char *> keys;
};

// Parses argv, calling apply(key, value) for every option in order. Returns
// -1 when the stand-in is to start, else the status to exit with: 0 after
// --help or --version (on standard output), kStandinUsage after a usage
// error (its reason and the usage line on standard error), or what apply
// refused with when it returns a status (apply returns 0 to go on; a bool
// false counts as a bad value).
template <typename Apply>
int standin_parse(int argc, char **argv, const StandinCommand &cmd, Apply apply) {
    std::vector<option> longs;
    for (const char *k : cmd.keys)
        longs.push_back({k, required_argument, nullptr, 'k'});
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({"version", no_argument, nullptr, 'V'});
    longs.push_back({nullptr, 0, nullptr, 0});
    auto usage = [&](const std::string &why) {
        fprintf(stderr, "%s: %s\nusage: %s\n", cmd.prog, why.c_str(), cmd.synopsis);
        return kStandinUsage;
    };
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, ":h", longs.data(), &index);
        if (c == -1)
            break;
        const char *given = argv[optind - 1];
        switch (c) {
            case 'h':
                printf("usage: %s\n%s", cmd.synopsis, cmd.help);
                return 0;
            case 'V':
                printf("%s %s\n", cmd.prog, CLUSTER_ADMIN_VERSION);
                return 0;
            case ':':
                return usage(std::string("option ") + given + " needs a value");
            case '?':
                return usage(std::string("unknown option ") + given);
            default: {
                const char *key = longs[static_cast<size_t>(index)].name;
                int r = static_cast<int>(apply(std::string(key), std::string(optarg)));
                // A bool handler: true goes on, false is a bad value.
                if constexpr (std::is_same_v<decltype(apply(std::string(), std::string())), bool>)
                    r = r ? 0 : kStandinUsage;
                if (r == kStandinUsage)
                    return usage(std::string("bad value for --") + key + ": '" + optarg + "'");
                if (r != 0)
                    return r;
            }
        }
    }
    if (optind < argc)
        return usage(std::string("unexpected argument '") + argv[optind] + "'");
    return -1;
}

#endif
