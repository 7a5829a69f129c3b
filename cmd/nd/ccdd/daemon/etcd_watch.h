// A watch on one etcd key over the JSON gateway (POST /v3/watch: a stream of
// JSON messages, one a line), kept open by a thread of its own.
//
// The thread connects to the endpoints in their order and starts the watch
// at the revision from() gives (called before each connection, so a watch
// started again goes on where its owner says it stands). Every message of
// the stream that reads as the API gives it is handed to the notice callback
// on that thread: the stream's start, each change of the key (its
// mod_revision), a compaction past the start revision or a cancel (the
// stream is then closed and made again, at the compaction's revision at
// least), a progress notice. A stream that breaks (the endpoint gone, a
// reset, an error message, etcd closing it) is said once as kBroken with the
// reason, and made again on the next endpoint after a back-off that doubles
// from backoff_min_ms to backoff_max_ms and starts again once a stream
// opened.
//
// Bounds: a message is at most max_message bytes (a line longer than that
// is refused and the stream dropped); nothing else is buffered. A message
// that does not read (not JSON, not the API's shape, a key that is not the
// one watched) is refused as kBroken with the reason and the stream is
// dropped: nothing of it reaches the caller as a change. Every connection is
// closed when its stream ends; one descriptor at most is open at a time.
//
// stop() (and the destructor) ends the thread promptly, whatever the stream
// is doing: a wait on the network or the back-off is cut at once.
#ifndef CCDD_ETCD_WATCH_H
#define CCDD_ETCD_WATCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ccdd_etcd {

struct WatchNotice {
    enum Kind {
        kCreated,    // a stream is open: changes from now on are seen
        kChanged,    // the key was put or deleted (revision: its mod_revision)
        kCompacted,  // history before revision is gone; the stream is made again
        kCanceled,   // etcd ended the watch (why); the stream is made again
        kProgress,   // nothing changed up to revision
        kBroken,     // the stream is gone (why); it is made again after a back-off
    };
    Kind kind = kCreated;
    int64_t revision = 0;
    std::string why;
    std::string endpoint;
};

struct WatchOptions {
    size_t max_message = 64u << 20;
    int connect_ms = 1000;
    int backoff_min_ms = 100;
    int backoff_max_ms = 2000;
};

class Watch {
  public:
    using Notice = std::function<void(const WatchNotice &)>;
    using From = std::function<int64_t()>;

    // Nothing runs until start().
    Watch(std::vector<std::string> endpoints, std::string key, From from, Notice notice,
          WatchOptions options = WatchOptions());
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // Starts the thread (once); false when it could not be started.
    bool start();
    // Ends the stream and the thread; the notice callback is not called
    // after it returns. Any thread but the watch's own.
    void stop();

  private:
    void run();
    // One stream on one endpoint, to its end: why it ended ("" when
    // stopped). *opened: etcd created the watch; *again: etcd ended it
    // (compaction, cancel) rather than the stream breaking.
    std::string stream(const std::string &endpoint, int64_t from, bool *opened, bool *again);
    bool wait_ms(int ms);  // false when stopped during the wait

    std::vector<std::string> endpoints_;
    std::string key_;
    From from_;
    Notice notice_;
    WatchOptions opt_;
    int64_t compacted_ = 0;  // the start revision is at least this
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // multi_ against stop()'s wake-up
    void *multi_ = nullptr;
    std::thread thread_;
};

}  // namespace ccdd_etcd

#endif
