// Fuzz target: the CCD daemon protocol's XDR decoding of a reply
// (ccdd_trans_res, what a client reads from a daemon) and of a request
// (ccdd_trans_req, what a daemon reads from a client), from arbitrary bytes.
// Besides the sanitizers it checks the routines' promises: a decoded record
// encodes again into at most as many bytes as it took (fewer when a string
// held a NUL byte, where its C text ends), and that encoding decodes into a
// record that encodes the same; the free direction releases everything and
// clears the pointers, so a second free does nothing.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ccdd.h"
#include "harness.h"
#include "quiet_log.h"

namespace {

using fuzz::check;

template <typename F>
xdrproc_t proc(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

// Decodes from data into *value; the number of bytes used, or -1.
long decode(xdrproc_t f, const uint8_t *data, size_t size, void *value) {
    std::vector<char> copy(data, data + size);
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(size), XDR_DECODE);
    long used = f(&x, value) ? static_cast<long>(xdr_getpos(&x)) : -1;
    xdr_destroy(&x);
    return used;
}

std::string encode(xdrproc_t f, void *value, size_t room) {
    std::vector<char> buf(room + 8);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    check(f(&x, value));
    std::string out(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// One record type: decode, round trip, free twice.
template <typename T>
void one(xdrproc_t f, const uint8_t *data, size_t size, void (*cleared)(const T &)) {
    T value;
    memset(&value, 0, sizeof value);
    long used = decode(f, data, size, &value);
    if (used >= 0) {
        std::string again = encode(f, &value, static_cast<size_t>(used));
        check(again.size() <= static_cast<size_t>(used));
        T second;
        memset(&second, 0, sizeof second);
        check(decode(f, reinterpret_cast<const uint8_t *>(again.data()), again.size(), &second) ==
              static_cast<long>(again.size()));
        check(encode(f, &second, again.size()) == again);
        xdr_free(f, reinterpret_cast<char *>(&second));
    }
    xdr_free(f, reinterpret_cast<char *>(&value));
    cleared(value);
    xdr_free(f, reinterpret_cast<char *>(&value));
}

void res_cleared(const ccdd_trans_res &r) {
    const auto &u = r.res.ccdd_union_res_u;
    switch (r.res.libcall) {
        case 1:
            check(u.restore_ack.text == nullptr);
            break;
        case 3:
            check(u.integrity_ack.text == nullptr);
            break;
        case 6:
            check(u.query_ack.file == nullptr && u.query_ack.data.data_val == nullptr);
            break;
        default:
            break;
    }
}

void req_cleared(const ccdd_trans_req &r) {
    check(r.clustname == nullptr);
    const auto &u = r.req.ccdd_union_req_u;
    switch (r.req.libcall) {
        case 4:
            check(u.format_req.major_key == nullptr && u.format_req.col_names == nullptr &&
                  u.format_req.sync == nullptr);
            break;
        case 6:
            check(u.query_req.major_key == nullptr && u.query_req.col_entries == nullptr &&
                  u.query_req.col_names == nullptr);
            break;
        case 17:
            check(u.restorelib_req.major_key == nullptr &&
                  u.restorelib_req.data.data_val == nullptr);
            break;
        default:
            break;
    }
}

}  // namespace

// A length field can ask for up to 4 GiB, which the XDR routines allocate
// before they find the bytes missing. Here allocations beyond 64 MiB fail
// instead (the routines then fail as on exhausted memory), so that the fuzzer
// neither stops at the first such input nor spends its time mapping memory
// it never touches; their out-of-memory notes on the standard error stream
// are dropped.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_quiet_stderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20)
        return 0;
    one<ccdd_trans_res>(proc(xdr_ccdd_trans_res), data, size, res_cleared);
    one<ccdd_trans_req>(proc(xdr_ccdd_trans_req), data, size, req_cleared);
    return 0;
}
