// RPC service loop: one complete record in, its reply out (the call header,
// the credential check, argument decoding, the handler, reply encoding).
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "rpcsvc_impl.h"

namespace rpcsvc {

namespace {

// A reply header of msg into *out after the 4 bytes of its record mark.
bool encode(rpc_msg *msg, std::vector<char> *out) {
    u_long size = xdr_sizeof(xdrproc(xdr_replymsg), msg);
    if (size == 0 || size > 0x7fffffffu - 4)
        return false;
    out->assign(4 + size, '\0');
    XDR x;
    xdrmem_create(&x, out->data() + 4, static_cast<u_int>(size), XDR_ENCODE);
    bool ok = xdr_replymsg(&x, msg);
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) {
        out->clear();
        return false;
    }
    out->resize(4 + used);
    uint32_t mark = htonl(0x80000000u | used);
    memcpy(out->data(), &mark, 4);
    return true;
}

void accepted(uint32_t xid, accept_stat stat, xdrproc_t proc, void *where, std::vector<char> *out) {
    rpc_msg m = {};
    m.rm_xid = xid;
    m.rm_direction = REPLY;
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_verf.oa_flavor = AUTH_NONE;
    m.acpted_rply.ar_stat = stat;
    if (stat == SUCCESS) {
        m.acpted_rply.ar_results.where = static_cast<caddr_t>(where);
        m.acpted_rply.ar_results.proc = proc;
    } else {
        m.acpted_rply.ar_results.where = nullptr;
        m.acpted_rply.ar_results.proc = xdrproc(xdr_void);
    }
    encode(&m, out);
}

void prog_mismatch(uint32_t xid, rpcvers_t vers, std::vector<char> *out) {
    rpc_msg m = {};
    m.rm_xid = xid;
    m.rm_direction = REPLY;
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_verf.oa_flavor = AUTH_NONE;
    m.acpted_rply.ar_stat = PROG_MISMATCH;
    m.acpted_rply.ar_vers.low = vers;
    m.acpted_rply.ar_vers.high = vers;
    encode(&m, out);
}

void denied(uint32_t xid, bool rpc_version, std::vector<char> *out) {
    rpc_msg m = {};
    m.rm_xid = xid;
    m.rm_direction = REPLY;
    m.rm_reply.rp_stat = MSG_DENIED;
    if (rpc_version) {
        m.rjcted_rply.rj_stat = RPC_MISMATCH;
        m.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
        m.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    } else {
        m.rjcted_rply.rj_stat = AUTH_ERROR;
        m.rjcted_rply.rj_why = AUTH_REJECTEDCRED;
    }
    encode(&m, out);
}

// Decodes into storage of ours through the RPC library, which calls the
// routine with the type it was made for.
bool decode_in_place(XDR *x, xdrproc_t proc, void *where, size_t size) {
    char *loc = static_cast<char *>(where);
    return xdr_reference(x, &loc, static_cast<u_int>(size), proc);
}

}  // namespace

Outcome dispatch(const Program &program, const char *record, size_t len, Call *call,
                 std::vector<char> *reply) {
    reply->clear();
    XDR x;
    xdrmem_create(&x, const_cast<char *>(record), static_cast<u_int>(len), XDR_DECODE);
    rpc_msg msg = {};
    // The credential and verifier bodies land here, never in memory the
    // RPC library allocates for them.
    char auth[2 * MAX_AUTH_BYTES];
    msg.rm_call.cb_cred.oa_base = auth;
    msg.rm_call.cb_verf.oa_base = auth + MAX_AUTH_BYTES;
    if (!xdr_callmsg(&x, &msg) || msg.rm_direction != CALL) {
        xdr_destroy(&x);
        // The RPC library refuses a call of another RPC version outright:
        // that one is answered with the version served.
        uint32_t head[3];
        if (len >= sizeof head) {
            memcpy(head, record, sizeof head);
            if (ntohl(head[1]) == CALL && ntohl(head[2]) != RPC_MSG_VERSION) {
                denied(ntohl(head[0]), true, reply);
                return Outcome::kReply;
            }
        }
        return Outcome::kNoReply;  // not a call: nothing to answer to
    }
    const uint32_t xid = static_cast<uint32_t>(msg.rm_xid);
    const call_body &cb = msg.rm_call;
    call->xid = xid;
    call->proc = cb.cb_proc;
    call->cred_flavor = static_cast<uint32_t>(cb.cb_cred.oa_flavor);
    u_int pos = xdr_getpos(&x);
    call->args = record + pos;
    call->args_len = len - pos;

    const Proc *p = cb.cb_proc < program.nprocs ? &program.procs[cb.cb_proc] : nullptr;
    if (cb.cb_rpcvers != RPC_MSG_VERSION) {
        denied(xid, true, reply);
    } else if (cb.cb_cred.oa_flavor != AUTH_NONE && cb.cb_cred.oa_flavor != AUTH_SYS) {
        denied(xid, false, reply);
    } else if (cb.cb_prog != program.prog) {
        accepted(xid, PROG_UNAVAIL, nullptr, nullptr, reply);
    } else if (cb.cb_vers != program.vers) {
        prog_mismatch(xid, program.vers, reply);
    } else if (cb.cb_proc == NULLPROC && (p == nullptr || p->handler == nullptr)) {
        accepted(xid, SUCCESS, xdrproc(xdr_void), nullptr, reply);
    } else if (p == nullptr || p->handler == nullptr) {
        accepted(xid, PROC_UNAVAIL, nullptr, nullptr, reply);
    } else {
        void *args = calloc(1, p->args_size > 0 ? p->args_size : 1);
        void *res = calloc(1, p->result_size > 0 ? p->result_size : 1);
        if (args == nullptr || res == nullptr) {
            accepted(xid, SYSTEM_ERR, nullptr, nullptr, reply);
        } else if (!decode_in_place(&x, p->xdr_args, args, p->args_size)) {
            // What was decoded before the fault is freed with the rest.
            xdr_free(p->xdr_args, static_cast<char *>(args));
            accepted(xid, GARBAGE_ARGS, nullptr, nullptr, reply);
        } else {
            Outcome o = p->handler(*call, args, res, program.ctx);
            xdr_free(p->xdr_args, static_cast<char *>(args));
            if (o == Outcome::kReply) {
                accepted(xid, SUCCESS, p->xdr_result, res, reply);
                if (reply->empty())
                    accepted(xid, SYSTEM_ERR, nullptr, nullptr, reply);
            }
            if (p->release != nullptr)
                p->release(res, program.ctx);
            else
                xdr_free(p->xdr_result, static_cast<char *>(res));
            free(args);
            free(res);
            xdr_destroy(&x);
            return o;
        }
        free(args);
        free(res);
    }
    xdr_destroy(&x);
    return Outcome::kReply;
}

}  // namespace rpcsvc
