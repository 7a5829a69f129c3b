// One node's copy of a cluster's CCD, kept in step with the versions
// committed in etcd (the design note and the states are at the head of
// ccdd_replica.cc).
#ifndef CCDD_REPLICA_H
#define CCDD_REPLICA_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ccdd.h"
#include "ccdd_change.h"
#include "ccdd_config.h"
#include "ccdd_db.h"
#include "ccdd_index.h"
#include "ccdd_record.h"
#include "etcd_client.h"
#include "etcd_watch.h"

namespace ccdd_daemon {

enum class State {
    kStarting,    // nothing known of the cluster yet
    kUnseeded,    // etcd holds no CCD for the cluster
    kCatchingUp,  // the cluster has versions this node's file lacks
    kServing,     // the file holds the cluster's latest version
    kNoQuorum,    // etcd cannot be reached, or has no majority
};

const char *state_name(State s);

// Deadlines of the calls into etcd, in milliseconds.
struct Deadlines {
    int poll = 500;        // a serializable read of the head, at a watch notice
    int quorum = 1000;     // a linearizable read: is there a majority?
    int no_quorum = 4000;  // a change keeps trying that read this long
                           // before it answers 64 (an election passes)
    int commit = 2000;     // the update's txn
    int resolve = 3000;    // finding out what became of a txn cut at its deadline
    int fetch = 5000;      // reading log entries or a snapshot
};

class Replica {
  public:
    Replica(const Config &config, const Deadlines &deadlines = Deadlines());
    ~Replica();
    Replica(const Replica &) = delete;
    Replica &operator=(const Replica &) = delete;

    // Start-up. Opens the local CCD file and compares it with the cluster's.
    // 0 when serving can begin (in whatever state: catching up, without
    // quorum, unseeded); otherwise a refusal (*why tells it, for the
    // operator): a local generation newer than the cluster's.
    int start(std::string *why);

    // Seeds etcd from the local CCD file (which must verify), once: refused
    // when the cluster has a CCD in etcd already. 0, or -1 with *why.
    int seed(std::string *why);

    // The periodic turn of the background work: a linearizable read of
    // etcd's head (the quorum check, and the fallback should the watch miss
    // a version), catching up on new versions. Bounded by the deadlines.
    void tick();

    // The watch on etcd's head: a thread of its own that calls wake with a
    // revision (0: none in particular) whenever a version may have been
    // committed, or a stream was opened again; the owner then runs watched()
    // on its own thread. Logged when the stream breaks and when it is back.
    // Started from the revision last read, so nothing committed after it is
    // missed. false when the thread could not be started.
    bool start_watch(std::function<void(int64_t revision)> wake);
    // Ends the watch's thread; wake is not called once it returns.
    void stop_watch();
    // The turn a watch notice asks for: the head is read from the node's
    // member, and through the leader when that member has not reached the
    // revision yet, then handled as tick() does. false when a change held
    // the engine and nothing was done: the caller tries again soon.
    bool watched(int64_t revision);

    // Answers a change request (procedures 1, 3, 4, 11, 16): the result code.
    int change(int proc, const ccdd_union_req &req);

    // Answers a query from the index of the local version (the engine
    // answers the few the index leaves to it); the reply's allocations are
    // released with ccdd_query_res_free. Any thread, several at once.
    ccdd_trans_res query(const ccdd_query_req &req);

    // The generation an attach reports, and whether attach answers 0. Any
    // thread.
    int32_t gennum() const;
    bool valid() const;
    State state() const { return state_.load(); }
    const std::string &cluster() const { return config_.cluster; }

#ifdef CLUSTER_TEST_SEAMS
    // Test builds: a change's commit txn is handed to the seam instead of
    // etcd; it may send it (or not, or later) and gives the result the change
    // sees, as a lost answer or a cut deadline would.
    using CommitSeam = std::function<ccdd_etcd::Result(const std::vector<ccdd_etcd::Compare> &,
                                                       const std::vector<ccdd_etcd::Put> &,
                                                       ccdd_etcd::TxnReply *)>;
    void set_commit_seam(CommitSeam seam) {
        commit_seam_ = std::move(seam);
    }
#endif

  private:
    void set_state(State s, const std::string &why = "");
    int open_local();
    bool valid_locked() const {
        return db_.state == CCD_DB_VALID;
    }
    void set_membership(const std::string &members, int restore);
    // Reads the head: *present with its generation and mod_revision (0 when
    // absent). Its value is fetched and decoded only when its mod_revision
    // is not the one last known.
    ccdd_etcd::Result read_head(bool linearizable, int deadline, bool *present, int32_t *gennum,
                                int64_t *mod_rev);
    // tick() and watched() with the engine held: the head read (through the
    // leader when linearizable, or when the local read is older than want),
    // then what it asks for.
    void turn(bool linearizable, int64_t want);
    void on_notice(const ccdd_etcd::WatchNotice &n);
    // The head's generation and mod_revision, always set together.
    void know_head(int32_t gennum, int64_t mod_rev) {
        head_gennum_ = gennum;
        head_rev_ = mod_rev;
    }
    // Makes the local file hold version target or later; false when it
    // could not (state says why).
    bool catch_up(int32_t target);
    // Applies one committed update; the engine's result.
    int apply(const ccdd_record::Op &op);
    // Replaces the local file by the cluster's snapshot, then catches up.
    bool repair(const std::string &why);
    void same_generation();
    int install_snapshot(const ccdd_record::Snapshot &snap);
    // commit_rev: the etcd revision at which this node committed db_'s
    // generation.
    void maybe_snapshot(int64_t commit_rev);
    std::string next_origin();

    Config config_;
    Deadlines dl_;
    ccdd_etcd::Client etcd_;
    // Threads: changes, the background turn and start-up take engine_mu_
    // (the database, the etcd client and the fields below); queries read the
    // index, which is replaced whole under index_mu_ once a version is
    // installed, and take engine_mu_ only for what the index leaves to the
    // engine.
    std::mutex engine_mu_;
    mutable std::mutex index_mu_;
    std::shared_ptr<const Index> index_;
    std::shared_ptr<const Index> current_index() const;

    ccd_db db_{};
    std::atomic<State> state_{State::kStarting};
    // The head as last known (read, seeded or committed here): its
    // generation and the mod_revision of the value that holds it.
    int32_t head_gennum_ = -1;
    int64_t head_rev_ = 0;
    std::string bad_head_;  // the last head refused, so it is logged once
    uint64_t counter_ = 0;
    std::string host_;
#ifdef CLUSTER_TEST_SEAMS
    CommitSeam commit_seam_;
#endif
    // The revision a watch starts at: past the store revision of the last
    // read of the head (any thread).
    std::atomic<int64_t> watch_from_{0};
    std::function<void(int64_t)> wake_;
    bool watch_broken_ = false;  // the watch's thread only: logged once
    // Last, so that it goes first: its thread uses the fields above.
    std::unique_ptr<ccdd_etcd::Watch> watch_;
};

}  // namespace ccdd_daemon

#endif
