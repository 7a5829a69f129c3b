// Fuzz target: the NETDISK row reader on arbitrary text. Besides the
// sanitizers it checks the record's promises: a refused row leaves the record
// untouched with the pair (15, 0) or (16, 0); an accepted one fills a record
// within its limits, and the row written from it reads back and can be
// written again. (An empty entry inside a list is written but counts for
// nothing when read, so the text need not come back the same.)
#include <stdint.h>
#include <string.h>

#include <string>

#include "harness.h"
#include "ndlib.h"

namespace {

using fuzz::check;

bool ended(const char *s, size_t size) {
    return memchr(s, '\0', size) != nullptr;
}

void check_limits(const netdisk_info &r) {
    check(ended(r.dev_name, sizeof r.dev_name) && ended(r.log_name, sizeof r.log_name));
    check(r.num_nodes >= 0 && r.num_nodes <= ND_MAX_ENTRIES);
    check(r.num_dpaths >= 0 && r.num_dpaths <= ND_MAX_ENTRIES);
    check(r.masters >= 0 && r.masters <= 9);
    for (int i = 0; i < ND_MAX_ENTRIES; ++i)
        check(ended(r.nodes[i], ND_ENTRY_LEN) && ended(r.dpaths[i], ND_ENTRY_LEN));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string row(reinterpret_cast<const char *>(data), size);
    ndlib_handle h = {};
    static netdisk_info r, before;
    memset(&r, 0x5a, sizeof r);
    before = r;
    if (ndlib_parse(&h, &r, row.c_str()) != 0) {
        check(h.err_value == 0 && (h.err_subsys == 15 || h.err_subsys == 16));
        check(memcmp(&r, &before, sizeof r) == 0);
        return 0;
    }
    check_limits(r);
    char out[1025];
    if (ndlib_unparse(&h, &r, out) != 0) {
        check(h.err_subsys == 15 || h.err_subsys == 16);
        return 0;
    }
    check(strlen(out) <= 1024);
    static netdisk_info again;
    check(ndlib_parse(&h, &again, out) == 0);
    char out2[1025];
    check(ndlib_unparse(&h, &again, out2) == 0);
    check(strcmp(again.dev_name, r.dev_name) == 0 && again.min_num == r.min_num &&
          again.mode == r.mode && again.uid == r.uid && again.gid == r.gid);
    return 0;
}
