// How a stand-in stops: SIGTERM or SIGINT sets standin_stop. The two signals
// stay blocked except inside the stand-in's wait (ppoll with the mask that
// standin_stop_signals returns), so one that arrives between the test of
// standin_stop and the wait still ends that wait.
#ifndef STANDIN_SIGNALS_H
#define STANDIN_SIGNALS_H

#include <signal.h>

inline volatile sig_atomic_t standin_stop = 0;

inline void standin_on_stop(int) {
    standin_stop = 1;
}

// Installs the stop handler, ignores SIGPIPE (a client that goes away is not
// a reason to stop) and returns the mask to wait with.
inline sigset_t standin_stop_signals() {
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction sa = {};
    sa.sa_handler = standin_on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return waiting;
}

#endif
