// How a daemon stops: SIGTERM or SIGINT sets cl_stop. The two signals stay
// blocked except inside the daemon's wait (ppoll with the mask that
// cl_stop_signals returns), so one that arrives between the test of cl_stop
// and the wait still ends that wait. Call it before any thread starts: the
// threads inherit the mask and so never take the signals themselves.
#ifndef CL_SIGNALS_H
#define CL_SIGNALS_H

#include <pthread.h>
#include <signal.h>

inline volatile sig_atomic_t cl_stop = 0;

inline void cl_on_stop(int) {
    cl_stop = 1;
}

// Installs the stop handler, ignores SIGPIPE (a peer that goes away is not a
// reason to stop) and returns the mask to wait with.
inline sigset_t cl_stop_signals() {
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction sa = {};
    sa.sa_handler = cl_on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return waiting;
}

#endif
