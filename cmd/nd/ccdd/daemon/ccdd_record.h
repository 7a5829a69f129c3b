// What the CCD daemon stores in etcd, and its encoding: the committed
// versions of a cluster's CCD as a log of engine updates, and whole copies of
// the CCD file (snapshots) to start a node or repair one from.
//
// Keys, for cluster C:
//   /ccd/C/head          the latest version's update (an Op)
//   /ccd/C/log/GGGGGGGGGG the update that made version G (ten digits)
//   /ccd/C/snap          a whole CCD file and its generation (a Snapshot)
//
// An Op holds everything a node needs to make the version byte for byte as
// the committing node made it: the generation number and date of the new
// record, its member list and restore flag, the engine update, and the
// checksum of the version it was built on. Values are text headers of
// "name=value" lines, an empty line, then the raw data. Decoding refuses
// anything but a well-formed value within the bounds below: a value written
// by hand is never installed unless it is one the daemon could have written.
#ifndef CCDD_RECORD_H
#define CCDD_RECORD_H

#include <cstdint>
#include <string>
#include <string_view>

namespace ccdd_record {

// Largest data of an Op and largest file of a Snapshot; etcd runs with a
// request limit above them (--max-request-bytes).
constexpr size_t kMaxData = 48u << 20;

struct Op {
    int32_t gennum = 0;         // the version this update makes (a seed: the seeded one)
    int64_t base_checksum = 0;  // checksum of version gennum - 1
    std::string date;           // the new record's date (<= 20 characters, no ':')
    std::string members;        // the new record's member list ("0,1,2")
    int restore = 4;            // the new record's restore flag, 3 or 4
    int code = 0;               // CCD_OP_*, or 0 for the seed of a cluster
    std::string origin;         // who committed it (host:pid:counter), for answers
    std::string data;           // the operation data, without terminator
};

struct Snapshot {
    int32_t gennum = 0;  // the file's generation
    std::string file;    // the whole CCD file, record included
};

std::string encode(const Op &op);
std::string encode(const Snapshot &snap);

// false with *why saying what is wrong.
bool decode(std::string_view value, Op *op, std::string *why);
bool decode(std::string_view value, Snapshot *snap, std::string *why);

std::string head_key(const std::string &cluster);
std::string snap_key(const std::string &cluster);
std::string log_prefix(const std::string &cluster);
std::string log_key(const std::string &cluster, int32_t gennum);

}  // namespace ccdd_record

#endif
