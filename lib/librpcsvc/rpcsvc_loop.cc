// RPC service loop: the poll loop, connections and their records, the
// worker pool, and the descriptors and timers a daemon adds.
//
// With workers, the loop only accepts, polls and keeps the deadlines: a
// connection that polls readable is handed to a worker, which reads it
// without blocking, serves a complete record, sends the reply without
// blocking and hands the connection back (Conn says who may touch it). A
// reply the peer does not take at once is left queued for the loop, which
// sends the rest when the peer is ready.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "rpcsvc_impl.h"

namespace rpcsvc {

namespace {

// Per turn and connection, so that one fast sender does not starve others.
constexpr size_t kReadPerTurn = 256 * 1024;
// A record buffer above this is given back once its record is served (7).
constexpr size_t kKeepBuffer = 64 * 1024;
// Given back buffers past this make the loop return memory to the system.
constexpr size_t kTrimAfter = 1 << 20;
// The longest wait without any deadline (8).
constexpr int kMaxWaitMs = 1000;
constexpr int kAcceptsPerTurn = 64;
constexpr int kDatagramsPerTurn = 64;
// Datagrams waiting for a worker at most; more are dropped, as a full
// socket buffer would.
constexpr size_t kDatagramsQueued = 256;

}  // namespace

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Server::Impl::log(const std::string &text) const {
    if (options.log)
        options.log(text);
    else
        fprintf(stderr, "%s: %s\n", options.name, text.c_str());
}

void Server::Impl::wake() {
    uint64_t one = 1;
    ssize_t w = write(wake_fd, &one, sizeof one);
    (void)w;  // a full counter wakes the loop as well
}

void Server::Impl::release(std::vector<char> &buf) {
    if (buf.capacity() > kKeepBuffer) {
        freed_since_trim += buf.capacity();
        std::vector<char>().swap(buf);
    } else {
        buf.clear();
    }
}

// Counts bytes of a record or reply in the total of all connections; when
// bounded, only if they fit (6). Small buffers are counted without the
// check, as they cost the bound little.
bool Server::Impl::take(size_t bytes, bool bounded) {
    size_t cur = held.load(std::memory_order_relaxed);
    do {
        if (bounded && (cur > options.max_buffered || bytes > options.max_buffered - cur))
            return false;
    } while (!held.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
    return true;
}

void Server::Impl::give(size_t bytes) {
    held.fetch_sub(bytes, std::memory_order_relaxed);
}

// Loop thread, never on a connection a worker owns.
void Server::Impl::close_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end())
        return;
    Conn &c = *it->second;
    close(c.fd);
    give(c.in.size() + c.out.size());
    freed_since_trim += c.in.capacity() + c.out.capacity();
    conns.erase(it);
}

// ---- connections -------------------------------------------------------------

void Server::Impl::accept_on(Listener &l) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        int fd =
            accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_paused_until = now_ms() + 100;  // no descriptor now: try again soon
            return;
        }
        if (conns.size() >= options.max_connections) {
            // Make room by closing the oldest idle connection (4).
            uint64_t oldest = 0;
            int64_t when = 0;
            for (const auto &[id, c] : conns) {
                // Ties go to the older connection: one just accepted and not
                // read yet is the last to go.
                if (c->idle() &&
                    (oldest == 0 || c->last_used < when || (c->last_used == when && id < oldest))) {
                    oldest = id;
                    when = c->last_used;
                }
            }
            if (oldest == 0) {
                close(fd);  // every one is in the middle of a request: refused
                continue;
            }
            close_conn(oldest);
        }
        auto c = std::make_unique<Conn>();
        c->id = next_id++;
        c->fd = fd;
        c->peer = peer;
        c->peer_len = plen;
        c->local_len = sizeof c->local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&c->local), &c->local_len) != 0)
            c->local_len = 0;
        c->last_used = now_ms();
        uint64_t id = c->id;
        conns.emplace(id, std::move(c));
    }
}

// Reads what the connection has, without blocking, up to one complete
// record (1, 2, 3). On the loop's thread, or on the worker that owns it.
Read Server::Impl::read_conn(Conn &c) {
    size_t budget = kReadPerTurn;
    while (budget > 0) {
        ssize_t n;
        if (!c.in_frag) {
            n = read(c.fd, c.mark + c.mark_got, 4 - c.mark_got);
            if (n > 0) {
                if (c.mark_got == 0 && c.in.empty() && c.read_deadline == 0)
                    c.read_deadline = now_ms() + options.request_ms;
                c.mark_got += static_cast<size_t>(n);
                budget -= std::min(budget, static_cast<size_t>(n));
                if (c.mark_got == 4) {
                    uint32_t m;
                    memcpy(&m, c.mark, 4);
                    m = ntohl(m);
                    c.last_frag = (m & 0x80000000u) != 0;
                    c.frag_left = m & 0x7fffffffu;
                    c.mark_got = 0;
                    c.in_frag = true;
                    if (c.frag_left > options.max_record ||
                        c.in.size() + c.frag_left > options.max_record)
                        return Read::kClose;  // longer than any valid request (2)
                }
            }
        } else if (c.frag_left > 0) {
            size_t chunk = std::min<size_t>({c.frag_left, budget, 64 * 1024});
            size_t old = c.in.size();
            if (!take(chunk, old + chunk > kKeepBuffer))
                return Read::kClose;  // the records of all would pass the bound (6)
            c.in.resize(old + chunk);
            n = read(c.fd, c.in.data() + old, chunk);
            size_t got = n > 0 ? static_cast<size_t>(n) : 0;
            c.in.resize(old + got);
            give(chunk - got);
            if (n > 0) {
                c.frag_left -= static_cast<uint32_t>(n);
                budget -= static_cast<size_t>(n);
            }
        } else {
            n = 1;  // an empty fragment
        }
        if (n == 0)
            return Read::kClose;  // the peer is gone
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Read::kWait : Read::kClose;
        }
        if (c.in_frag && c.frag_left == 0) {
            c.in_frag = false;
            if (c.last_frag)
                return Read::kRecord;  // not read again until the reply has gone (6)
        }
    }
    return Read::kWait;
}

// Reads the connection and, once a record is complete, serves it and sends
// what the peer takes of the reply at once; the rest stays queued for the
// loop (6). false: the connection is to be closed. On the loop's thread
// without workers, else on the worker that owns the connection.
bool Server::Impl::serve_conn(Conn &c) {
    Read r = read_conn(c);
    if (r != Read::kRecord)
        return r == Read::kWait;
    std::vector<char> record;
    record.swap(c.in);
    give(record.size());
    c.read_deadline = 0;
    Call call;
    call.local = c.local;
    call.local_len = c.local_len;
    call.peer = c.peer;
    call.peer_len = c.peer_len;
    std::vector<char> reply;
    Outcome o = dispatch(program, record.data(), record.size(), &call, &reply);
    c.last_used = now_ms();
    if (record.capacity() <= kKeepBuffer) {
        record.clear();
        c.in.swap(record);  // kept for the next record
    } else {
        freed_since_trim += record.capacity();  // given back (7)
    }
    if (o == Outcome::kClose)
        return false;
    if (o != Outcome::kReply || reply.empty())
        return true;
    if (!take(reply.size(), reply.size() > kKeepBuffer))
        return false;  // no room for the reply (6)
    c.out.swap(reply);
    c.out_off = 0;
    c.write_deadline = c.last_used + options.reply_ms;
    return flush(c);
}

void Server::Impl::read_dgram(Listener &l) {
    dgram_buf.resize(options.max_datagram);
    for (int i = 0; i < kDatagramsPerTurn; ++i) {
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(l.fd, dgram_buf.data(), dgram_buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&peer), &plen);
        if (n < 0)
            return;
        if (static_cast<size_t>(n) > dgram_buf.size() || dgrams_in_service >= kDatagramsQueued)
            continue;  // longer than any valid request, or too many waiting: dropped
        ++dgrams_in_service;
        auto job = std::make_unique<Job>();
        job->dgram_fd = l.fd;
        job->call.datagram = true;
        job->call.local = l.addr;
        job->call.local_len = l.len;
        job->call.peer = peer;
        job->call.peer_len = plen;
        // A datagram carries no record mark: the reply's is cut off again.
        job->record.assign(dgram_buf.data(), dgram_buf.data() + n);
        serve(std::move(job));
    }
}

// ---- service -------------------------------------------------------------------

// Datagrams: served on a worker when there are workers, answered by the loop.
void Server::Impl::serve(std::unique_ptr<Job> job) {
    if (!workers.empty()) {
        {
            std::lock_guard<std::mutex> g(mu);
            todo.push_back(std::move(job));
        }
        work_cv.notify_one();
        return;
    }
    job->outcome =
        dispatch(program, job->record.data(), job->record.size(), &job->call, &job->reply);
    finish(std::move(job));
}

// Readable connections of one turn, each now owned by the worker that takes
// it, go to the pool together.
void Server::Impl::hand_out(std::vector<std::unique_ptr<Job>> *jobs) {
    if (jobs->empty())
        return;
    size_t n = jobs->size();
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto &j : *jobs)
            todo.push_back(std::move(j));
    }
    jobs->clear();
    // One worker woken for each, not every worker for all of them.
    for (size_t i = 0; i < n; ++i)
        work_cv.notify_one();
}

void Server::Impl::worker_main() {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> g(mu);
            work_cv.wait(g, [&] { return workers_stop || !todo.empty(); });
            if (workers_stop)
                return;
            job = std::move(todo.front());
            todo.pop_front();
        }
        if (job->conn != nullptr) {
            job->keep = serve_conn(*job->conn);
        } else {
            job->outcome =
                dispatch(program, job->record.data(), job->record.size(), &job->call, &job->reply);
            std::vector<char>().swap(job->record);
        }
        // One wake for all that finish before the loop drains them: it reads
        // the eventfd before it takes the whole queue (drain_done), so a job
        // added after that finds the queue empty and wakes it again.
        bool first;
        {
            std::lock_guard<std::mutex> g(mu);
            first = done.empty();
            done.push_back(std::move(job));
        }
        if (first)
            wake();
    }
}

// On the loop's thread: a connection comes back from its worker, or a
// datagram's reply goes out.
void Server::Impl::finish(std::unique_ptr<Job> job) {
    if (job->conn != nullptr) {
        Conn &c = *job->conn;
        c.owned = false;
        if (!job->keep)
            close_conn(c.id);
        return;
    }
    --dgrams_in_service;
    if (job->outcome == Outcome::kReply && job->reply.size() > 4)
        sendto(job->dgram_fd, job->reply.data() + 4, job->reply.size() - 4, MSG_DONTWAIT,
               reinterpret_cast<const sockaddr *>(&job->call.peer), job->call.peer_len);
}

// Writes what the peer takes now (6). false: the connection failed.
bool Server::Impl::flush(Conn &c) {
    while (c.out_off < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.out_off += static_cast<size_t>(n);
    }
    give(c.out.size());
    release(c.out);
    c.out_off = 0;
    c.write_deadline = 0;
    c.last_used = now_ms();
    return true;
}

void Server::Impl::drain_done() {
    std::deque<std::unique_ptr<Job>> jobs;
    std::deque<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> g(mu);
        jobs.swap(done);
        fns.swap(posted);
    }
    for (auto &j : jobs)
        finish(std::move(j));
    for (auto &f : fns)
        f();
}

void Server::Impl::start_workers() {
    for (int i = 0; i < options.workers; ++i)
        workers.emplace_back([this] { worker_main(); });
}

// Waits for each worker's job in hand; a connection whose work was left
// queued, was being done or came back unseen is closed, as its state is not
// the loop's to know.
void Server::Impl::stop_workers() {
    {
        std::lock_guard<std::mutex> g(mu);
        workers_stop = true;
    }
    work_cv.notify_all();
    for (std::thread &t : workers)
        t.join();
    workers.clear();
    todo.clear();
    done.clear();
    dgrams_in_service = 0;
    workers_stop = false;
    std::vector<uint64_t> owned;
    for (const auto &[id, c] : conns) {
        if (c->owned)
            owned.push_back(id);
    }
    for (uint64_t id : owned)
        close_conn(id);
}

void Server::Impl::run_timers(int64_t now) {
    while (!timer_order.empty() && timer_order.begin()->first <= now) {
        uint64_t id = timer_order.begin()->second;
        timer_order.erase(timer_order.begin());
        auto it = timers.find(id);
        if (it == timers.end())
            continue;
        TimerCallback cb = std::move(it->second.second);
        timers.erase(it);
        cb();
    }
}

// ---- the server ------------------------------------------------------------------

Server::Server(const Program &program, const Options &options) : impl_(new Impl) {
    impl_->program = program;
    impl_->options = options;
    impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
    impl_->stop_workers();
    for (auto &[id, c] : impl_->conns)
        close(c->fd);
    impl_->conns.clear();
    for (Listener &l : impl_->listeners) {
        close(l.fd);
        if (l.nconf != nullptr)
            freenetconfigent(l.nconf);
    }
    if (impl_->wake_fd >= 0)
        close(impl_->wake_fd);
}

void Server::stop() {
    impl_->stopping = true;
    impl_->wake();
}

void Server::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(impl_->mu);
        impl_->posted.push_back(std::move(fn));
    }
    impl_->wake();
}

size_t Server::connections() const {
    return impl_->conns.size();
}

std::vector<std::pair<int, sockaddr_storage>> Server::addresses() const {
    std::vector<std::pair<int, sockaddr_storage>> out;
    for (const Listener &l : impl_->listeners)
        out.emplace_back(l.dgram ? kUdp : kTcp, l.addr);
    return out;
}

uint64_t Server::add_fd(int fd, short events, FdCallback cb) {
    uint64_t id = impl_->next_id++;
    impl_->watches.emplace(id, FdWatch{fd, events, std::move(cb)});
    return id;
}

void Server::set_fd_events(uint64_t id, short events) {
    auto it = impl_->watches.find(id);
    if (it != impl_->watches.end())
        it->second.events = events;
}

void Server::remove_fd(uint64_t id) {
    impl_->watches.erase(id);
}

uint64_t Server::add_timer(int ms, TimerCallback cb) {
    uint64_t id = impl_->next_id++;
    int64_t at = now_ms() + std::max(ms, 0);
    impl_->timers.emplace(id, std::make_pair(at, std::move(cb)));
    impl_->timer_order.emplace(at, id);
    return id;
}

void Server::cancel_timer(uint64_t id) {
    impl_->timers.erase(id);  // its entry in timer_order is skipped when due
}

int Server::run(const sigset_t *waiting, const volatile sig_atomic_t *stop_flag) {
    Impl &s = *impl_;
    if (s.wake_fd < 0)
        return -1;
    s.start_workers();
    // What each entry of the poll array stands for.
    enum Kind { kWake, kListen, kConn, kWatch };
    struct Slot {
        Kind kind;
        uint64_t id;  // listener index, connection or watch id
    };
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    std::vector<std::unique_ptr<Job>> handoff;
    int rc = 0;
    while (!s.stopping && !(stop_flag != nullptr && *stop_flag)) {
        int64_t now = now_ms();
        s.run_timers(now);
        // Deadlines of records and replies (3, 6).
        std::vector<uint64_t> late;
        int64_t next = now + kMaxWaitMs;
        for (const auto &[id, c] : s.conns) {
            if (c->owned)
                continue;  // its worker reads and sends without waiting
            for (int64_t d : {c->read_deadline, c->write_deadline}) {
                if (d == 0)
                    continue;
                if (d <= now)
                    late.push_back(id);
                else
                    next = std::min(next, d);
            }
        }
        for (uint64_t id : late)
            s.close_conn(id);
        if (!s.timer_order.empty())
            next = std::min(next, s.timer_order.begin()->first);
        if (s.accept_paused_until > now)
            next = std::min(next, s.accept_paused_until);
        if (s.freed_since_trim > kTrimAfter) {
            malloc_trim(0);  // memory back after a flood (7)
            s.freed_since_trim = 0;
        }

        fds.clear();
        slots.clear();
        fds.push_back({s.wake_fd, POLLIN, 0});
        slots.push_back({kWake, 0});
        for (size_t i = 0; i < s.listeners.size(); ++i) {
            if (!s.listeners[i].dgram && s.accept_paused_until > now)
                continue;
            fds.push_back({s.listeners[i].fd, POLLIN, 0});
            slots.push_back({kListen, i});
        }
        for (const auto &[id, c] : s.conns) {
            if (c->owned)
                continue;
            fds.push_back({c->fd, static_cast<short>(!c->out.empty() ? POLLOUT : POLLIN), 0});
            slots.push_back({kConn, id});
        }
        for (const auto &[id, w] : s.watches) {
            fds.push_back({w.fd, w.events, 0});
            slots.push_back({kWatch, id});
        }
        int64_t wait = std::max<int64_t>(next - now, 0);
        timespec ts = {static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L};
        int n = ppoll(fds.data(), fds.size(), &ts, waiting);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            s.log(std::string("poll: ") + strerror(errno));
            rc = -1;
            break;
        }
        for (size_t i = 0; i < fds.size() && n > 0; ++i) {
            short re = fds[i].revents;
            if (re == 0)
                continue;
            const Slot &sl = slots[i];
            switch (sl.kind) {
                case kWake: {
                    uint64_t v;
                    ssize_t r = read(s.wake_fd, &v, sizeof v);
                    (void)r;
                    s.drain_done();
                    break;
                }
                case kListen: {
                    Listener &l = s.listeners[sl.id];
                    if (l.dgram)
                        s.read_dgram(l);
                    else
                        s.accept_on(l);
                    break;
                }
                case kConn: {
                    auto it = s.conns.find(sl.id);
                    if (it == s.conns.end() || it->second->owned)
                        break;
                    Conn &c = *it->second;
                    if (!c.out.empty()) {
                        if (!s.flush(c))
                            s.close_conn(sl.id);
                    } else if (re & (POLLERR | POLLNVAL)) {
                        s.close_conn(sl.id);
                    } else if (!s.workers.empty()) {
                        // POLLHUP too: the read sees the end.
                        c.owned = true;
                        auto job = std::make_unique<Job>();
                        job->conn = &c;
                        handoff.push_back(std::move(job));
                    } else if (!s.serve_conn(c)) {
                        s.close_conn(sl.id);
                    }
                    break;
                }
                case kWatch: {
                    auto it = s.watches.find(sl.id);
                    if (it != s.watches.end()) {
                        FdCallback cb = it->second.cb;  // may remove itself
                        cb(re);
                    }
                    break;
                }
            }
        }
        s.hand_out(&handoff);
    }
    s.stop_workers();
    return rc;
}

}  // namespace rpcsvc
