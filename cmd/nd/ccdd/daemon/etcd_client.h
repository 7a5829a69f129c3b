// etcd v3 client over etcd's JSON gateway (HTTP/1.1 through libcurl): the
// few calls the CCD daemon makes (range, put, txn comparing a key's
// mod_revision, delete, status, member list).
//
// Every call takes a deadline in milliseconds for the whole call, connection
// included; when it passes, the call stops and gives kTimeout, and the request
// may or may not have reached etcd (a put or txn cut at its deadline can still
// be committed: the caller reads back what it needs to know). Without quorum a
// linearizable request of etcd 3.4 hangs until its deadline, so the deadline
// is what bounds an update without quorum. A reply larger than the client's
// bound (max_reply) is cut off and gives kBadReply; nothing an endpoint sends
// is buffered past that bound.
//
// Endpoints are tried in their order: one that refuses the connection (or
// does not accept it before the deadline's share for it) passes the call to
// the next one while the deadline allows. The one that answered is tried first
// by the next call.
//
// A Client is used by one thread at a time; make one per thread.
#ifndef CCDD_ETCD_CLIENT_H
#define CCDD_ETCD_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ccdd_etcd {

enum class Result {
    kOk,
    kUnreachable,  // no endpoint took the connection
    kTimeout,      // the deadline passed first, or etcd gave up on quorum
    kRefused,      // etcd answered with an error of its own (error() tells it)
    kBadReply,     // the reply is not what the API gives, or is too large
};

const char *result_text(Result r);

struct KeyValue {
    std::string key;
    std::string value;
    int64_t create_revision = 0;
    int64_t mod_revision = 0;
    int64_t version = 0;
};

struct RangeReply {
    int64_t revision = 0;  // the store's revision when it answered
    std::vector<KeyValue> kvs;
    bool more = false;  // a limit left keys out
};

// A txn: when every key's mod_revision equals the one given (0: the key does
// not exist), or is less than it for a compare that says so, the puts are made and the delete
// ranges removed, else the ranges are read (one key each).
struct Compare {
    std::string key;
    int64_t mod_revision = 0;
    bool less = false;  // holds when the key's mod_revision is below the one given
};
struct Put {
    std::string key;
    std::string value;
};
// Keys from key up to end (exclusive), removed when a txn's compares hold.
struct DeleteRange {
    std::string key;
    std::string end;
};
struct TxnReply {
    int64_t revision = 0;
    bool succeeded = false;
    std::vector<KeyValue> kvs;  // what the failure ranges found
};

struct StatusReply {
    uint64_t member_id = 0;
    uint64_t leader = 0;  // 0: the member knows no leader
    int64_t raft_term = 0;
};

// The key just past every key that starts with prefix (a range's end).
std::string prefix_end(std::string_view prefix);

class Client {
  public:
    // endpoints: "http://HOST:PORT" each.
    explicit Client(std::vector<std::string> endpoints, size_t max_reply = 64u << 20);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Keys from key up to end (empty end: key alone), at most limit (0: all).
    // serializable answers from the member reached without asking the
    // leader: fast, and possibly stale. keys_only leaves every value out
    // (empty), the revisions still there.
    Result range(std::string_view key, std::string_view end, int64_t limit, bool serializable,
                 int deadline_ms, RangeReply *out, bool keys_only = false);
    Result put(std::string_view key, std::string_view value, int deadline_ms,
               int64_t *revision = nullptr);
    Result txn(const std::vector<Compare> &compares, const std::vector<Put> &puts,
               const std::vector<std::string> &failure_ranges, int deadline_ms, TxnReply *out,
               const std::vector<DeleteRange> &deletes = {});
    Result delete_range(std::string_view key, std::string_view end, int deadline_ms);
    Result status(int deadline_ms, StatusReply *out);
    // The members' names.
    Result member_list(int deadline_ms, std::vector<std::string> *names);

    // What went wrong in the last call that did not give kOk.
    const std::string &error() const { return error_; }

  private:
    Result post(const char *path, const std::string &body, int deadline_ms, std::string *reply);

    std::vector<std::string> endpoints_;
    size_t max_reply_;
    size_t current_ = 0;
    void *curl_ = nullptr;
    std::string error_;
};

}  // namespace ccdd_etcd

#endif
