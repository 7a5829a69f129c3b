// The JSON gateway's encodings, shared by the etcd client's calls and its
// watch: base64 bytes, 64-bit numbers written as decimal texts, the header
// and key-value records of a reply.
#include "etcd_json.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>

namespace ccdd_etcd::json {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string b64_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                     static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

bool b64_decode(std::string_view in, std::string *out) {
    out->clear();
    if (in.size() % 4 != 0)
        return false;
    out->reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (v[k] = b64_value(c)) < 0)
                return false;
        }
        uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        out->push_back(static_cast<char>(w >> 16));
        if (pad < 2)
            out->push_back(static_cast<char>((w >> 8) & 0xff));
        if (pad < 1)
            out->push_back(static_cast<char>(w & 0xff));
    }
    return true;
}

namespace {

// The gateway writes 64-bit numbers as decimal texts; an absent field is 0.
template <typename T>
bool get_number(const rapidjson::Value &obj, const char *name, T *out) {
    *out = 0;
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd())
        return true;
    if (it->value.template Is<T>()) {
        *out = it->value.template Get<T>();
        return true;
    }
    if (!it->value.IsString())
        return false;
    const char *s = it->value.GetString();
    size_t n = it->value.GetStringLength();
    auto [end, ec] = std::from_chars(s, s + n, *out);
    return ec == std::errc() && end == s + n;
}

}  // namespace

bool get_int(const rapidjson::Value &obj, const char *name, int64_t *out) {
    return get_number(obj, name, out);
}

bool get_uint(const rapidjson::Value &obj, const char *name, uint64_t *out) {
    return get_number(obj, name, out);
}

bool get_bytes(const rapidjson::Value &obj, const char *name, std::string *out) {
    out->clear();
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd())
        return true;
    if (!it->value.IsString())
        return false;
    return b64_decode({it->value.GetString(), it->value.GetStringLength()}, out);
}

bool get_bool(const rapidjson::Value &obj, const char *name, bool *out) {
    *out = false;
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd())
        return true;
    if (!it->value.IsBool())
        return false;
    *out = it->value.GetBool();
    return true;
}

bool read_header(const rapidjson::Value &doc, int64_t *revision) {
    *revision = 0;
    auto it = doc.FindMember("header");
    return it == doc.MemberEnd() ||
           (it->value.IsObject() && get_int(it->value, "revision", revision));
}

bool read_kv(const rapidjson::Value &e, KeyValue *kv) {
    return e.IsObject() && get_bytes(e, "key", &kv->key) && get_bytes(e, "value", &kv->value) &&
           get_int(e, "create_revision", &kv->create_revision) &&
           get_int(e, "mod_revision", &kv->mod_revision) && get_int(e, "version", &kv->version);
}

bool read_kvs(const rapidjson::Value &obj, std::vector<KeyValue> *kvs) {
    auto it = obj.FindMember("kvs");
    if (it == obj.MemberEnd())
        return true;
    if (!it->value.IsArray())
        return false;
    for (const rapidjson::Value &e : it->value.GetArray()) {
        KeyValue kv;
        if (!read_kv(e, &kv))
            return false;
        kvs->push_back(std::move(kv));
    }
    return true;
}

void write_bytes(Writer &w, const char *name, std::string_view bytes) {
    w.Key(name);
    std::string b = b64_encode(bytes);
    w.String(b.data(), static_cast<rapidjson::SizeType>(b.size()));
}

void write_int(Writer &w, const char *name, int64_t v) {
    w.Key(name);
    std::string s = std::to_string(v);
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace ccdd_etcd::json
