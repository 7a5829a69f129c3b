// The JSON gateway's encodings, for the etcd client's calls and its watch
// (internal to the client): bytes travel as base64, 64-bit numbers as
// decimal texts, and a field left out is its zero.
#ifndef CCDD_ETCD_JSON_H
#define CCDD_ETCD_JSON_H

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "etcd_client.h"

namespace ccdd_etcd::json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

std::string b64_encode(std::string_view in);
// false on anything that is not canonical padded base64.
bool b64_decode(std::string_view in, std::string *out);

// Each reader gives false when the field is there with the wrong shape.
bool get_int(const rapidjson::Value &obj, const char *name, int64_t *out);
bool get_uint(const rapidjson::Value &obj, const char *name, uint64_t *out);
bool get_bytes(const rapidjson::Value &obj, const char *name, std::string *out);
bool get_bool(const rapidjson::Value &obj, const char *name, bool *out);
// The reply header's store revision.
bool read_header(const rapidjson::Value &doc, int64_t *revision);
// One key-value record, and an array of them under "kvs".
bool read_kv(const rapidjson::Value &e, KeyValue *kv);
bool read_kvs(const rapidjson::Value &obj, std::vector<KeyValue> *kvs);

void write_bytes(Writer &w, const char *name, std::string_view bytes);
void write_int(Writer &w, const char *name, int64_t v);

// libcurl's global set-up, once per process, before the first handle.
void curl_init();

}  // namespace ccdd_etcd::json

#endif
