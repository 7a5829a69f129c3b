// The CCD daemon protocol's XDR routines: exact bytes of the protocol's
// examples both ways, the free direction, and truncated streams.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstring>
#include <string>

#include "ccdd.h"

namespace {

// Builds daemon requests and replies by hand, encodes them into memory and compares the bytes with
// hex literals, then decodes the same bytes into a zeroed struct and compares the fields. `encode`
// and `decode` take the routine under test through `proc`, and `hex` prints bytes in the literals'
// layout. Decoding allocates strings and byte arrays, so the order is fixed: zero the target,
// decode, look at the fields, then xdr_free. Structs built from literals are encoded but not
// freed, since their pointers are not heap memory.
template <typename F>
xdrproc_t proc(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(f));
}

// Groups the digits by four bytes, the XDR unit, so a group is one 32-bit word or a padded piece
// of text: "clu" and its pad byte read 636c7500.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out += ' ';
        // Where char is signed, byte 0xff would be -1 and the shift would give a negative index;
        // as unsigned it gives 15 and 15, "ff".
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string encode(xdrproc_t f, void *value) {
    char buf[4096];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(f(&x, value));
    // The stream position is the number of bytes written, so the unused rest of buf stays out of
    // the result.
    std::string out(buf, xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// Decodes bytes into *value: false when the routine fails; with whole set,
// also when it leaves bytes unread.
bool decode(xdrproc_t f, const std::string &bytes, void *value, bool whole = true) {
    XDR x;
    // xdrmem_create takes a writable pointer even for decoding, hence the copy. Decoded strings
    // get their own memory, so *value outlives it.
    std::string copy = bytes;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    bool ok = f(&x, value) && (!whole || xdr_getpos(&x) == copy.size());
    xdr_destroy(&x);
    return ok;
}

// Zeroing first leaves the pointers of the union's arms null; a caller fills in the arm that
// belongs to libcall.
ccdd_trans_req header(const char *cluster, int libcall) {
    ccdd_trans_req r;
    memset(&r, 0, sizeof r);
    r.clustname = const_cast<char *>(cluster);
    r.timeout = 120;
    r.flag = 1;
    r.req_id.pid = 100;
    r.req_id.usec = 5;
    r.req.libcall = libcall;
    return r;
}

// What `header("clu", ...)` encodes to ahead of the discriminant, 24 bytes: length 3, "clu" padded
// to four, 0x78 = 120, flag 1, 0x64 = 100 and 5.
const char kHeader[] = "00000003 636c7500 00000078 00000001 00000064 00000005";

TEST(CcddXdr, AttachRequestIsThe36BytesOfTheProtocol) {
    ccdd_trans_req r = header("clu", 10);
    r.req.ccdd_union_req_u.attach_req.clustname = const_cast<char *>("clu");
    std::string bytes = encode(proc(xdr_ccdd_trans_req), &r);
    // 24 bytes of header, 4 of discriminant, 4 of string length and 4 of padded "clu".
    EXPECT_EQ(bytes.size(), 36u);
    EXPECT_EQ(hex(bytes), std::string(kHeader) + " 0000000a 00000003 636c7500");

    ccdd_trans_req d;
    memset(&d, 0, sizeof d);
    ASSERT_TRUE(decode(proc(xdr_ccdd_trans_req), bytes, &d));
    EXPECT_STREQ(d.clustname, "clu");
    EXPECT_EQ(d.timeout, 120u);
    EXPECT_EQ(d.flag, 1u);
    EXPECT_EQ(d.req_id.pid, 100);
    EXPECT_EQ(d.req_id.usec, 5);
    EXPECT_EQ(d.req.libcall, 10);
    EXPECT_STREQ(d.req.ccdd_union_req_u.attach_req.clustname, "clu");
    xdr_free(proc(xdr_ccdd_trans_req), reinterpret_cast<char *>(&d));
}

TEST(CcddXdr, DiscriminantWithoutArmIsTheHeaderAndTheDiscriminant) {
    // Zero, a negative and a large number are here too: a discriminant without an arm must encode
    // as itself and not fail.
    for (int libcall : {12, 13, 14, 15, 16, 0, -1, 99}) {
        ccdd_trans_req r = header("clu", libcall);
        std::string bytes = encode(proc(xdr_ccdd_trans_req), &r);
        EXPECT_EQ(bytes.size(), 28u) << libcall;
        ccdd_trans_req d;
        memset(&d, 0, sizeof d);
        ASSERT_TRUE(decode(proc(xdr_ccdd_trans_req), bytes, &d)) << libcall;
        EXPECT_EQ(d.req.libcall, libcall);
        xdr_free(proc(xdr_ccdd_trans_req), reinterpret_cast<char *>(&d));
    }
    ccdd_trans_req r = header("clu", 12);
    EXPECT_EQ(hex(encode(proc(xdr_ccdd_trans_req), &r)), std::string(kHeader) + " 0000000c");
}

TEST(CcddXdr, RestorelibDataCarriesItsTerminator) {
    ccdd_trans_req r = header("clu", 17);
    ccdd_restorelib_req &a = r.req.ccdd_union_req_u.restorelib_req;
    a.gennum = -1;
    a.major_key = const_cast<char *>("K");
    a.data.data_val = const_cast<char *>("a");
    // Counts 'a' and its zero. On the wire the pad bytes are zeros as well, so the length word
    // 00000002 is what shows that the terminator was sent.
    a.data.data_len = 2;
    std::string bytes = encode(proc(xdr_ccdd_trans_req), &r);
    EXPECT_EQ(hex(bytes),
              std::string(kHeader) + " 00000011 ffffffff 00000001 4b000000 00000002 61000000");
    ccdd_trans_req d;
    memset(&d, 0, sizeof d);
    ASSERT_TRUE(decode(proc(xdr_ccdd_trans_req), bytes, &d));
    const ccdd_restorelib_req &b = d.req.ccdd_union_req_u.restorelib_req;
    EXPECT_EQ(b.gennum, -1);  // a signed 32-bit value, not 4294967295
    // The explicit lengths keep the zero byte in both strings; built from a plain C string, either
    // would stop at "a".
    EXPECT_EQ(std::string(b.data.data_val, b.data.data_len), std::string("a\0", 2));
    xdr_free(proc(xdr_ccdd_trans_req), reinterpret_cast<char *>(&d));
}

ccdd_trans_res query_reply(int ret, int gennum, unsigned len, const char *file, const char *data,
                           unsigned n) {
    ccdd_trans_res r;
    memset(&r, 0, sizeof r);
    r.ret = static_cast<ccdd_ret>(ret);
    r.res.libcall = 6;
    ccdd_query_ack &a = r.res.ccdd_union_res_u.query_ack;
    a.gennum = gennum;
    a.len = len;
    a.file = const_cast<char *>(file);
    a.data.data_val = const_cast<char *>(data);
    a.data.data_len = n;
    return r;
}

// In order: ret, libcall, gennum, len, file as a zero length word, then data as length 3 and "abc"
// with one pad byte.
const char kSmallReply[] = "00000000 00000006 00000009 00000003 00000000 00000003 61626300";
// 0x3d is 61, and the three zero words are len, the empty file and the empty data.
const char kNoRowsReply[] = "0000003d 00000006 00000009 00000000 00000000 00000000";

TEST(CcddXdr, QueryRepliesEncodeAndDecodeExactly) {
    struct Case {
        ccdd_trans_res reply;
        const char *hex;
        std::string data;
    } cases[] = {
        {query_reply(0, 9, 3, "", "abc", 3), kSmallReply, "abc"},
        {query_reply(61, 9, 0, "", nullptr, 0), kNoRowsReply, ""},
        {query_reply(0, -1, 10485760, "/x", "", 1),
         "00000000 00000006 ffffffff 00a00000 00000002 2f780000 00000001 00000000",
         std::string(1, '\0')},
    };
    for (Case &c : cases) {
        std::string bytes = encode(proc(xdr_ccdd_trans_res), &c.reply);
        EXPECT_EQ(hex(bytes), c.hex);
        ccdd_trans_res d;
        memset(&d, 0, sizeof d);
        ASSERT_TRUE(decode(proc(xdr_ccdd_trans_res), bytes, &d)) << c.hex;
        const ccdd_query_ack &a = d.res.ccdd_union_res_u.query_ack;
        const ccdd_query_ack &w = c.reply.res.ccdd_union_res_u.query_ack;
        EXPECT_EQ(d.ret, c.reply.ret);
        EXPECT_EQ(d.res.libcall, 6);
        EXPECT_EQ(a.gennum, w.gennum);
        EXPECT_EQ(a.len, w.len);
        EXPECT_STREQ(a.file, w.file);
        // Data of length zero may decode to a null pointer, which std::string must not be given.
        EXPECT_EQ(std::string(a.data.data_val ? a.data.data_val : "", a.data.data_len), c.data);
        // Freeing releases and clears: a second free finds nothing to do.
        xdr_free(proc(xdr_ccdd_trans_res), reinterpret_cast<char *>(&d));
        EXPECT_EQ(a.file, nullptr);
        EXPECT_EQ(a.data.data_val, nullptr);
        xdr_free(proc(xdr_ccdd_trans_res), reinterpret_cast<char *>(&d));
    }
    // The attach reply and a reply without arm.
    ccdd_trans_res r;
    memset(&r, 0, sizeof r);
    r.res.libcall = 10;
    r.res.ccdd_union_res_u.attach_ack.gennum = -2;
    EXPECT_EQ(hex(encode(proc(xdr_ccdd_trans_res), &r)), "00000000 0000000a fffffffe");
    // The union still holds the -2 from above; libcall 4 has no arm, so it must not show up in the
    // bytes.
    r.ret = static_cast<ccdd_ret>(30);
    r.res.libcall = 4;
    EXPECT_EQ(hex(encode(proc(xdr_ccdd_trans_res), &r)), "0000001e 00000004");
}

// Every proper prefix of a reply fails to decode, and whatever was decoded
// before the failure is released by the free direction.
TEST(CcddXdr, TruncatedRepliesFailToDecode) {
    for (const char *h : {kSmallReply, kNoRowsReply}) {
        std::string bytes;
        for (const char *p = h; *p != '\0'; ++p) {
            if (*p == ' ')
                continue;
            // Takes two digits at a time: the step below skips the second one, and the loop's own
            // step moves on to the next pair.
            bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
            ++p;
        }
        for (size_t n = 0; n < bytes.size(); ++n) {
            ccdd_trans_res d;
            memset(&d, 0, sizeof d);
            // whole is false so that a routine which wrongly succeeds on part of a prefix shows up
            // as true, rather than being masked by the unread-bytes check.
            EXPECT_FALSE(decode(proc(xdr_ccdd_trans_res), bytes.substr(0, n), &d, false))
                << h << " " << n;
            xdr_free(proc(xdr_ccdd_trans_res), reinterpret_cast<char *>(&d));
        }
    }
}

}  // namespace
