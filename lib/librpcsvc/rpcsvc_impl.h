// RPC service loop: the server's inner records, shared by its source files.
#ifndef RPCSVC_IMPL_H
#define RPCSVC_IMPL_H

#include <netconfig.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "rpcsvc.h"

namespace rpcsvc {

// Decodes one complete record, runs its procedure and leaves the reply
// (record mark included) in *reply, empty when there is none to send.
Outcome dispatch(const Program &program, const char *record, size_t len, Call *call,
                 std::vector<char> *reply);

// The uid owning a socket bound at addr for protocol (IPPROTO_TCP: a
// listening one; IPPROTO_UDP: any): 0 with *uid set, ENOENT when there is
// none, another errno when the kernel could not be asked.
int socket_owner(int protocol, const sockaddr_storage &addr, unsigned *uid);

int64_t now_ms();

struct Listener {
    int fd = -1;
    bool dgram = false;
    sockaddr_storage addr{};
    socklen_t len = 0;
    netconfig *nconf = nullptr;
    bool first = false;       // carries the registration of its transport
    bool registered = false;  // this server registered it
};

// One connection. Its states: idle (between records), reading (a record
// started: deadline set), owned (its work is being done off the loop: a
// worker reads it, serves its record and sends the reply), replying (output
// queued: reply deadline set). Owned and replying connections are not read
// by the loop, and an owned one is touched by no thread but its worker's:
// the loop leaves it out of its poll set, its deadlines and its evictions
// until the worker hands it back.
struct Conn {
    uint64_t id = 0;
    int fd = -1;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = 0, peer_len = 0;
    unsigned char mark[4] = {};
    size_t mark_got = 0;
    uint32_t frag_left = 0;  // body bytes of the current fragment still to come
    bool in_frag = false;    // the current fragment's mark was read
    bool last_frag = false;
    std::vector<char> in;  // the record so far
    int64_t read_deadline = 0;
    bool owned = false;  // the loop's thread alone reads and writes it
    std::vector<char> out;
    size_t out_off = 0;
    int64_t write_deadline = 0;
    int64_t last_used = 0;
    bool idle() const { return !owned && out.empty() && mark_got == 0 && !in_frag && in.empty(); }
};

// Work handed to a worker, and what comes back: a readable connection
// (conn set), or a datagram's record.
struct Job {
    Conn *conn = nullptr;  // owned by the worker until the job comes back
    bool keep = true;      // false: the worker found the connection to close
    int dgram_fd = -1;
    Call call;
    std::vector<char> record;
    std::vector<char> reply;
    Outcome outcome = Outcome::kNoReply;
};

// What reading a connection came to.
enum class Read {
    kWait,    // nothing more now: poll again
    kRecord,  // a complete record is in Conn::in
    kClose,   // the peer is gone, broke a bound (2, 6) or failed
};

struct FdWatch {
    int fd;
    short events;
    Server::FdCallback cb;
};

struct Server::Impl {
    Program program;
    Options options;
    std::vector<Listener> listeners;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    uint64_t next_id = 1;
    int wake_fd = -1;  // eventfd: stop(), post() and finished jobs
    std::atomic<bool> stopping{false};
    std::atomic<size_t> freed_since_trim{0};
    // Bytes of Conn::in and Conn::out of every connection (6); workers
    // change it for the connections they own.
    std::atomic<size_t> held{0};
    int64_t accept_paused_until = 0;
    std::vector<char> dgram_buf;
    size_t dgrams_in_service = 0;

    std::map<uint64_t, FdWatch> watches;
    std::multimap<int64_t, uint64_t> timer_order;
    std::map<uint64_t, std::pair<int64_t, TimerCallback>> timers;

    std::mutex mu;  // guards the three queues and posted
    std::condition_variable work_cv;
    std::deque<std::unique_ptr<Job>> todo, done;
    std::deque<std::function<void()>> posted;
    std::vector<std::thread> workers;
    bool workers_stop = false;

    void log(const std::string &text) const;
    void wake();
    void start_workers();
    void stop_workers();
    void close_conn(uint64_t id);
    void accept_on(Listener &l);
    Read read_conn(Conn &c);
    bool serve_conn(Conn &c);
    void hand_out(std::vector<std::unique_ptr<Job>> *jobs);
    void read_dgram(Listener &l);
    void serve(std::unique_ptr<Job> job);
    void finish(std::unique_ptr<Job> job);
    bool flush(Conn &c);
    void drain_done();
    void run_timers(int64_t now);
    void worker_main();
    void release(std::vector<char> &buf);
    bool take(size_t bytes, bool bounded);
    void give(size_t bytes);
};

}  // namespace rpcsvc

#endif
