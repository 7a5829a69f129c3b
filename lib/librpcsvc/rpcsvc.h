// ONC RPC service loop shared by the daemons and the stand-ins: listening
// sockets, rpcbind registration, record reading with bounds and deadlines,
// dispatch to a procedure table, and replies that never block the loop.
//
// The RPC library is used for XDR only (memory streams, call and reply
// headers); the sockets and the one poll loop are ours, because its server
// side reads a large record on one connection while every other waits, and
// restarts its time-outs on every byte.
//
// Shape of a daemon:
//
//     rpcsvc::Program prog = {CCDD_PROG, CCDD_VERS, procs, 17, &state};
//     rpcsvc::Options opt;
//     opt.name = "ccdd";
//     opt.max_record = 16 << 20;
//     rpcsvc::Server srv(prog, opt);
//     std::string why;
//     if (srv.listen(host_addresses, rpcsvc::kTcp, &why) != 0 ||
//         srv.claim(host, &why) != rpcsvc::Claim::kFree || !srv.register_all(&why))
//         ...;
//     puts("ready");
//     srv.run(&waiting_mask);           // until SIGTERM/SIGINT or stop()
//     srv.unregister_all();
//
// Guarantees of the loop (numbered, as the code refers to them):
//  1. A connection is read only when poll says it is readable, and only
//     without blocking (by a worker, when there are workers): a peer that
//     stops in the middle of a record, at any size, holds up no other.
//  2. A record is at most Options::max_record bytes: a record-marking header
//     that announces more closes the connection before its body is read.
//     Memory for a record grows with the bytes that arrived, never with what
//     a header announces.
//  3. Once the first byte of a record arrived, the whole record must arrive
//     within Options::request_ms; otherwise the connection is closed.
//  4. At most Options::max_connections connections: past it the oldest idle
//     one (no partial record, no request being served or waiting for a
//     worker, no reply pending) is closed to make room; when none is idle
//     the new one is refused.
//  5. Decoded arguments are released on every path, a failed decode
//     included; the reply is released once encoded.
//  6. A connection has at most one request in service and one reply queued;
//     it is not read again until its reply has gone. A reply that the peer
//     does not take within Options::reply_ms closes the connection. Records
//     being read and replies queued hold at most Options::max_buffered bytes
//     in all: a connection whose record or reply would pass it is closed.
//  7. Nothing of a connection stays after it closes; buffers above a small
//     size are given back after each record, and memory is returned to the
//     system after connections holding large buffers close.
//  8. Every wait of the loop has a deadline (the nearest of the record,
//     reply and timer deadlines).
//
// Threads: a Server is used from the thread that runs it, except stop() and
// post(), which any thread (and stop() a signal handler) may call. With
// Options::workers > 0 the loop's thread only accepts, polls and keeps the
// deadlines: a connection that polls readable is handed to one of that many
// threads of a pool, which reads it, runs the handler of a complete record
// and sends what the peer takes of the reply at once, then hands the
// connection back (the rest of a reply is sent by the loop, 6). Handlers
// run several at once, one per connection; the handler and the program's
// context must be safe for that. Datagrams are served on the pool and
// answered by the loop. With 0 (the default) all of it runs on the loop's
// thread, one handler at a time. run() returns once the handlers in hand
// have returned; connections the pool held then are closed.
#ifndef RPCSVC_H
#define RPCSVC_H

#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rpcsvc {

// One request as a handler sees it. Valid only during the handler's call.
struct Call {
    uint32_t xid = 0;
    rpcproc_t proc = 0;
    bool datagram = false;
    // The address the request reached (a node's own address for a daemon
    // that serves several) and the peer's.
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    // The argument bytes exactly as they came, after the call header.
    const char *args = nullptr;
    size_t args_len = 0;
    // The credential's flavour (AUTH_NONE or AUTH_SYS; others are refused
    // before any handler runs). It is not checked for truth by the loop.
    uint32_t cred_flavor = AUTH_NONE;
};

// What a handler asks the loop to do with its request.
enum class Outcome {
    kReply,    // encode the result and send it
    kNoReply,  // send nothing; the connection stays
    kClose,    // send nothing and close the connection (a datagram: nothing)
};

// One procedure: how its arguments and result travel, and its handler. The
// loop allocates zeroed storage of args_size and result_size for each call,
// decodes into the first, calls handler(call, args, result, ctx), encodes
// the result when asked, and then calls release(result, ctx), or
// xdr_free(xdr_result, result) when release is null, whatever the outcome.
// A handler that points the result at storage of its own (a static record)
// gives a release that frees only what it must.
struct Proc {
    xdrproc_t xdr_args = nullptr;
    size_t args_size = 0;
    xdrproc_t xdr_result = nullptr;
    size_t result_size = 0;
    Outcome (*handler)(const Call &call, void *args, void *result, void *ctx) = nullptr;
    void (*release)(void *result, void *ctx) = nullptr;
};

// The program served: procedures indexed by number. A procedure without a
// handler is answered PROC_UNAVAIL, except procedure 0, which answers an
// empty reply when it has none (the null procedure).
struct Program {
    rpcprog_t prog = 0;
    rpcvers_t vers = 0;
    const Proc *procs = nullptr;
    size_t nprocs = 0;
    void *ctx = nullptr;
};

struct Options {
    // Names the daemon in its messages ("ccdd: ...").
    const char *name = "rpcsvc";
    // The largest valid request of the protocol, call header included.
    size_t max_record = 64 * 1024;
    // The largest datagram read (datagram transports).
    size_t max_datagram = 64 * 1024;
    // From a record's first byte to its last (guarantee 3).
    int request_ms = 10000;
    // For a queued reply to be taken by the peer (guarantee 6).
    int reply_ms = 10000;
    size_t max_connections = 256;
    // Bytes of partial records and queued replies of every connection at
    // most (guarantee 6).
    size_t max_buffered = 256u << 20;
    // Handler threads; 0: handlers run on the loop's thread.
    int workers = 0;
    // Where the loop's messages go (one line, without its end); null: standard
    // error as "name: text".
    std::function<void(const std::string &text)> log;
};

// Transports for listen(): connection-oriented, datagram, or both.
enum Transports { kTcp = 1, kUdp = 2 };

// What rpcbind held for the program before this server registers.
enum class Claim {
    kFree,   // nothing, or a stale registration that was cleared
    kLive,   // a live server of root or of this user holds it: do not start
    kError,  // rpcbind could not be asked, or a stale registration not cleared
};

class Server {
  public:
    // program.procs (and what program.ctx points to) must remain live while
    // the server exists.
    Server(const Program &program, const Options &options);
    ~Server();  // closes every socket; does not unregister (unregister_all)
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on each address given (the port in it is ignored), for each
    // transport asked: every address of one family and transport shares one
    // port, so that one registration reaches them all. Duplicates count
    // once. 0, or -1 with *error set and nothing left listening.
    int listen(const std::vector<sockaddr_storage> &addresses, int transports, std::string *error);

    // The addresses name resolves to (inet and inet6, duplicates dropped, in
    // the resolver's order). false with *error on failure.
    static bool resolve(const char *name, std::vector<sockaddr_storage> *out, std::string *error);

    // Asks rpcbind on host about the program's registrations. One whose
    // address has a socket of root or of this process's user behind it is
    // live (kLive, *error says where). Any other is stale: nobody listens
    // there, or a socket of another user holds the port (which no client
    // accepts as the daemon); stale ones are removed, the second kind with a
    // message in the log that the registration was taken back.
    Claim claim(const char *host, std::string *error);

    // Registers the first address of each transport and family listened on.
    // false when rpcbind refuses one (another server registered meanwhile),
    // or cannot be reached (then *unreachable is set, when given); what was
    // registered stays recorded for unregister_all.
    bool register_all(std::string *error, bool *unreachable = nullptr);
    // Removes the registrations this server made, and only those.
    void unregister_all();

    // Serves until stop() is called or, when waiting is given, until a signal
    // that waiting leaves unblocked arrives and its handler sets *stop_flag
    // (ppoll with that mask). 0, or -1 when polling failed.
    int run(const sigset_t *waiting = nullptr, const volatile sig_atomic_t *stop_flag = nullptr);
    // Makes run() return at its next turn, or at once when it has not begun.
    // Async-signal-safe.
    void stop();

    // Extending the loop (loop thread only). add_fd watches fd for events
    // (POLLIN, POLLOUT) and calls cb(revents) on the loop's thread; the fd
    // stays the caller's. add_timer calls cb once, after ms milliseconds;
    // re-arm from cb for a periodic one. Ids are never 0.
    using FdCallback = std::function<void(short revents)>;
    using TimerCallback = std::function<void()>;
    uint64_t add_fd(int fd, short events, FdCallback cb);
    void set_fd_events(uint64_t id, short events);
    void remove_fd(uint64_t id);
    uint64_t add_timer(int ms, TimerCallback cb);
    void cancel_timer(uint64_t id);
    // Runs fn on the loop's thread at its next turn; any thread may call it.
    void post(std::function<void()> fn);

    // How many connections are open now (for tests and diagnostics).
    size_t connections() const;
    // The addresses listened on, ports included, with kTcp or kUdp each.
    std::vector<std::pair<int, sockaddr_storage>> addresses() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// An XDR routine as the RPC calls take it (through void (*)(void), the one
// function type a cast may pass through without a warning).
template <typename F>
xdrproc_t xdrproc(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace rpcsvc

#endif
