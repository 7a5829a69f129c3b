/* CCD client library: applies an XDR routine given as the RPC library's
 * generic routine type. Done from C: the routines are declared with their
 * own record types, which a call through the generic type does not name. */
#include <rpc/rpc.h>

#include "ccdlib_clnt.h"

bool_t ccdlib_xdr_apply(xdrproc_t proc, XDR *xdrs, void *value) {
    return (*proc)(xdrs, value);
}
