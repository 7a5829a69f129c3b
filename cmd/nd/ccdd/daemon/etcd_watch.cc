// A watch on one etcd key: a libcurl multi handle driven by the watch's own
// thread, so that stop() can cut any wait at once (curl_multi_wakeup) and the
// daemon's loop never runs a transfer of its own.
#include "etcd_watch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "etcd_json.h"

namespace ccdd_etcd {

using namespace json;

namespace {

// What one stream is doing, for the transfer's callbacks.
struct Stream {
    const std::string *key = nullptr;
    const std::string *endpoint = nullptr;
    const Watch::Notice *notice = nullptr;
    size_t max = 0;
    CURL *easy = nullptr;
    std::string buf;       // the message being received, and what follows
    size_t scanned = 0;    // bytes of buf known to hold no line end
    bool opened = false;   // etcd said the watch was created
    bool checked = false;  // the HTTP status was looked at
    std::string end;       // why the stream is to end ("" while it goes on)
    bool again = false;    // ended by etcd's compaction or cancel, not broken
    int64_t compacted = 0;
};

void say(const Stream &s, WatchNotice::Kind kind, int64_t revision, const std::string &why = "") {
    WatchNotice n;
    n.kind = kind;
    n.revision = revision;
    n.why = why;
    n.endpoint = *s.endpoint;
    (*s.notice)(n);
}

// One message of the stream. Returns false when the stream is to end
// (s->end says why).
bool take(Stream *s, const char *text, size_t len) {
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == ' '))
        --len;
    if (len == 0)
        return true;
    rapidjson::Document doc;
    doc.Parse(text, len);
    if (doc.HasParseError() || !doc.IsObject()) {
        s->end = "refused: a message that is not JSON";
        return false;
    }
    auto err = doc.FindMember("error");
    if (err != doc.MemberEnd()) {
        auto m = doc.FindMember("message");
        const rapidjson::Value &v = m != doc.MemberEnd() ? m->value : err->value;
        s->end = "etcd: " + (v.IsString() ? std::string(v.GetString(), v.GetStringLength())
                                          : std::string("an error"));
        return false;
    }
    auto res = doc.FindMember("result");
    if (res == doc.MemberEnd() || !res->value.IsObject()) {
        s->end = "refused: a message without a watch result";
        return false;
    }
    const rapidjson::Value &r = res->value;
    int64_t revision = 0, compact = 0;
    bool created = false, canceled = false;
    std::string reason;
    auto cr = r.FindMember("cancel_reason");
    if (!read_header(r, &revision) || !get_bool(r, "created", &created) ||
        !get_bool(r, "canceled", &canceled) || !get_int(r, "compact_revision", &compact) ||
        compact < 0 || (cr != r.MemberEnd() && !cr->value.IsString())) {
        s->end = "refused: a watch result of the wrong shape";
        return false;
    }
    if (cr != r.MemberEnd())
        reason.assign(cr->value.GetString(), cr->value.GetStringLength());
    // Every event is read before any is told: a message with one bad event
    // is refused whole.
    int64_t changed = 0;
    auto ev = r.FindMember("events");
    if (ev != r.MemberEnd()) {
        if (!ev->value.IsArray()) {
            s->end = "refused: a watch result of the wrong shape";
            return false;
        }
        // The value is not decoded (the owner reads what it installs
        // itself): a restore's head holds a whole CCD.
        for (const rapidjson::Value &e : ev->value.GetArray()) {
            std::string key;
            int64_t mod = 0;
            auto kv = e.IsObject() ? e.FindMember("kv") : e.MemberEnd();
            auto type = e.IsObject() ? e.FindMember("type") : e.MemberEnd();
            bool shaped = kv != e.MemberEnd() && kv->value.IsObject() &&
                          get_bytes(kv->value, "key", &key) &&
                          get_int(kv->value, "mod_revision", &mod);
            if (shaped) {
                auto v = kv->value.FindMember("value");
                shaped = v == kv->value.MemberEnd() || v->value.IsString();
            }
            if (shaped && type != e.MemberEnd())
                shaped = type->value.IsString() && (strcmp(type->value.GetString(), "PUT") == 0 ||
                                                    strcmp(type->value.GetString(), "DELETE") == 0);
            if (!shaped) {
                s->end = "refused: an event of the wrong shape";
                return false;
            }
            if (key != *s->key) {
                s->end = "refused: an event for a key that is not watched";
                return false;
            }
            if (mod <= 0) {
                s->end = "refused: an event without a revision";
                return false;
            }
            changed = std::max(changed, mod);
        }
    }
    if (created) {
        s->opened = true;
        say(*s, WatchNotice::kCreated, revision);
    }
    if (changed > 0)
        say(*s, WatchNotice::kChanged, changed);
    if (compact > 0) {
        s->compacted = compact;
        s->again = true;
        s->end = "history compacted up to revision " + std::to_string(compact);
        say(*s, WatchNotice::kCompacted, compact);
        return false;
    }
    if (canceled) {
        s->again = true;
        s->end = "etcd canceled the watch" + (reason.empty() ? "" : ": " + reason);
        say(*s, WatchNotice::kCanceled, revision, s->end);
        return false;
    }
    if (!created && changed == 0)
        say(*s, WatchNotice::kProgress, revision);
    return true;
}

size_t on_data(char *ptr, size_t size, size_t nmemb, void *user) {
    Stream *s = static_cast<Stream *>(user);
    size_t n = size * nmemb;
    if (!s->checked) {
        s->checked = true;
        long status = 0;
        curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            s->end = "HTTP " + std::to_string(status);
            return 0;
        }
    }
    s->buf.append(ptr, n);
    size_t start = 0;
    for (;;) {
        size_t nl = s->buf.find('\n', std::max(start, s->scanned));
        if (nl == std::string::npos)
            break;
        if (!take(s, s->buf.data() + start, nl - start))
            return 0;  // ends the transfer
        start = nl + 1;
    }
    s->buf.erase(0, start);
    // A large message (a restore's head) does not keep its buffer for the
    // rest of the stream.
    if (s->buf.capacity() > (64u << 10) && s->buf.size() < (4u << 10))
        s->buf.shrink_to_fit();
    s->scanned = s->buf.size();
    if (s->buf.size() > s->max) {
        s->end = "refused: a message larger than " + std::to_string(s->max) + " bytes";
        return 0;
    }
    return n;
}

}  // namespace

Watch::Watch(std::vector<std::string> endpoints, std::string key, From from, Notice notice,
             WatchOptions options)
    : endpoints_(std::move(endpoints)),
      key_(std::move(key)),
      from_(std::move(from)),
      notice_(std::move(notice)),
      opt_(options) {
    curl_init();
}

Watch::~Watch() {
    stop();
}

bool Watch::start() {
    if (thread_.joinable() || endpoints_.empty())
        return false;
    CURLM *m = curl_multi_init();
    if (m == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        multi_ = m;
    }
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Watch::stop() {
    stop_ = true;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (multi_ != nullptr)
            curl_multi_wakeup(static_cast<CURLM *>(multi_));
    }
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> g(mu_);
    if (multi_ != nullptr)
        curl_multi_cleanup(static_cast<CURLM *>(multi_));
    multi_ = nullptr;
}

bool Watch::wait_ms(int ms) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return true;
        curl_multi_poll(static_cast<CURLM *>(multi_), nullptr, 0, static_cast<int>(left), nullptr);
    }
    return false;
}

void Watch::run() {
    size_t at = 0;
    int backoff = opt_.backoff_min_ms;
    while (!stop_) {
        int64_t from = std::max(from_ ? from_() : 0, compacted_);
        bool opened = false, again = false;
        std::string why = stream(endpoints_[at], from, &opened, &again);
        if (stop_)
            break;
        if (opened)
            backoff = opt_.backoff_min_ms;
        if (!again) {
            WatchNotice n;
            n.kind = WatchNotice::kBroken;
            n.why = why;
            n.endpoint = endpoints_[at];
            notice_(n);
            at = (at + 1) % endpoints_.size();
        }
        if (!wait_ms(backoff))
            break;
        backoff = std::min(backoff * 2, opt_.backoff_max_ms);
    }
}

std::string Watch::stream(const std::string &endpoint, int64_t from, bool *opened, bool *again) {
    CURLM *m = static_cast<CURLM *>(multi_);
    CURL *c = curl_easy_init();
    if (c == nullptr)
        return "no HTTP client";
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    w.Key("create_request");
    w.StartObject();
    write_bytes(w, "key", key_);
    if (from > 0)
        write_int(w, "start_revision", from);
    w.Key("progress_notify");
    w.Bool(true);
    w.EndObject();
    w.EndObject();
    std::string body = sb.GetString();
    std::string url = endpoint + "/v3/watch";
    Stream s;
    s.key = &key_;
    s.endpoint = &endpoint;
    s.notice = &notice_;
    s.max = opt_.max_message;
    s.easy = c;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connect_ms));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The stream is its connection's only use: it is closed when the stream
    // ends, so nothing is left open across reconnections.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // A peer that vanished without a reset (a partition) is found by the
    // keep-alive probes; the caller's own periodic read covers the rest.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 5L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 2L);
    struct curl_slist *hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

    std::string why;
    if (curl_multi_add_handle(m, c) != CURLM_OK) {
        why = "the transfer could not be started";
    } else {
        int running = 1;
        while (!stop_) {
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                why = "the transfer failed";
                break;
            }
            if (running == 0)
                break;
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        CURLcode rc = CURLE_OK;
        bool done = false;
        while (CURLMsg *msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (why.empty()) {
            if (!s.end.empty())
                why = s.end;
            else if (done && rc != CURLE_OK)
                why = curl_easy_strerror(rc);
            else if (done)
                why = "etcd ended the stream";
        }
        curl_multi_remove_handle(m, c);
    }
    curl_easy_cleanup(c);
    curl_slist_free_all(hdrs);
    *opened = s.opened;
    *again = s.again;
    if (s.compacted > compacted_)
        compacted_ = s.compacted;
    return stop_ ? "" : why;
}

}  // namespace ccdd_etcd
