// LeakSanitizer in test executables that make RPC clients. Leaks of the RPC
// library itself, which it would otherwise report in every such test: its cache of rpcbind
// addresses, which drops entries without freeing them, and the empty address text of a lookup that
// found nothing (also in a listing of every registration). Frames of our own code never match
// these names.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:clnt_tp_create_timed\n"
           "leak:__rpcb_findaddr_timed\n"
           "leak:rpcb_getaddr\n"
           "leak:rpcb_getmaps\n";
}

// The RPC library is built without frame pointers: the fast unwinder stops
// inside it, before the names above, so the slow one is used.
extern "C" const char *__lsan_default_options() {
    return "fast_unwind_on_malloc=0";
}
