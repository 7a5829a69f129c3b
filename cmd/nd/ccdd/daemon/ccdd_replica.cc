// One node's copy of a cluster's CCD, kept in step through etcd.
//
// Design. etcd is the authority on which versions of the CCD exist; each
// node's CCD file is a copy that the engine writes. A version is made once,
// by the node that commits it, as an engine update (ccdd_record.h: the
// operation and every value of the new consistency record, date and member
// list included); every node then makes the same version from the previous
// one through the same engine entry (ccdupdate: shadow, update lock, on disk
// before the lock goes), so every node's file ends byte for byte the same.
// Each update also names the checksum of the version it was built on, so a
// node never applies it to a file that is not that version.
//
// States (Replica::state_, moved by set_state only):
//   starting     before start() has seen etcd.
//   unseeded     etcd holds no CCD for the cluster: queries are answered from
//                the local file, changes with 31, until `ccdd --seed` on one
//                node puts that node's file into etcd (never done implicitly).
//   catching up  the node was away (started, without quorum) or is more
//                than kRoutineLag versions behind etcd's head: the missing
//                updates are read from the log and applied in order (a file
//                that does not verify, or a log entry that does not fit, is
//                replaced by the cluster's snapshot first, with a log line).
//                Queries and changes answer 4, which the client repeats.
//   serving      the local file holds etcd's head, or a version at most
//                kRoutineLag behind it that the node is installing the rest
//                on (queries answer from the whole version it has).
//   no quorum    etcd cannot be reached or has no majority: queries are
//                answered from the local file; changes answer 64 ("lack of
//                majority quorum") within the quorum read's deadline.
//
// Invariants.
//   1. The local file only ever moves forward along etcd's log: a version is
//      installed only when it is committed, and never over a newer one. A
//      node whose file is newer than the cluster's head refuses to start.
//   2. A change is answered 0 only once it is committed in etcd and this
//      node's file holds it. It is committed with a txn that compares the
//      head's mod_revision with the one the change was checked against, so
//      two nodes never commit two versions of one generation; the loser
//      catches up and checks the change again (kRebuilds times, then 4).
//   3. A change that was not committed is answered 64 or 4; a txn cut at its
//      deadline is settled before the answer: a fence (a txn that rewrites
//      the head it was built on) makes sure it can no longer commit, or the
//      log shows that it did. Fenced, the change is 64 (a late arrival of
//      its txn compares an old revision and fails); found in the log under
//      this node's origin, it is installed and answered 0; another node's
//      version there, it is checked again on that one. Only when the fence
//      itself cannot be made (no majority for the whole resolve deadline)
//      is the outcome left open: 64, with a log line, and the log decides.
//   4. Nothing read from etcd is installed unless it decodes as a value this
//      daemon writes and fits the local version; anything else is logged
//      and left alone.
//
// New versions. A version committed by another node reaches this one
// through a watch on the head key (etcd_watch.h: a thread of its own, which
// only wakes the daemon's loop; nothing from the stream is installed). Each
// notice runs watched() on the loop: the head is read from the node's member
// (through the leader when that member has not reached the revision the
// watch told), and a new version is fetched, verified and installed as any
// other is. The watch starts past the store revision of the last read, so
// nothing committed after that read is missed; a stream that breaks is made
// again on the next endpoint after a bounded back-off, and the head is read
// once when it is open again. tick(), once a second, reads the head through
// the leader: the quorum check, and the fallback for a stream that stalls
// without breaking.
//
// Storage. etcd runs with --max-request-bytes above the largest value (the
// snapshot of a 10^5-row CCD is about 10 MB), so nothing is split: an
// update's value is small; the snapshot (a whole file) is rewritten every
// kSnapshotEvery generations by the committing node, and in the same txn the
// log entries more than kLogKept below it are removed, so etcd holds at most
// kSnapshotEvery + kLogKept of them. The txn holds only when the snapshot in
// place was written before that node's commit, so snapshots only move
// forward and an entry goes only once a snapshot that covers it is in place.
// A node within kLogKept of the snapshot catches up from the log; one further
// behind finds its next generation missing and installs the snapshot first.
// etcd's own history is compacted by its --auto-compaction settings.
#include "ccdd_replica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ccdd_consistency.h"
#include "ccdd_server.h"

namespace ccdd_daemon {

namespace {

// Message numbers of the daemon (identifier QUAMcluster.ccd.ccdd.N).
constexpr int kMsgNotice = 2600;   // a repair, a seed, a state change
constexpr int kMsgWarning = 3600;  // quorum lost
constexpr int kMsgError = 4600;    // a value refused, a file that cannot be kept

constexpr int kRebuilds = 3;
constexpr int32_t kSnapshotEvery = 100;
// Log entries kept below the latest snapshot, for nodes a little behind it.
constexpr int32_t kLogKept = 100;
constexpr int64_t kLogBatch = 64;
// The bound on one message of the watch's stream: an event carries the
// head's value, which after a restore holds a whole CCD (as base64).
constexpr size_t kMaxWatchMessage = ccdd_record::kMaxData / 3 * 4 + (1u << 20);
// Versions a serving node may be behind and still answer while it installs
// them.
constexpr int32_t kRoutineLag = 16;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool read_whole(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out->size() <= ccdd_record::kMaxData)
        out->append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool quorum_lost(ccdd_etcd::Result r) {
    return r == ccdd_etcd::Result::kTimeout || r == ccdd_etcd::Result::kUnreachable;
}

}  // namespace

const char *state_name(State s) {
    switch (s) {
        case State::kStarting:
            return "starting";
        case State::kUnseeded:
            return "unseeded";
        case State::kCatchingUp:
            return "catching up";
        case State::kServing:
            return "serving";
        case State::kNoQuorum:
            return "without quorum";
    }
    return "?";
}

Replica::Replica(const Config &config, const Deadlines &deadlines)
    : config_(config), dl_(deadlines), etcd_(config.endpoints) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    host_ = host;
}

Replica::~Replica() {
    stop_watch();
    ccdclose(&db_);
    ccdd_free_synclist(&db_);
}

void Replica::set_state(State s, const std::string &why) {
    if (s == state_)
        return;
    int number = s == State::kNoQuorum ? kMsgWarning : kMsgNotice;
    ccdd_err(number, "cluster %s: %s%s%s", config_.cluster.c_str(), state_name(s),
             why.empty() ? "" : ": ", why.c_str());
    state_ = s;
}

std::shared_ptr<const Index> Replica::current_index() const {
    std::lock_guard<std::mutex> g(index_mu_);
    return index_;
}

int32_t Replica::gennum() const {
    std::shared_ptr<const Index> ix = current_index();
    return ix ? ix->gennum() : -1;
}

bool Replica::valid() const {
    return current_index() != nullptr;
}

// The index of the version before stays in service while the file is
// reopened (it is a whole version too); it goes only when the open fails.
int Replica::open_local() {
    ccdclose(&db_);
    ccdd_free_synclist(&db_);
    db_.name = config_.ccd.c_str();
    db_.node_count = static_cast<int16_t>(config_.nodes);
    db_.node_id = static_cast<int16_t>(config_.node);
    db_.state = CCD_DB_INVALID;
    int r = ccdopen(&db_, CCD_OPEN_SYNCLIST);
    if (r != CCD_R_SUCCEED) {
        std::lock_guard<std::mutex> g(index_mu_);
        index_.reset();
        return r;
    }
    db_.state = CCD_DB_VALID;
    db_.free_flag = 1;
    std::shared_ptr<const Index> ix(Index::build(&db_));
    if (!ix) {
        ccdclose(&db_);
        db_.state = CCD_DB_INVALID;
        std::lock_guard<std::mutex> g(index_mu_);
        index_.reset();
        return CCD_R_MALLOC;
    }
    std::lock_guard<std::mutex> g(index_mu_);
    index_ = std::move(ix);
    return CCD_R_SUCCEED;
}

// The engine writes a record's member list and restore flag from the
// membership in db: set so that it writes exactly the committed ones (with
// no node counted up, restore mode 4 keeps the saved flag).
void Replica::set_membership(const std::string &members, int restore) {
    memset(db_.member_set, 0, sizeof db_.member_set);
    int top = 0;
    size_t at = 0;
    while (at < members.size()) {
        size_t comma = members.find(',', at);
        int n = atoi(members.substr(at, comma - at).c_str());
        if (n >= 0 && n < CCD_MEMBER_WORDS * 32) {
            db_.member_set[n / 32] |= 1u << (n % 32);
            top = n + 1 > top ? n + 1 : top;
        }
        at = comma == std::string::npos ? members.size() : comma + 1;
    }
    db_.node_count = static_cast<int16_t>(top > 0 ? top : 1);
    db_.up_count = 0;
    db_.saved_restore = restore;
}

// A look at the head reads its revision alone: after a restore the head's
// value holds a whole CCD, too much to fetch and decode on every turn. The
// value is read (and the revision taken from that read, so the two are of
// one version) only when the revision is not the one known. Each read moves
// the watch's start past the store revision it was made at.
ccdd_etcd::Result Replica::read_head(bool linearizable, int deadline, bool *present,
                                     int32_t *gennum, int64_t *mod_rev) {
    std::string key = ccdd_record::head_key(config_.cluster);
    ccdd_etcd::RangeReply r;
    ccdd_etcd::Result res = etcd_.range(key, "", 0, !linearizable, deadline, &r, true);
    *present = false;
    *gennum = -1;
    *mod_rev = 0;
    if (res == ccdd_etcd::Result::kOk && r.revision >= watch_from_)
        watch_from_ = r.revision + 1;
    if (res != ccdd_etcd::Result::kOk || r.kvs.empty())
        return res;
    if (head_gennum_ < 0 || r.kvs[0].mod_revision != head_rev_) {
        res = etcd_.range(key, "", 0, !linearizable, deadline, &r);
        if (res != ccdd_etcd::Result::kOk || r.kvs.empty())
            return res;
        ccdd_record::Op op;
        std::string why;
        if (!ccdd_record::decode(r.kvs[0].value, &op, &why)) {
            if (bad_head_ != r.kvs[0].value) {
                ccdd_err(kMsgError, "cluster %s: etcd's head is refused, never installed: %s",
                         config_.cluster.c_str(), why.c_str());
                bad_head_ = r.kvs[0].value;
            }
            return ccdd_etcd::Result::kBadReply;
        }
        know_head(op.gennum, r.kvs[0].mod_revision);
    }
    *present = true;
    *gennum = head_gennum_;
    *mod_rev = head_rev_;
    return res;
}

int Replica::start(std::string *why) {
    std::lock_guard<std::mutex> g(engine_mu_);
    // A lock left by a daemon killed in the middle of a rewrite: the
    // engine's recovery puts the file back to a whole version first (the
    // previous one, from its shadow, when the rewrite did not finish).
    if (ccdd_lock_state(nullptr) == CCDD_LOCK_STALE) {
        int done = 0;
        int r = ccdd_recover(config_.ccd.c_str(), &done);
        if (done & CCDD_RECOVER_MOVED_BACK)
            ccdd_err(kMsgNotice, "cluster %s: %s moved back after an interrupted update",
                     config_.cluster.c_str(), config_.ccd.c_str());
        else if (r != CCD_R_SUCCEED)
            ccdd_err(kMsgError,
                     "cluster %s: %s does not verify after an interrupted update "
                     "(result %d)",
                     config_.cluster.c_str(), config_.ccd.c_str(), r);
    }
    int local = open_local();
    if (local != CCD_R_SUCCEED)
        ccdd_err(kMsgError, "cluster %s: the CCD file %s does not open or verify (result %d)",
                 config_.cluster.c_str(), config_.ccd.c_str(), local);
    bool present = false;
    int32_t head_gen = -1;
    int64_t rev = 0;
    ccdd_etcd::Result r = read_head(true, dl_.quorum, &present, &head_gen, &rev);
    if (quorum_lost(r)) {
        set_state(State::kNoQuorum, etcd_.error());
        return 0;
    }
    if (r != ccdd_etcd::Result::kOk)
        return 0;  // a refused head: logged; the next turns look again
    if (!present) {
        set_state(State::kUnseeded, "no CCD in etcd yet: seed it once with ccdd --seed");
        return 0;
    }
    if (local == CCD_R_SUCCEED && db_.gennum > head_gen) {
        *why = "the CCD file " + config_.ccd + " has generation " + std::to_string(db_.gennum) +
               ", newer than the cluster's " + std::to_string(head_gen) +
               ": not starting. Compare the two (ccdfile verify) and restore the one to keep";
        return -1;
    }
    if (local != CCD_R_SUCCEED) {
        repair("the file does not verify (result " + std::to_string(local) + ")");
        return 0;
    }
    if (db_.gennum == head_gen) {
        same_generation();
        return 0;
    }
    catch_up(head_gen);
    return 0;
}

// A file at the cluster's generation may still not be its version (each
// node's first file, or one restored by hand): the snapshot shows it when it
// is of that generation.
void Replica::same_generation() {
    ccdd_etcd::RangeReply s;
    ccdd_record::Snapshot snap;
    std::string text, err;
    if (etcd_.range(ccdd_record::snap_key(config_.cluster), "", 0, false, dl_.fetch, &s) ==
            ccdd_etcd::Result::kOk &&
        !s.kvs.empty() && ccdd_record::decode(s.kvs[0].value, &snap, &err) &&
        snap.gennum == db_.gennum && read_whole(config_.ccd, &text) && text != snap.file) {
        repair("the file differs from the cluster's version of the same generation");
        return;
    }
    set_state(State::kServing);
}

int Replica::seed(std::string *why) {
    std::lock_guard<std::mutex> g(engine_mu_);
    int r = open_local();
    if (r != CCD_R_SUCCEED) {
        *why = "the CCD file " + config_.ccd + " does not open or verify (result " +
               std::to_string(r) + ")";
        return -1;
    }
    std::string file;
    if (!read_whole(config_.ccd, &file) || file.size() > ccdd_record::kMaxData) {
        *why = "the CCD file " + config_.ccd + " cannot be read whole";
        return -1;
    }
    ccdd_record::Op op;
    op.gennum = db_.gennum;
    op.base_checksum = db_.checksum;
    op.date = db_.date;
    op.members = db_.members;
    op.restore = db_.restore == 3 ? 3 : 4;
    op.code = 0;
    op.origin = next_origin();
    std::string value = ccdd_record::encode(op);
    ccdd_record::Snapshot snap{db_.gennum, file};
    ccdd_etcd::TxnReply t;
    ccdd_etcd::Result res = etcd_.txn(
        {{ccdd_record::head_key(config_.cluster), 0}, {ccdd_record::snap_key(config_.cluster), 0}},
        {{ccdd_record::head_key(config_.cluster), value},
         {ccdd_record::log_key(config_.cluster, op.gennum), value},
         {ccdd_record::snap_key(config_.cluster), ccdd_record::encode(snap)}},
        {ccdd_record::head_key(config_.cluster)}, dl_.fetch, &t);
    if (res != ccdd_etcd::Result::kOk) {
        *why = std::string("etcd: ") + ccdd_etcd::result_text(res) + ": " + etcd_.error();
        return -1;
    }
    if (!t.succeeded) {
        *why = "the cluster " + config_.cluster +
               " has a CCD in etcd already: seeding is done once, on one node";
        return -1;
    }
    ccdd_err(kMsgNotice, "cluster %s: etcd seeded from %s, generation %d", config_.cluster.c_str(),
             config_.ccd.c_str(), static_cast<int>(op.gennum));
    know_head(op.gennum, t.revision);
    set_state(State::kServing);
    return 0;
}

void Replica::tick() {
    // A change under way holds the lock across its etcd calls: this turn
    // is skipped rather than holding up the loop.
    std::unique_lock<std::mutex> g(engine_mu_, std::try_to_lock);
    if (g.owns_lock())
        turn(true, 0);
}

bool Replica::watched(int64_t revision) {
    std::unique_lock<std::mutex> g(engine_mu_, std::try_to_lock);
    if (!g.owns_lock())
        return false;
    turn(false, revision);
    return true;
}

void Replica::turn(bool linearizable, int64_t want) {
    bool present = false;
    int32_t head_gen = -1;
    int64_t rev = 0;
    // Without a majority, or before the cluster is known, only a read
    // through the leader tells anything.
    bool linear = linearizable || state_ == State::kNoQuorum || state_ == State::kStarting;
    ccdd_etcd::Result r =
        read_head(linear, linear ? dl_.quorum : dl_.poll, &present, &head_gen, &rev);
    // The watch may be served by another member than the one read: one that
    // has not reached the revision it told is passed by for the leader.
    if (!linear && r == ccdd_etcd::Result::kOk && (!present || rev < want)) {
        linear = true;
        r = read_head(true, dl_.quorum, &present, &head_gen, &rev);
    }
    if (quorum_lost(r)) {
        if (linear)
            set_state(State::kNoQuorum, etcd_.error());
        return;
    }
    if (r != ccdd_etcd::Result::kOk)
        return;
    if (!present) {
        set_state(State::kUnseeded, "no CCD in etcd yet: seed it once with ccdd --seed");
        return;
    }
    if (!valid_locked()) {
        repair("the local file does not verify");
        return;
    }
    if (head_gen > db_.gennum) {
        catch_up(head_gen);
        return;
    }
    if (state_ == State::kUnseeded || state_ == State::kStarting) {
        if (head_gen == db_.gennum) {
            same_generation();
            return;
        }
    }
    if (head_gen < db_.gennum) {
        set_state(State::kStarting, "the cluster's head (generation " + std::to_string(head_gen) +
                                        ") is older than this node's file: not served");
        return;
    }
    if (linear || state_ != State::kNoQuorum)
        set_state(State::kServing);
}

bool Replica::start_watch(std::function<void(int64_t)> wake) {
    if (watch_)
        return false;
    wake_ = std::move(wake);
    ccdd_etcd::WatchOptions opt;
    opt.max_message = kMaxWatchMessage;
    watch_ = std::make_unique<ccdd_etcd::Watch>(
        config_.endpoints, ccdd_record::head_key(config_.cluster),
        [this] { return watch_from_.load(); },
        [this](const ccdd_etcd::WatchNotice &n) { on_notice(n); }, opt);
    if (!watch_->start()) {
        watch_.reset();
        return false;
    }
    return true;
}

void Replica::stop_watch() {
    if (watch_)
        watch_->stop();
    watch_.reset();
}

// On the watch's thread. A stream that breaks is said once, and again when
// one is open; every other notice wakes the owner: a change, a stream open
// again (the head is read once, for whatever passed while it was down), a
// compaction or a cancel (the same), a progress notice.
void Replica::on_notice(const ccdd_etcd::WatchNotice &n) {
    switch (n.kind) {
        case ccdd_etcd::WatchNotice::kBroken:
            if (!watch_broken_)
                ccdd_err(kMsgWarning,
                         "cluster %s: the watch on etcd (%s) broke: %s; watching again",
                         config_.cluster.c_str(), n.endpoint.c_str(), n.why.c_str());
            watch_broken_ = true;
            return;
        case ccdd_etcd::WatchNotice::kCreated:
            if (watch_broken_)
                ccdd_err(kMsgNotice, "cluster %s: watching etcd again (%s)",
                         config_.cluster.c_str(), n.endpoint.c_str());
            watch_broken_ = false;
            wake_(0);
            return;
        case ccdd_etcd::WatchNotice::kChanged:
            wake_(n.revision);
            return;
        default:
            wake_(0);
            return;
    }
}

bool Replica::catch_up(int32_t target) {
    bool repaired = false;
    // A serving node a few versions behind (another node's commits since the
    // last look) goes on answering from its version while it installs the
    // new ones; one that was away, or is far behind, answers 4 until it has.
    if (state_ != State::kServing || target - db_.gennum > kRoutineLag)
        set_state(State::kCatchingUp, "the cluster is at generation " + std::to_string(target) +
                                          ", this node at " + std::to_string(db_.gennum));
    while (db_.gennum < target) {
        ccdd_etcd::RangeReply r;
        ccdd_etcd::Result res =
            etcd_.range(ccdd_record::log_key(config_.cluster, db_.gennum + 1),
                        ccdd_record::log_key(config_.cluster, target) + std::string(1, '\0'),
                        kLogBatch, true, dl_.fetch, &r);
        if (quorum_lost(res)) {
            set_state(State::kNoQuorum, etcd_.error());
            return false;
        }
        if (res != ccdd_etcd::Result::kOk)
            return false;
        std::string fault;
        for (const ccdd_etcd::KeyValue &kv : r.kvs) {
            ccdd_record::Op op;
            std::string why;
            if (!ccdd_record::decode(kv.value, &op, &why)) {
                ccdd_err(kMsgError, "cluster %s: log entry %s refused, never installed: %s",
                         config_.cluster.c_str(), kv.key.c_str(), why.c_str());
                fault = "a log entry that cannot be used";
                break;
            }
            if (op.gennum > db_.gennum + 1) {
                // Pruned below the cluster's snapshot: the node is further
                // behind than the log reaches.
                fault = "the log lacks generation " + std::to_string(db_.gennum + 1);
                break;
            }
            int a = apply(op);
            if (a != CCD_R_SUCCEED) {
                fault = "the update of generation " + std::to_string(op.gennum) +
                        " does not apply here (result " + std::to_string(a) + ")";
                break;
            }
        }
        if (fault.empty() && r.kvs.empty())
            fault = "the log lacks generation " + std::to_string(db_.gennum + 1);
        if (!fault.empty()) {
            if (repaired)
                return false;
            repaired = true;
            if (!repair(fault))
                return false;
        }
    }
    set_state(State::kServing);
    return true;
}

int Replica::apply(const ccdd_record::Op &op) {
    if (op.code == 0 || op.gennum != db_.gennum + 1)
        return CCD_R_GENNUM;
    if (op.base_checksum != db_.checksum)
        return CCD_R_CHKSUMINTEG;
    set_membership(op.members, op.restore);
    ccdd_change::Change ch{op.code, op.data};
    std::string req = ccdd_change::request(ch, op.gennum, op.date.c_str());
    int len = static_cast<int>(req.size());
    int r = ccdd_check_update(op.code, req.data(), len);
    if (r != CCD_R_SUCCEED)
        return r;
    r = ccdupdate(&db_, op.code, req.data(), len);
    // A failed update leaves its lock: the recovery step removes it once the
    // file verifies as the previous version (as the engine's callers do).
    if (r != CCD_R_SUCCEED && r != CCD_R_INPROGRESS && r != CCD_R_NOACCESS) {
        int done = 0;
        ccdd_recover(config_.ccd.c_str(), &done);
    }
    int o = open_local();
    if (r == CCD_R_SUCCEED && (o != CCD_R_SUCCEED || db_.gennum != op.gennum))
        r = o != CCD_R_SUCCEED ? o : CCD_R_UPDATE;
    return r;
}

bool Replica::repair(const std::string &why) {
    ccdd_etcd::RangeReply r;
    ccdd_etcd::Result res =
        etcd_.range(ccdd_record::snap_key(config_.cluster), "", 0, false, dl_.fetch, &r);
    if (quorum_lost(res)) {
        set_state(State::kNoQuorum, etcd_.error());
        return false;
    }
    ccdd_record::Snapshot snap;
    std::string err = res == ccdd_etcd::Result::kOk ? "no snapshot in etcd" : etcd_.error();
    if (res != ccdd_etcd::Result::kOk || r.kvs.empty() ||
        !ccdd_record::decode(r.kvs[0].value, &snap, &err)) {
        ccdd_err(kMsgError, "cluster %s: %s, and the cluster's version cannot be had: %s",
                 config_.cluster.c_str(), why.c_str(), err.c_str());
        set_state(State::kCatchingUp, why);
        return false;
    }
    ccdd_err(kMsgNotice,
             "cluster %s: %s: the CCD file %s is replaced by the cluster's version (generation "
             "%d)",
             config_.cluster.c_str(), why.c_str(), config_.ccd.c_str(),
             static_cast<int>(snap.gennum));
    int i = install_snapshot(snap);
    if (i != CCD_R_SUCCEED) {
        ccdd_err(kMsgError,
                 "cluster %s: the cluster's snapshot is refused, never installed "
                 "(result %d)",
                 config_.cluster.c_str(), i);
        set_state(State::kCatchingUp, why);
        return false;
    }
    int32_t target = head_gennum_ > db_.gennum ? head_gennum_ : db_.gennum;
    if (db_.gennum < target) {
        // Replays the log from the snapshot on; no second repair.
        while (db_.gennum < target) {
            ccdd_etcd::RangeReply lr;
            if (etcd_.range(ccdd_record::log_key(config_.cluster, db_.gennum + 1),
                            ccdd_record::log_key(config_.cluster, target) + std::string(1, '\0'),
                            kLogBatch, true, dl_.fetch, &lr) != ccdd_etcd::Result::kOk ||
                lr.kvs.empty())
                return false;
            for (const ccdd_etcd::KeyValue &kv : lr.kvs) {
                ccdd_record::Op op;
                std::string e;
                if (!ccdd_record::decode(kv.value, &op, &e) || apply(op) != CCD_R_SUCCEED) {
                    ccdd_err(kMsgError,
                             "cluster %s: log entry %s cannot be applied after the "
                             "snapshot: %s",
                             config_.cluster.c_str(), kv.key.c_str(), e.c_str());
                    return false;
                }
            }
        }
    }
    set_state(State::kServing);
    return true;
}

// The snapshot is checked as a CCD file first (a copy beside the CCD file,
// opened as the engine opens a file it must trust), then installed through
// the engine's restore with the snapshot's record values, so the file is
// the snapshot byte for byte.
int Replica::install_snapshot(const ccdd_record::Snapshot &snap) {
    std::string check = config_.ccd + ".incoming";
    unlink(check.c_str());
    int fd = open(check.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return CCD_R_NOACCESS;
    bool written =
        write(fd, snap.file.data(), snap.file.size()) == static_cast<ssize_t>(snap.file.size());
    close(fd);
    ccd_db probe{};
    probe.name = check.c_str();
    int r = written ? ccdopen(&probe, CCD_OPEN_RDONLY) : CCD_R_FILEIO;
    ccd_consistency rec{};
    if (r == CCD_R_SUCCEED)
        r = ccdconsistency(&probe, &rec);
    ccdclose(&probe);
    unlink(check.c_str());
    if (r != CCD_R_SUCCEED)
        return r;
    if (rec.gennum != snap.gennum || rec.length < 0 ||
        static_cast<size_t>(rec.length) >= snap.file.size())
        return CCD_R_CONSISTENCY;
    std::string data(CCD_REQ_HEADER_SIZE, '\0');
    data.append(snap.file, 0, static_cast<size_t>(rec.length));
    set_membership(rec.members, rec.restore);
    ccdclose(&db_);
    db_.new_gennum = rec.gennum;
    ccdd_db_set_date(db_.new_date, rec.date, CCD_DATE_MAX);
    r = ccdrestore(&db_, data.data(), static_cast<int>(data.size()), 4);
    if (r != CCD_R_SUCCEED) {
        int done = 0;
        ccdd_recover(config_.ccd.c_str(), &done);
    }
    int o = open_local();
    std::string now;
    if (r == CCD_R_SUCCEED && o != CCD_R_SUCCEED)
        r = o;
    if (r == CCD_R_SUCCEED && (!read_whole(config_.ccd, &now) || now != snap.file)) {
        ccdd_err(kMsgError, "cluster %s: the installed snapshot differs from the cluster's",
                 config_.cluster.c_str());
        r = CCD_R_CONSISTENCY;
    }
    return r;
}

// The snapshot and the pruning of the log below it are one txn, made only
// when the snapshot in place was written before this node's commit (so it
// is of an older generation): a slow node's snapshot never replaces a newer
// one, and no log entry goes that the snapshot in place does not cover.
// When the txn fails or is cut, the log stays as it is until the next
// snapshot: it only costs a longer replay.
void Replica::maybe_snapshot(int64_t commit_rev) {
    if (db_.gennum % kSnapshotEvery != 0 || commit_rev <= 0)
        return;
    ccdd_record::Snapshot snap;
    snap.gennum = db_.gennum;
    if (!read_whole(config_.ccd, &snap.file))
        return;
    std::string key = ccdd_record::snap_key(config_.cluster);
    std::vector<ccdd_etcd::DeleteRange> prune;
    if (snap.gennum - kLogKept > 0)
        prune.push_back({ccdd_record::log_key(config_.cluster, 0),
                         ccdd_record::log_key(config_.cluster, snap.gennum - kLogKept)});
    ccdd_etcd::TxnReply t;
    etcd_.txn({{key, commit_rev, true}}, {{key, ccdd_record::encode(snap)}}, {}, dl_.fetch, &t,
              prune);
}

std::string Replica::next_origin() {
    return host_ + ":" + std::to_string(getpid()) + ":" + std::to_string(++counter_);
}

int Replica::change(int proc, const ccdd_union_req &req) {
    std::lock_guard<std::mutex> g(engine_mu_);
    if (state_ == State::kUnseeded || state_ == State::kStarting)
        return CCD_R_INVALID;
    if (!valid_locked())
        return CCD_R_INPROGRESS;
    for (int attempt = 0; attempt <= kRebuilds; ++attempt) {
        // The head, read through the leader: without a majority this ends at
        // its deadline and nothing has been proposed.
        bool present = false;
        int32_t head_gen = -1;
        int64_t rev = 0;
        // An election (a member lost, the leader among them) leaves etcd
        // without a leader for a moment: the read is tried again for up to
        // dl_.no_quorum before the change is answered 64.
        ccdd_etcd::Result r;
        long long give_up = now_ms() + dl_.no_quorum;
        while (quorum_lost(r = read_head(true, dl_.quorum, &present, &head_gen, &rev)) &&
               now_ms() + dl_.quorum <= give_up)
            usleep(100 * 1000);
        if (quorum_lost(r)) {
            set_state(State::kNoQuorum, etcd_.error());
            return CCD_R_NOQUORUM;
        }
        if (r != ccdd_etcd::Result::kOk)
            return CCD_R_INVALID;
        if (!present) {
            set_state(State::kUnseeded, "no CCD in etcd yet: seed it once with ccdd --seed");
            return CCD_R_INVALID;
        }
        if (head_gen > db_.gennum && !catch_up(head_gen))
            return state_ == State::kNoQuorum ? CCD_R_NOQUORUM : CCD_R_INPROGRESS;
        if (head_gen < db_.gennum)
            return CCD_R_INVALID;
        set_state(State::kServing);

        ccdd_change::Change ch;
        int c = ccdd_change::check(&db_, proc, req, &ch);
        if (c != CCD_R_SUCCEED)
            return c;
        if (db_.gennum < 0 || db_.gennum == INT32_MAX)
            return CCD_R_GENNUM;
        ccdd_record::Op op;
        op.gennum = db_.gennum + 1;
        op.base_checksum = db_.checksum;
        const char *date = ccddate();
        op.date.assign(date, strnlen(date, CCD_DATE_MAX));
        for (int n = 0; n < config_.nodes; ++n)
            op.members += (n ? "," : "") + std::to_string(n);
        op.restore = 4;
        op.code = ch.code;
        op.data = ch.data;
        op.origin = next_origin();
        std::string req_bytes = ccdd_change::request(ch, op.gennum, op.date.c_str());
        c = ccdd_check_update(op.code, req_bytes.data(), static_cast<int>(req_bytes.size()));
        if (c != CCD_R_SUCCEED)
            return c;

        std::string value = ccdd_record::encode(op);
        std::string head_key = ccdd_record::head_key(config_.cluster);
        ccdd_etcd::TxnReply t;
        std::vector<ccdd_etcd::Compare> compares = {{head_key, rev}};
        std::vector<ccdd_etcd::Put> puts = {
            {head_key, value}, {ccdd_record::log_key(config_.cluster, op.gennum), value}};
#ifdef CLUSTER_TEST_SEAMS
        if (commit_seam_)
            r = commit_seam_(compares, puts, &t);
        else
#endif
            r = etcd_.txn(compares, puts, {head_key}, dl_.commit, &t);
        bool committed = false;
        int64_t commit_rev = 0;
        if (r == ccdd_etcd::Result::kOk && !t.succeeded)
            continue;  // another node committed this generation first
        if (r == ccdd_etcd::Result::kOk) {
            committed = true;
            commit_rev = t.revision;
        } else if (r == ccdd_etcd::Result::kUnreachable) {
            set_state(State::kNoQuorum, etcd_.error());
            return CCD_R_NOQUORUM;  // no connection was made: nothing was sent
        } else if (r == ccdd_etcd::Result::kRefused) {
            ccdd_err(kMsgError, "cluster %s: etcd refused an update: %s", config_.cluster.c_str(),
                     etcd_.error().c_str());
            return CCD_R_UPDATE;
        } else {
            // Cut at its deadline (or its answer lost): settle it. The fence
            // rewrites the head this update was built on; once it succeeds
            // the update's compare can never hold again.
            std::string old_head;
            ccdd_etcd::RangeReply hr;
            ccdd_etcd::TxnReply f;
            ccdd_etcd::Result fr = ccdd_etcd::Result::kTimeout;
            if (etcd_.range(head_key, "", 0, false, dl_.resolve / 2, &hr) ==
                    ccdd_etcd::Result::kOk &&
                !hr.kvs.empty()) {
                if (hr.kvs[0].mod_revision == rev)
                    fr = etcd_.txn({{head_key, rev}}, {{head_key, hr.kvs[0].value}}, {},
                                   dl_.resolve / 2, &f);
                else
                    fr = ccdd_etcd::Result::kOk;  // the head moved on: see whose it is
            }
            if (fr != ccdd_etcd::Result::kOk) {
                set_state(State::kNoQuorum, etcd_.error());
                ccdd_err(kMsgError,
                         "cluster %s: an update of generation %d was cut at its deadline and "
                         "could not be settled; answered 64, the log will show whether it "
                         "committed",
                         config_.cluster.c_str(), static_cast<int>(op.gennum));
                return CCD_R_NOQUORUM;
            }
            if (hr.kvs[0].mod_revision == rev && f.succeeded)
                return CCD_R_NOQUORUM;  // fenced: it never commits
            ccdd_etcd::RangeReply lr;
            ccdd_record::Op logged;
            std::string why;
            if (etcd_.range(ccdd_record::log_key(config_.cluster, op.gennum), "", 0, false,
                            dl_.resolve / 2, &lr) == ccdd_etcd::Result::kOk &&
                !lr.kvs.empty() && ccdd_record::decode(lr.kvs[0].value, &logged, &why) &&
                logged.origin == op.origin) {
                committed = true;
                commit_rev = lr.kvs[0].mod_revision;
            } else {
                continue;  // another node's version: check the change again on it
            }
        }
        if (committed) {
            int a = apply(op);
            if (a != CCD_R_SUCCEED && !catch_up(op.gennum)) {
                ccdd_err(kMsgError,
                         "cluster %s: generation %d is committed but this node's file does not "
                         "hold it yet (result %d)",
                         config_.cluster.c_str(), static_cast<int>(op.gennum), a);
                return CCD_R_UPDATE;
            }
            know_head(op.gennum, commit_rev);
            maybe_snapshot(commit_rev);
            return CCD_R_SUCCEED;
        }
    }
    return CCD_R_INPROGRESS;
}

ccdd_trans_res Replica::query(const ccdd_query_req &req) {
    ccdd_trans_res res;
    std::shared_ptr<const Index> ix = current_index();
    if (ix && ix->answer(req.major_key, req.col_names, req.col_entries, req.len, &res))
        return res;
    std::lock_guard<std::mutex> g(engine_mu_);
    return ccdd_query_ccd(&db_, req.major_key, req.col_names, req.col_entries, req.len);
}

}  // namespace ccdd_daemon
