/* Local datagram transport: endpoints with named addresses, the "ticlts"
 * transport description, name-to-address conversion and error texts. */
#ifndef TLI_H
#define TLI_H

/*
 * Endpoints are AF_UNIX datagram sockets. An address is a byte string:
 *
 *   - a name ("clustd.cmd-c1"): a filesystem socket of that name in the
 *     address directory CL_CLUSTD_ADDR_DIR under the root (cl_root()). The
 *     directory must be a real directory not writable by group or others; a
 *     bind also requires that the caller owns it (it is created 0755 when
 *     missing, so that every local user can reach a daemon), a sender accepts
 *     an owner of root or the caller. So no other user can take or plant a
 *     name. A bound name's socket file is open to every local sender.
 *   - bytes starting with '\0': an endpoint bound by the transport itself
 *     (autobind); unique, chosen by the kernel.
 *   - text starting with '/': a socket outside the address directory, or one
 *     inside it bound by a user other than the directory's owner or root
 *     (only ever seen as a sender's address). Who sent a datagram is the
 *     kernel's word (the sender's credentials), not the path text the sender
 *     bound: in a mount namespace of its own any user can bind a path that
 *     spells a name.
 *   - text starting with "./": a socket bound by a relative path (only ever
 *     seen as a sender's address; it cannot be answered).
 *   - empty: an unbound sender.
 *
 * A datagram that cannot be delivered (no endpoint at the address, the
 * receiver's queue full, no access) is lost, as on any datagram transport; the
 * sender learns of it through a unit-data error that becomes pending on its own
 * endpoint: the endpoint turns readable, t_rcvudata fails with TLOOK, t_look
 * returns T_UDERR and t_rcvuderr reads and clears the error. Errors come in
 * the order of the datagrams.
 *
 * Errors: every endpoint function that fails sets the calling thread's
 * t_errno (TSYSERR: see errno); the conversion sets tli_nderror.
 * Endpoints have no locks: one thread uses an endpoint at a time. The
 * functions themselves are safe to call from several threads.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Transport description. */
#define TLI_TICLTS "ticlts"
#define TLI_TICLTS_DEVICE "/dev/ticlts"
#define TLI_TPI_CLTS 1 /* connectionless */

/* Longest address, in bytes (the longest socket path). */
#define TLI_ADDR_MAX 108

struct tli_netbuf {
    unsigned int maxlen; /* room in buf (when receiving) */
    unsigned int len;    /* bytes used */
    char *buf;
};

struct tli_netconfig {
    char *nc_netid;            /* "ticlts" */
    unsigned int nc_semantics; /* TLI_TPI_CLTS */
    char *nc_protofmly;        /* "loopback" */
    char *nc_device;           /* device to give t_open */
};

/* Looks up a transport description by its id; only "ticlts" exists. Returns a
 * newly allocated record (free it with tli_freenetconfigent), or NULL with
 * t_errno set (TBADNAME unknown, TSYSERR/ENOMEM). */
struct tli_netconfig *tli_getnetconfigent(const char *netid);
void tli_freenetconfigent(struct tli_netconfig *nc);

/* Endpoint characteristics, filled by t_open when info is not NULL. */
struct t_info {
    long addr; /* longest address */
    long tsdu; /* longest datagram */
    long servtype;
};
#define T_CLTS 3

/* Named apart from the RPC library's own struct t_bind, so that both headers
 * can be included in one file. */
struct tli_bind {
    struct tli_netbuf addr;
    unsigned int qlen; /* unused on a connectionless transport */
};

struct t_unitdata {
    struct tli_netbuf addr;  /* destination (send) or sender (receive) */
    struct tli_netbuf opt;   /* no options exist: len 0 */
    struct tli_netbuf udata; /* the datagram */
};

struct t_uderr {
    struct tli_netbuf addr; /* destination of the lost datagram */
    struct tli_netbuf opt;
    long error; /* errno-style reason */
};

/* t_rcvudata flags */
#define T_MORE 0x1 /* the datagram was longer than udata.maxlen; the rest is discarded */

/* t_look events */
#define T_DATA 0x1  /* a datagram is waiting */
#define T_UDERR 0x2 /* a unit-data error is pending */

/* t_errno values; t_errlist[n] is the text of n for 0 <= n < t_nerr. */
#define TBADADDR 1
#define TBADOPT 2
#define TACCES 3
#define TBADF 4
#define TNOADDR 5
#define TOUTSTATE 6
#define TSYSERR 8
#define TLOOK 9
#define TBADDATA 10
#define TBUFOVFLW 11
#define TFLOW 12
#define TNODATA 13
#define TNOUDERR 15
#define TBADFLAG 16
#define TNOTSUPPORT 18
#define TBADNAME 21
#define TADDRBUSY 23

/* The calling thread's transport error number. */
extern __thread int t_errno;
extern const char *const t_errlist[];
extern const int t_nerr;

/* Text of a transport error number; "unknown transport error" outside the table. */
const char *t_strerror(int errnum);
/* Writes "msg: text\n" for the current t_errno on the standard error stream
 * (with the system's text appended for TSYSERR). */
void t_error(const char *msg);

/* Opens an endpoint on path (a transport's nc_device). oflag: O_RDWR, plus
 * O_NONBLOCK for receives that fail with TNODATA instead of blocking. Returns
 * the descriptor (close-on-exec, usable with poll), or -1. */
int t_open(const char *path, int oflag, struct t_info *info);

/* Binds the endpoint. req NULL, or req->addr.len 0: an address of the
 * transport's choosing. Otherwise req->addr must be a name (see above): the
 * address directory is checked (created when missing), and TADDRBUSY is the
 * result when a live endpoint holds the name; a stale socket left by an
 * endpoint that is gone is replaced. When ret is not NULL and ret->addr.maxlen
 * is non-zero, the bound address is stored there (TBUFOVFLW when it does not
 * fit; the endpoint stays bound). */
int t_bind(int fd, const struct tli_bind *req, struct tli_bind *ret);

/* Closes the endpoint; a bound name is removed. */
int t_close(int fd);

/* Sends one datagram to ud->addr. Never blocks. A datagram that cannot be
 * delivered still gives 0 and leaves a pending unit-data error (see above);
 * -1 only for faults of this call (bad endpoint, address or size). */
int t_sndudata(int fd, const struct t_unitdata *ud);

/* Receives one datagram: at most udata.maxlen bytes into udata (len set,
 * T_MORE in *flags when it was longer), the sender's address into addr (not
 * returned when addr.maxlen is 0). A sender address longer than addr.maxlen
 * gives TBUFOVFLW and the datagram is discarded. A pending unit-data error
 * gives TLOOK. Blocks unless the endpoint was opened O_NONBLOCK (TNODATA).
 * A signal ends the wait with TSYSERR/EINTR. */
int t_rcvudata(int fd, struct t_unitdata *ud, int *flags);

/* As t_rcvudata, and stores in *uid the user who sent the datagram, as the
 * kernel tells it (not the address text, which a sender chooses), or -1 when
 * the kernel does not say. A daemon uses it to decide who may make a
 * request. */
int tli_rcvudata_uid(int fd, struct t_unitdata *ud, int *flags, long *uid);

/* Reads and clears the pending unit-data error (uderr may be NULL to just
 * clear it); TNOUDERR when none is pending. */
int t_rcvuderr(int fd, struct t_uderr *uderr);

/* Returns the event waiting on the endpoint (T_UDERR before T_DATA), 0 when
 * none, or -1. Never blocks. */
int t_look(int fd);

/* Name-to-address conversion. */

/* netdir error numbers (tli_nderror) */
#define ND_OK 0
#define ND_BADARG 1  /* bad transport description or name */
#define ND_NOHOST 2  /* the name cannot form an address */
#define ND_NOMEM 3   /* out of memory */
#define ND_NOTRANS 4 /* transport unknown */
#define ND_SYSTEM 5  /* the address directory is unusable (see errno) */
#define ND_NOCTRL 6  /* unknown request */

/* The calling thread's netdir error number. */
extern __thread int tli_nderror;

/* Converts a name (plain text, such as "clustd.cmd-c1") into a transport
 * address for t_sndudata and comparison with a sender's address. A name is 1
 * to TLI_NAME_MAX printable characters other than blank and '/', not
 * beginning with '.', and its socket path must fit; ND_NOHOST otherwise. The address
 * directory is checked as for a send (ND_SYSTEM). Returns a newly allocated address (free it with
 * tli_freeaddr), or NULL with tli_nderror set. */
struct tli_netbuf *tli_name2addr(const struct tli_netconfig *nc, const char *name);
void tli_freeaddr(struct tli_netbuf *addr);

/* Longest name tli_name2addr accepts. */
#define TLI_NAME_MAX 64

/* Text of the calling thread's netdir error, in storage of this thread that
 * the next call reuses. */
char *netdir_sperror(void);
/* Writes "msg: text\n" for the netdir error on the standard error stream. */
void netdir_perror(const char *msg);

#ifdef __cplusplus
}
#endif

#endif
