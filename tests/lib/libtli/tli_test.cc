// Local datagram transport: endpoints, named addresses, unit-data errors,
// name-to-address conversion and error texts.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cluster_paths.h"
#include "test_support.h"
#include "tli.h"

namespace {

// Owns one blocking endpoint for the length of a scope. A failed t_open leaves fd at -1, and the
// destructor then closes nothing, so tests check fd or the first bind.
struct Ep {
    int fd = -1;
    Ep() { fd = t_open(TLI_TICLTS_DEVICE, O_RDWR, nullptr); }
    ~Ep() {
        if (fd >= 0)
            t_close(fd);
    }
};

// The name goes over as pointer and length, with no terminator counted. The result is t_bind's
// own, so t_errno still tells the caller why it failed.
int bind_name(int fd, const std::string &name) {
    struct tli_bind req = {};
    req.addr.buf = const_cast<char *>(name.data());
    req.addr.len = static_cast<unsigned int>(name.size());
    return t_bind(fd, &req, nullptr);
}

// Both parts are sized by the strings' lengths, so an address that starts with a NUL byte, as a
// transport-chosen one does, is sent whole, and empty data is a zero-length datagram.
int send_to(int fd, const std::string &addr, const std::string &data) {
    struct t_unitdata ud = {};
    ud.addr.buf = const_cast<char *>(addr.data());
    ud.addr.len = static_cast<unsigned int>(addr.size());
    ud.udata.buf = const_cast<char *>(data.data());
    ud.udata.len = static_cast<unsigned int>(data.size());
    return t_sndudata(fd, &ud);
}

// from and data are filled only when rc is 0; after a failure they stay empty.
struct Got {
    int rc = -1;
    std::string from;
    std::string data;
    int flags = 0;
};

// maxdata and maxaddr are the sizes offered to t_rcvudata. They must not exceed the local arrays,
// 65536 and 256 bytes; tests lower them to force truncation or an address overflow.
Got receive(int fd, unsigned int maxdata = 256, unsigned int maxaddr = 128) {
    Got g;
    char addr[256], data[65536];
    struct t_unitdata ud = {};
    // The initialisers are the offered size, the length and the buffer. The length goes in as 0
    // and is read back after the call.
    ud.addr = {maxaddr, 0, addr};
    ud.udata = {maxdata, 0, data};
    g.rc = t_rcvudata(fd, &ud, &g.flags);
    if (g.rc == 0) {
        g.from.assign(addr, ud.addr.len);
        g.data.assign(data, ud.udata.len);
    }
    return g;
}

// Waits up to ms milliseconds; 0 only looks. A time-out and a poll error both count as not
// readable.
bool readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(TliNetconfig, Ticlts) {
    struct tli_netconfig *nc = tli_getnetconfigent("ticlts");
    ASSERT_NE(nc, nullptr);
    EXPECT_STREQ(nc->nc_netid, "ticlts");
    EXPECT_EQ(nc->nc_semantics, static_cast<unsigned>(TLI_TPI_CLTS));
    EXPECT_STREQ(nc->nc_device, TLI_TICLTS_DEVICE);
    tli_freenetconfigent(nc);
    // A netid the library does not know gives null and TBADNAME; a null netid gives null as well.
    EXPECT_EQ(tli_getnetconfigent("udp"), nullptr);
    EXPECT_EQ(t_errno, TBADNAME);
    EXPECT_EQ(tli_getnetconfigent(nullptr), nullptr);
}

TEST(TliEndpoint, ExchangeCarriesSenderAddress) {
    testsupport::TempRoot root;
    Ep srv, cli;
    ASSERT_GE(srv.fd, 0);
    ASSERT_EQ(bind_name(srv.fd, "srv.one"), 0) << t_strerror(t_errno);
    char buf[TLI_ADDR_MAX];
    struct tli_bind ret = {};
    ret.addr = {sizeof buf, 0, buf};
    // Without a request the transport picks the address and hands it back through ret, whose len
    // says how many bytes of buf are valid.
    ASSERT_EQ(t_bind(cli.fd, nullptr, &ret), 0);
    // The length is needed here: the address begins with a NUL byte, so building the string from
    // buf alone would give an empty one.
    std::string cli_addr(buf, ret.addr.len);
    ASSERT_GT(cli_addr.size(), 0u);
    EXPECT_EQ(cli_addr[0], '\0');  // chosen by the transport

    ASSERT_EQ(send_to(cli.fd, "srv.one", "hello"), 0);
    Got g = receive(srv.fd);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.data, "hello");
    EXPECT_EQ(g.from, cli_addr);
    EXPECT_EQ(g.flags, 0);

    // The reply comes from exactly the converted name.
    std::string big(64, 'x');
    ASSERT_EQ(send_to(srv.fd, g.from, big), 0);
    // Only 48 of the 64 bytes fit the offered area, so the call succeeds with the first 48 and
    // raises T_MORE.
    Got r = receive(cli.fd, 48, 64);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, std::string(48, 'x'));
    EXPECT_EQ(r.flags, T_MORE);
    struct tli_netconfig *nc = tli_getnetconfigent("ticlts");
    struct tli_netbuf *a = tli_name2addr(nc, "srv.one");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r.from, std::string(a->buf, a->len));
    tli_freeaddr(a);
    tli_freenetconfigent(nc);

    // Zero bytes are a datagram too; the rest of a truncated one is gone.
    ASSERT_EQ(send_to(srv.fd, g.from, ""), 0);
    // Had the 16 bytes cut off above been kept, this receive would return them instead of the
    // empty datagram.
    r = receive(cli.fd);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, "");
}

// Sends from plain sockets, past the library, to pin how t_rcvudata presents senders that it did
// not bind itself.
TEST(TliEndpoint, ForeignSenderAddresses) {
    testsupport::TempRoot root;
    Ep srv;
    ASSERT_EQ(bind_name(srv.fd, "srv"), 0);
    // A socket outside the address directory shows as its full path, one
    // that is not bound as an empty address.
    std::string path = root.path() + "/var/tmp/outside";
    int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The path and its terminator must fit sun_path, so the temporary root has to stay short.
    strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    // An endpoint's socket file is its name inside the address directory under the root, which is
    // how a plain sendto reaches srv.
    strcpy(to.sun_path, root.at(CL_CLUSTD_ADDR_DIR "/srv").c_str());
    ASSERT_EQ(sendto(raw, "a", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    int unbound = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(sendto(unbound, "b", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);

    Got g = receive(srv.fd);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.from, path);
    g = receive(srv.fd);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.from, "");

    // A sender address longer than the area: the datagram is discarded.
    ASSERT_EQ(sendto(raw, "c", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    ASSERT_EQ(sendto(raw, "d", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    // The sender's path is longer than 4 bytes, so "c" fails with TBUFOVFLW. The next receive
    // returns "d", which shows that the failed call still took "c" off the queue.
    g = receive(srv.fd, 256, 4);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(t_errno, TBUFOVFLW);
    g = receive(srv.fd);
    EXPECT_EQ(g.data, "d");
    close(raw);
    close(unbound);

    // A socket bound by a relative path, elsewhere, under a bound name's own
    // text: its address must never read as that name.
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The working directory belongs to the whole process, so the old one is held open as a
    // descriptor to return to.
    ASSERT_EQ(chdir((root.path() + "/var/tmp").c_str()), 0);
    int rel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un rsa = {};
    rsa.sun_family = AF_UNIX;
    strcpy(rsa.sun_path, "srv");
    // The result is kept and asserted only after fchdir; a failing assertion here would leave the
    // later tests in the temporary directory.
    int bound = bind(rel, reinterpret_cast<sockaddr *>(&rsa), sizeof rsa);
    ASSERT_EQ(fchdir(cwd), 0);
    close(cwd);
    ASSERT_EQ(bound, 0);
    ASSERT_EQ(sendto(rel, "e", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    g = receive(srv.fd);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.data, "e");
    EXPECT_NE(g.from, "srv");
    close(rel);
}

TEST(TliEndpoint, NameTakenStaleAndReleased) {
    testsupport::TempRoot root;
    {
        // The inner scope matters: both endpoints close at its end, and the lstat below relies on
        // that close having removed the socket file.
        Ep a, b;
        ASSERT_EQ(bind_name(a.fd, "taken"), 0);
        EXPECT_EQ(bind_name(b.fd, "taken"), -1);
        EXPECT_EQ(t_errno, TADDRBUSY);
        // The endpoint already has an address, so the refusal is about its state and not about the
        // new name, which is free.
        EXPECT_EQ(bind_name(a.fd, "other"), -1);
        EXPECT_EQ(t_errno, TOUTSTATE);
    }
    std::string sock = root.at(CL_CLUSTD_ADDR_DIR "/taken");
    struct stat st;
    EXPECT_NE(lstat(sock.c_str(), &st), 0);  // removed at close

    // A socket file left by an endpoint that is gone is replaced.
    int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, sock.c_str());
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Closing a Unix socket does not remove its file, so the name stays behind with nobody
    // listening.
    close(raw);
    Ep c, d;
    EXPECT_EQ(bind_name(c.fd, "taken"), 0) << t_strerror(t_errno);
    // Any address will do for the sender, but it needs one: sending from an unbound endpoint fails
    // with TOUTSTATE.
    ASSERT_EQ(t_bind(d.fd, nullptr, nullptr), 0);
    ASSERT_EQ(send_to(d.fd, "taken", "x"), 0);
    EXPECT_EQ(receive(c.fd).data, "x");
}

TEST(TliEndpoint, AddressDirectoryChecked) {
    testsupport::TempRoot root;
    std::string dir = root.at(CL_CLUSTD_ADDR_DIR);
    struct tli_netconfig *nc = tli_getnetconfigent("ticlts");

    ASSERT_EQ(chmod(dir.c_str(), 0775), 0);  // group may write: refused
    {
        Ep a;
        EXPECT_EQ(bind_name(a.fd, "n"), -1);
        EXPECT_EQ(t_errno, TSYSERR);
        // TSYSERR only says that a system error occurred; the reason is in errno, so it is checked
        // before another call can change it.
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(tli_name2addr(nc, "n"), nullptr);
        EXPECT_EQ(tli_nderror, ND_SYSTEM);
        // A bind without a name succeeds even while the directory is refused. The send to a name
        // after it still fails.
        ASSERT_EQ(t_bind(a.fd, nullptr, nullptr), 0);
        EXPECT_EQ(send_to(a.fd, "n", "x"), -1);
    }
    // rmdir needs an empty directory, so this also shows that the refused bind left no socket
    // file.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    // The link leads to a real directory, so a check that followed it would find one; the bind
    // must still be refused.
    ASSERT_EQ(symlink("/tmp", dir.c_str()), 0);  // not a real directory
    {
        Ep a;
        EXPECT_EQ(bind_name(a.fd, "n"), -1);
    }
    ASSERT_EQ(unlink(dir.c_str()), 0);
    {
        Ep a;  // missing: created, writable by its owner only
        ASSERT_EQ(bind_name(a.fd, "n"), 0);
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    tli_freenetconfigent(nc);
}

TEST(TliUderr, LostDatagramReportedInOrderAndCleared) {
    testsupport::TempRoot root;
    Ep srv, cli;
    ASSERT_EQ(bind_name(srv.fd, "srv"), 0);
    char buf[TLI_ADDR_MAX];
    struct tli_bind ret = {};
    ret.addr = {sizeof buf, 0, buf};
    ASSERT_EQ(t_bind(cli.fd, nullptr, &ret), 0);
    std::string cli_addr(buf, ret.addr.len);

    ASSERT_EQ(send_to(srv.fd, cli_addr, "first"), 0);
    // The send itself reports success. The loss comes back later as an error event on the sending
    // endpoint.
    ASSERT_EQ(send_to(cli.fd, "nobody", "lost"), 0);  // no endpoint there
    ASSERT_TRUE(readable(cli.fd, 1000));
    // "first" is at the head of the queue, so the event is T_DATA although the error is already
    // waiting behind it.
    EXPECT_EQ(t_look(cli.fd), T_DATA);
    EXPECT_EQ(t_rcvuderr(cli.fd, nullptr), -1);  // the datagram comes first
    EXPECT_EQ(t_errno, TNOUDERR);
    EXPECT_EQ(receive(cli.fd).data, "first");

    // With the error now at the head, t_rcvudata refuses with TLOOK and leaves it there; only
    // t_rcvuderr takes it away.
    Got g = receive(cli.fd);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(t_errno, TLOOK);
    EXPECT_EQ(t_look(cli.fd), T_UDERR);
    g = receive(cli.fd);  // nothing received while it is pending
    EXPECT_EQ(t_errno, TLOOK);
    char ebuf[TLI_ADDR_MAX];
    struct t_uderr ue = {};
    ue.addr = {sizeof ebuf, 0, ebuf};
    ASSERT_EQ(t_rcvuderr(cli.fd, &ue), 0);
    EXPECT_EQ(std::string(ebuf, ue.addr.len), "nobody");
    // Unix sockets give ENOENT when the path does not exist and ECONNREFUSED when a socket file
    // has no live owner.
    EXPECT_TRUE(ue.error == ENOENT || ue.error == ECONNREFUSED) << ue.error;
    EXPECT_EQ(t_look(cli.fd), 0);
    // Reading the error also emptied the socket, so a caller that polls is not woken again for it.
    EXPECT_FALSE(readable(cli.fd, 0));
    EXPECT_EQ(t_rcvuderr(cli.fd, nullptr), -1);

    // The marker's bytes from any other sender are plain data.
    ASSERT_EQ(send_to(srv.fd, "nobody", "lost"), 0);
    ASSERT_EQ(t_rcvuderr(srv.fd, &ue), 0);
    // Catch what an error looks like on the socket, then replay it from srv.
    ASSERT_EQ(send_to(cli.fd, "nobody", "lost"), 0);
    char raw[256];
    // A plain recv takes the error off the socket as raw bytes. MSG_DONTWAIT works only because
    // the error is already queued when send_to returns.
    ssize_t n = recv(cli.fd, raw, sizeof raw, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    ASSERT_EQ(send_to(srv.fd, cli_addr, std::string(raw, static_cast<size_t>(n))), 0);
    // The same bytes now come from srv's address and are delivered as data, so the sender decides
    // what counts as an error, not the content.
    g = receive(cli.fd);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.data.size(), static_cast<size_t>(n));
    EXPECT_EQ(t_look(cli.fd), 0);
}

TEST(TliErrors, BadCalls) {
    testsupport::TempRoot root;
    EXPECT_EQ(t_open("/dev/udp", O_RDWR, nullptr), -1);
    EXPECT_EQ(t_errno, TBADNAME);
    EXPECT_EQ(t_open(TLI_TICLTS_DEVICE, O_RDONLY, nullptr), -1);
    EXPECT_EQ(t_errno, TBADFLAG);
    EXPECT_EQ(t_close(12345), -1);
    EXPECT_EQ(t_errno, TBADF);
    Ep a;
    EXPECT_EQ(send_to(a.fd, "x", "y"), -1);
    EXPECT_EQ(t_errno, TOUTSTATE);
    ASSERT_EQ(t_bind(a.fd, nullptr, nullptr), 0);
    EXPECT_EQ(send_to(a.fd, "", "y"), -1);
    EXPECT_EQ(t_errno, TBADADDR);
    EXPECT_EQ(send_to(a.fd, "a/b", "y"), -1);
    EXPECT_EQ(t_errno, TBADADDR);
    // 65537 is one byte more than 64 KiB; the data is refused before the missing endpoint "x"
    // matters.
    EXPECT_EQ(send_to(a.fd, "x", std::string(65537, 'z')), -1);
    EXPECT_EQ(t_errno, TBADDATA);

    // Ep opens blocking endpoints, on which an empty queue would wait. With O_NONBLOCK the receive
    // returns TNODATA at once; this descriptor is closed by hand.
    int nb = t_open(TLI_TICLTS_DEVICE, O_RDWR | O_NONBLOCK, nullptr);
    ASSERT_EQ(t_bind(nb, nullptr, nullptr), 0);
    EXPECT_EQ(receive(nb).rc, -1);
    EXPECT_EQ(t_errno, TNODATA);
    t_close(nb);

    EXPECT_STREQ(t_strerror(TADDRBUSY), t_errlist[TADDRBUSY]);
    // Valid indexes run from 0 to t_nerr - 1, so -1 and t_nerr are the nearest values outside the
    // table on each side.
    EXPECT_STREQ(t_strerror(-1), "unknown transport error");
    EXPECT_STREQ(t_strerror(t_nerr), "unknown transport error");
    for (int i = 0; i < t_nerr; ++i)
        EXPECT_NE(t_errlist[i], nullptr);

    // The error number belongs to the thread.
    t_errno = 0;
    // The failure happens in another thread, which is joined before t_errno is read again; a
    // shared variable would then hold TBADF here instead of 0.
    std::thread([] {
        EXPECT_EQ(t_close(-5), -1);
        EXPECT_EQ(t_errno, TBADF);
    }).join();
    EXPECT_EQ(t_errno, 0);
}

TEST(TliNetdir, NameToAddress) {
    testsupport::TempRoot root;
    struct tli_netconfig *nc = tli_getnetconfigent("ticlts");
    struct Case {
        std::string name;
        int nderr;
    } cases[] = {
        {"clustd.cmd-c1", ND_OK},
        {std::string(40, 'a'), ND_OK},
        {std::string(TLI_NAME_MAX + 1, 'a'), ND_NOHOST},
        {"", ND_NOHOST},
        {".hidden", ND_NOHOST},
        {"..", ND_NOHOST},
        {"a/b", ND_NOHOST},
        {"a b", ND_NOHOST},
        {"tab\there", ND_NOHOST},
        {"\x7f", ND_NOHOST},
    };
    for (const Case &c : cases) {
        struct tli_netbuf *a = tli_name2addr(nc, c.name.c_str());
        // The code is compared for accepted names too, so a successful call must leave ND_OK.
        EXPECT_EQ(tli_nderror, c.nderr) << c.name;
        if (c.nderr == ND_OK) {
            ASSERT_NE(a, nullptr) << c.name;
            EXPECT_EQ(std::string(a->buf, a->len), c.name);
        } else {
            EXPECT_EQ(a, nullptr) << c.name;
        }
        // Refused names pass null here, which tli_freeaddr has to accept.
        tli_freeaddr(a);
    }
    // The text belongs to the code left by the last row of the table, so that row must stay one
    // that gives ND_NOHOST.
    EXPECT_STREQ(netdir_sperror(), "name cannot form a transport address");
    EXPECT_EQ(tli_name2addr(nullptr, "x"), nullptr);
    EXPECT_EQ(tli_nderror, ND_BADARG);
    tli_nderror = 99;
    EXPECT_STREQ(netdir_sperror(), "unknown netdir error");
    tli_freenetconfigent(nc);

    // A root so long that the socket path cannot fit.
    std::string deep = root.path() + "/" + std::string(60, 'd');
    std::string cur;
    for (char ch : deep + CL_CLUSTD_ADDR_DIR "/") {
        // Each slash creates the path gathered so far: "/a/b/" makes "/a", then "/a/b". The final
        // slash in the loop's string is what gets the last directory made, and directories that
        // exist already are simply passed over.
        if (ch == '/' && !cur.empty())
            mkdir(cur.c_str(), 0755);
        cur += ch;
    }
    ASSERT_EQ(cl_set_root(deep.c_str()), 0);
    nc = tli_getnetconfigent("ticlts");
    // The same name was accepted under the short root, so only the length of the resulting path
    // can refuse it now.
    EXPECT_EQ(tli_name2addr(nc, "clustd.cmd-c1"), nullptr);
    EXPECT_EQ(tli_nderror, ND_NOHOST);
    tli_freenetconfigent(nc);
    // The root is a setting of the whole process, so it is put back for whatever runs next.
    cl_set_root(root.path().c_str());
}

}  // namespace
