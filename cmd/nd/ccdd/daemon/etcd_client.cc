// etcd v3 client over the JSON gateway: requests built and replies read with
// rapidjson, carried by libcurl with a deadline and a bound on every reply.
#include "etcd_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>

#include "etcd_json.h"

namespace ccdd_etcd {

using namespace json;

namespace {

// Reply collection with its bound: past it the transfer is cut.
struct Sink {
    std::string *data;
    size_t max;
    bool over = false;
};

size_t sink_write(char *ptr, size_t size, size_t nmemb, void *user) {
    Sink *s = static_cast<Sink *>(user);
    size_t n = size * nmemb;
    if (s->data->size() + n > s->max) {
        s->over = true;
        return 0;  // aborts the transfer
    }
    s->data->append(ptr, n);
    return n;
}

}  // namespace

const char *result_text(Result r) {
    switch (r) {
        case Result::kOk:
            return "ok";
        case Result::kUnreachable:
            return "no etcd endpoint reachable";
        case Result::kTimeout:
            return "etcd did not answer in time";
        case Result::kRefused:
            return "etcd refused the request";
        case Result::kBadReply:
            return "etcd's reply could not be read";
    }
    return "?";
}

std::string prefix_end(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty()) {
        unsigned char c = static_cast<unsigned char>(end.back());
        if (c < 0xff) {
            end.back() = static_cast<char>(c + 1);
            return end;
        }
        end.pop_back();
    }
    return std::string(1, '\0');  // every key
}

Client::Client(std::vector<std::string> endpoints, size_t max_reply)
    : endpoints_(std::move(endpoints)), max_reply_(max_reply) {
    curl_init();
    curl_ = curl_easy_init();
}

Client::~Client() {
    if (curl_ != nullptr)
        curl_easy_cleanup(static_cast<CURL *>(curl_));
}

Result Client::post(const char *path, const std::string &body, int deadline_ms,
                    std::string *reply) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(deadline_ms);
    CURL *c = static_cast<CURL *>(curl_);
    if (c == nullptr || endpoints_.empty()) {
        error_ = c == nullptr ? "no HTTP client" : "no etcd endpoint configured";
        return Result::kUnreachable;
    }
    Result last = Result::kUnreachable;
    for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            error_ = "deadline passed before an endpoint answered";
            return Result::kTimeout;
        }
        size_t at = (current_ + tried) % endpoints_.size();
        std::string url = endpoints_[at] + path;
        reply->clear();
        Sink sink{reply, max_reply_};
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
        // A member that is down or cut off must not take the whole deadline
        // from the others: each endpoint gets a share to connect.
        long share = left / static_cast<long>(endpoints_.size() - tried);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, share > 100 ? share : 100L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        struct curl_slist *hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
        CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(hdrs);
        if (sink.over) {
            error_ = "reply larger than " + std::to_string(max_reply_) + " bytes";
            return Result::kBadReply;
        }
        if (rc == CURLE_COULDNT_CONNECT ||
            (rc == CURLE_OPERATION_TIMEDOUT && reply->empty() && tried + 1 < endpoints_.size())) {
            error_ = endpoints_[at] + ": " + curl_easy_strerror(rc);
            last = rc == CURLE_COULDNT_CONNECT ? Result::kUnreachable : Result::kTimeout;
            continue;
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            error_ = endpoints_[at] + ": " + curl_easy_strerror(rc);
            return Result::kTimeout;
        }
        if (rc != CURLE_OK) {
            error_ = endpoints_[at] + ": " + curl_easy_strerror(rc);
            last = Result::kUnreachable;
            continue;
        }
        current_ = at;
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200)
            return Result::kOk;
        // The gateway's error: {"error": text, "code": gRPC code, ...}.
        rapidjson::Document doc;
        doc.Parse(reply->data(), reply->size());
        std::string text = "HTTP " + std::to_string(status);
        int code = 0;
        if (!doc.HasParseError() && doc.IsObject()) {
            auto m = doc.FindMember("message");
            if (m == doc.MemberEnd())
                m = doc.FindMember("error");
            if (m != doc.MemberEnd() && m->value.IsString())
                text += ": " + std::string(m->value.GetString(), m->value.GetStringLength());
            auto k = doc.FindMember("code");
            if (k != doc.MemberEnd() && k->value.IsInt())
                code = k->value.GetInt();
        }
        error_ = endpoints_[at] + ": " + text;
        // gRPC 4 (deadline exceeded) and 14 (unavailable: no leader, request
        // timed out), and the texts of those, are etcd without quorum.
        bool no_quorum = code == 4 || code == 14 || status == 503 || status == 504 ||
                         text.find("timed out") != std::string::npos ||
                         text.find("deadline") != std::string::npos ||
                         text.find("leader") != std::string::npos;
        return no_quorum ? Result::kTimeout : Result::kRefused;
    }
    return last;
}

Result Client::range(std::string_view key, std::string_view end, int64_t limit, bool serializable,
                     int deadline_ms, RangeReply *out, bool keys_only) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    write_bytes(w, "key", key);
    if (!end.empty())
        write_bytes(w, "range_end", end);
    if (limit > 0)
        write_int(w, "limit", limit);
    if (serializable) {
        w.Key("serializable");
        w.Bool(true);
    }
    if (keys_only) {
        w.Key("keys_only");
        w.Bool(true);
    }
    w.EndObject();
    std::string reply;
    Result r = post("/v3/kv/range", sb.GetString(), deadline_ms, &reply);
    if (r != Result::kOk)
        return r;
    *out = RangeReply();
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    if (doc.HasParseError() || !doc.IsObject() || !read_header(doc, &out->revision) ||
        !read_kvs(doc, &out->kvs) || !get_bool(doc, "more", &out->more)) {
        error_ = "malformed range reply";
        return Result::kBadReply;
    }
    return Result::kOk;
}

Result Client::put(std::string_view key, std::string_view value, int deadline_ms,
                   int64_t *revision) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    write_bytes(w, "key", key);
    write_bytes(w, "value", value);
    w.EndObject();
    std::string reply;
    Result r = post("/v3/kv/put", sb.GetString(), deadline_ms, &reply);
    if (r != Result::kOk)
        return r;
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    int64_t rev = 0;
    if (doc.HasParseError() || !doc.IsObject() || !read_header(doc, &rev)) {
        error_ = "malformed put reply";
        return Result::kBadReply;
    }
    if (revision != nullptr)
        *revision = rev;
    return Result::kOk;
}

Result Client::txn(const std::vector<Compare> &compares, const std::vector<Put> &puts,
                   const std::vector<std::string> &failure_ranges, int deadline_ms, TxnReply *out,
                   const std::vector<DeleteRange> &deletes) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    w.Key("compare");
    w.StartArray();
    for (const Compare &c : compares) {
        w.StartObject();
        w.Key("result");
        w.String(c.less ? "LESS" : "EQUAL");
        w.Key("target");
        w.String("MOD");
        write_bytes(w, "key", c.key);
        write_int(w, "mod_revision", c.mod_revision);
        w.EndObject();
    }
    w.EndArray();
    w.Key("success");
    w.StartArray();
    for (const Put &p : puts) {
        w.StartObject();
        w.Key("request_put");
        w.StartObject();
        write_bytes(w, "key", p.key);
        write_bytes(w, "value", p.value);
        w.EndObject();
        w.EndObject();
    }
    for (const DeleteRange &d : deletes) {
        w.StartObject();
        w.Key("request_delete_range");
        w.StartObject();
        write_bytes(w, "key", d.key);
        if (!d.end.empty())
            write_bytes(w, "range_end", d.end);
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.Key("failure");
    w.StartArray();
    for (const std::string &k : failure_ranges) {
        w.StartObject();
        w.Key("request_range");
        w.StartObject();
        write_bytes(w, "key", k);
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    std::string reply;
    Result r = post("/v3/kv/txn", sb.GetString(), deadline_ms, &reply);
    if (r != Result::kOk)
        return r;
    *out = TxnReply();
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    bool ok = !doc.HasParseError() && doc.IsObject() && read_header(doc, &out->revision) &&
              get_bool(doc, "succeeded", &out->succeeded);
    if (ok && !out->succeeded) {
        auto it = doc.FindMember("responses");
        if (it != doc.MemberEnd()) {
            ok = it->value.IsArray();
            for (size_t i = 0; ok && i < it->value.Size(); ++i) {
                const rapidjson::Value &e = it->value[static_cast<rapidjson::SizeType>(i)];
                auto rr = e.IsObject() ? e.FindMember("response_range") : e.MemberEnd();
                ok = e.IsObject() && (rr == e.MemberEnd() ||
                                      (rr->value.IsObject() && read_kvs(rr->value, &out->kvs)));
            }
        }
    }
    if (!ok) {
        error_ = "malformed txn reply";
        return Result::kBadReply;
    }
    return Result::kOk;
}

Result Client::delete_range(std::string_view key, std::string_view end, int deadline_ms) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    write_bytes(w, "key", key);
    if (!end.empty())
        write_bytes(w, "range_end", end);
    w.EndObject();
    std::string reply;
    return post("/v3/kv/deleterange", sb.GetString(), deadline_ms, &reply);
}

Result Client::status(int deadline_ms, StatusReply *out) {
    std::string reply;
    Result r = post("/v3/maintenance/status", "{}", deadline_ms, &reply);
    if (r != Result::kOk)
        return r;
    *out = StatusReply();
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    bool ok = !doc.HasParseError() && doc.IsObject() && get_uint(doc, "leader", &out->leader) &&
              get_int(doc, "raftTerm", &out->raft_term);
    if (ok) {
        auto h = doc.FindMember("header");
        ok = h == doc.MemberEnd() ||
             (h->value.IsObject() && get_uint(h->value, "member_id", &out->member_id));
    }
    if (!ok) {
        error_ = "malformed status reply";
        return Result::kBadReply;
    }
    return Result::kOk;
}

Result Client::member_list(int deadline_ms, std::vector<std::string> *names) {
    std::string reply;
    Result r = post("/v3/cluster/member/list", "{}", deadline_ms, &reply);
    if (r != Result::kOk)
        return r;
    names->clear();
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    bool ok = !doc.HasParseError() && doc.IsObject();
    auto it = ok ? doc.FindMember("members") : doc.MemberEnd();
    if (ok && it != doc.MemberEnd()) {
        ok = it->value.IsArray();
        if (ok) {
            for (const rapidjson::Value &m : it->value.GetArray()) {
                if (!m.IsObject()) {
                    ok = false;
                    break;
                }
                auto n = m.FindMember("name");
                names->push_back(n != m.MemberEnd() && n->value.IsString() ? n->value.GetString()
                                                                           : "");
            }
        }
    }
    if (!ok) {
        error_ = "malformed member list reply";
        return Result::kBadReply;
    }
    return Result::kOk;
}

}  // namespace ccdd_etcd
