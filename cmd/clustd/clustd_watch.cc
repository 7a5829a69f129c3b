// clustd_watch: asks the local membership daemon for the cluster state again
// and again through the membership client, and prints a line each time the
// answer changes (for the multi-node tests and the benchmark, and for a look
// at a running node).
//
// Usage: clustd_watch CLUSTER [--interval-ms N] [--for-ms N]
//                     [--until STATE,MASK_A,MASK_B] [--count N]
//
// A line is "<ms since the epoch> <state> <mask A> <mask B>" (state as the
// client converts it, masks in hex), or "<ms> error <membership error text>".
// --until ends at the first answer with that state and masks (status 0);
// --for-ms ends after that long (status 0, or 1 when --until was not met);
// --count N makes N requests and prints their mean latency in microseconds
// ("latency <us>") instead; --floor N prints the mean time of N exchanges of
// the same sizes (20 bytes out, 48 back) over a bare local datagram socket
// pair with a child process ("floor <us>"), the least any exchange can cost.
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cl_stdfds.h"
#include "clustm.h"

namespace {

long long wall_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

long long mono_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool number(std::string_view s, long long *out, int base = 10) {
    if (base == 16 && s.substr(0, 2) == "0x")
        s.remove_prefix(2);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

// Mean microseconds of n request/reply round trips over a datagram socket
// pair, the other end answered by a child process; -1 on failure.
double floor_us(long long n) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        char in[CM_REQUEST_SIZE], out[CM_REPLY_SIZE] = {};
        while (recv(sv[1], in, sizeof in, 0) == static_cast<ssize_t>(sizeof in))
            if (send(sv[1], out, sizeof out, 0) != static_cast<ssize_t>(sizeof out))
                break;
        _exit(0);
    }
    close(sv[1]);
    double result = -1;
    if (pid > 0) {
        char req[CM_REQUEST_SIZE] = {}, rep[CM_REPLY_SIZE];
        long long t0 = mono_us(), i = 0;
        for (; i < n; ++i)
            if (send(sv[0], req, sizeof req, 0) != static_cast<ssize_t>(sizeof req) ||
                recv(sv[0], rep, sizeof rep, 0) != static_cast<ssize_t>(sizeof rep))
                break;
        if (i == n)
            result = static_cast<double>(mono_us() - t0) / static_cast<double>(n);
        // A datagram socket has no end of file: a short datagram ends the child.
        ssize_t w = send(sv[0], req, 1, 0);
        (void)w;
    }
    close(sv[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return result;
}

int usage() {
    fputs(
        "usage: clustd_watch CLUSTER [--interval-ms N] [--for-ms N] "
        "[--until STATE,MASK_A,MASK_B] [--count N]\n"
        "       clustd_watch --floor N\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (cl_std_fds() != 0)
        return 1;
    static const struct option opts[] = {
        {"interval-ms", required_argument, nullptr, 'i'},
        {"for-ms", required_argument, nullptr, 'f'},
        {"until", required_argument, nullptr, 'u'},
        {"count", required_argument, nullptr, 'c'},
        {"floor", required_argument, nullptr, 'F'},
        {nullptr, 0, nullptr, 0},
    };
    long long interval = 20, for_ms = -1, count = 0, floor_n = 0;
    bool until = false;
    long long want[3] = {0, 0, 0};
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        std::string_view v = optarg != nullptr ? optarg : "";
        bool ok = true;
        if (c == 'i')
            ok = number(v, &interval) && interval >= 0;
        else if (c == 'f')
            ok = number(v, &for_ms) && for_ms >= 0;
        else if (c == 'c')
            ok = number(v, &count) && count > 0;
        else if (c == 'F')
            ok = number(v, &floor_n) && floor_n > 0;
        else if (c == 'u') {
            size_t a = v.find(','), b = a == v.npos ? v.npos : v.find(',', a + 1);
            ok = b != v.npos && number(v.substr(0, a), &want[0]) &&
                 number(v.substr(a + 1, b - a - 1), &want[1], 16) &&
                 number(v.substr(b + 1), &want[2], 16);
            until = true;
        } else
            ok = false;
        if (!ok)
            return usage();
    }
    if (floor_n > 0 && optind == argc) {
        double us = floor_us(floor_n);
        if (us < 0) {
            perror("clustd_watch: floor");
            return 1;
        }
        printf("floor %.1f\n", us);
        return 0;
    }
    if (optind + 1 != argc)
        return usage();
    clustm_handle *h = cm_getclustmbyname(argv[optind]);
    if (h == nullptr) {
        cm_perror("clustd_watch");
        return 1;
    }
    cm_control(h, CM_SET_RETRY, reinterpret_cast<void *>(static_cast<intptr_t>(500)));
    cm_control(h, CM_SET_TIMEOUT, reinterpret_cast<void *>(static_cast<intptr_t>(2000)));
    if (count > 0) {
        long long t0 = mono_us();
        for (long long i = 0; i < count; ++i) {
            cm_state st = {};
            if (cm_getstate(h, &st) != 0) {
                cm_perror("clustd_watch");
                cm_freeclustmh(h);
                return 1;
            }
            cm_freestate(&st);
        }
        printf("latency %.1f\n", static_cast<double>(mono_us() - t0) / static_cast<double>(count));
        cm_freeclustmh(h);
        return 0;
    }
    long long end = for_ms >= 0 ? wall_ms() + for_ms : -1;
    std::string last;
    int rc = until ? 1 : 0;
    for (;;) {
        cm_state st = {};
        char line[128];
        bool met = false;
        if (cm_getstate(h, &st) == 0) {
            uint32_t a = st.set_a[0], b = st.set_b[0];
            snprintf(line, sizeof line, "%d %x %x", st.state, a, b);
            met = until && st.state == want[0] && a == want[1] && b == want[2];
            cm_freestate(&st);
        } else {
            snprintf(line, sizeof line, "error %s", cm_sperror());
        }
        if (line != last) {
            printf("%lld %s\n", wall_ms(), line);
            fflush(stdout);
            last = line;
        }
        if (met) {
            rc = 0;
            break;
        }
        if (end >= 0 && wall_ms() >= end)
            break;
        usleep(static_cast<useconds_t>(interval * 1000));
    }
    cm_freeclustmh(h);
    return rc;
}
