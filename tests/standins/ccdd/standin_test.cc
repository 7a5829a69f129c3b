// The CCD daemon stand-in over real ONC RPC: registration, the served
// procedures and the answers it chooses where the protocol leaves them open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ccd_codes.h"
#include "ccd_reference.h"
#include "ccdd_lock.h"
#include "ccdd_standin.h"
#include "cluster_paths.h"
#include "rpc_client.h"
#include "test_support.h"

namespace {

using testsupport::CcddStandin;

// The rows of K, then the format of L without rows.
const std::string kBody = std::string(testsupport::kRowsOfK) +
                          "L_fmt:x\n"
                          "L_idx:2\n"
                          "L_sync:ccd_nofreeze\n"
                          "\n";

// The program's registrations: netid and universal address.
std::vector<std::pair<std::string, std::string>> registrations() {
    std::vector<std::pair<std::string, std::string>> out;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    struct netconfig *nc = getnetconfigent("tcp");
    rpcblist *maps = rpcb_getmaps(nc, host);
    for (rpcblist *m = maps; m != nullptr; m = m->rpcb_next) {
        if (m->rpcb_map.r_prog == CCDD_PROG && m->rpcb_map.r_vers == CCDD_VERS)
            out.emplace_back(m->rpcb_map.r_netid, m->rpcb_map.r_addr);
    }
    xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(xdr_rpcblist_ptr)),
             reinterpret_cast<char *>(&maps));
    freenetconfigent(nc);
    return out;
}

// The text of the CCD file without its record.
std::string body_of(const std::string &path) {
    std::string t = testsupport::read_file(path);
    size_t at = t.rfind("CCD_CHK:");
    return at == std::string::npos ? t : t.substr(0, at);
}

struct StandinTest : ::testing::Test {
    testsupport::TempRoot root;
    CcddStandin ccdd{root};
    void SetUp() override { ASSERT_TRUE(ccdd.start({{"clu", kBody}})) << ccdd.log(); }
    std::string file() { return ccdd.ccd_path("clu"); }
    std::string lock() { return root.at(CL_UPDLOCK_FILE); }
};

TEST(StandinRegistration, LiveHolderRefusedStaleClearedUnregistersOnExit) {
    testsupport::TempRoot root;
    CcddStandin first(root);
    ASSERT_TRUE(first.start({{"clu", kBody}})) << first.log();
    auto regs = registrations();
    ASSERT_FALSE(regs.empty());

    // A second daemon while the first serves: exit 2 and a message naming
    // the holder; the first one still answers.
    testsupport::TempRoot root2;
    testsupport::write_file(root2.path() + "/c", testsupport::ccd_with_record(kBody));
    testsupport::RunResult second = testsupport::run(
        {CcddStandin::program(), "--root", root2.path(), "--ccd", "clu=" + root2.path() + "/c"});
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_NE(second.err.find("live server"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(ccddrpc::attach("clu").ret, 0);

    // A clean stop unregisters.
    EXPECT_EQ(first.stop(), 0);
    EXPECT_TRUE(registrations().empty());

    // A killed daemon leaves its registration; the next one clears it.
    ASSERT_TRUE(first.start({{"clu", kBody}}));
    kill(first.pid(), SIGKILL);
    first.stop();
    EXPECT_FALSE(registrations().empty());
    ASSERT_TRUE(first.start({{"clu", kBody}})) << first.log();
    EXPECT_EQ(ccddrpc::attach("clu").ret, 0);
}

TEST(StandinRegistration, ListensOnlyOnTheHostsAddresses) {
    testsupport::TempRoot root;
    CcddStandin ccdd(root);
    ASSERT_TRUE(ccdd.start({{"clu", kBody}})) << ccdd.log();
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    ASSERT_EQ(getaddrinfo(host, nullptr, &hints, &res), 0);
    std::vector<std::string> mine;
    for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text,
                  sizeof text);
        mine.push_back(text);
    }
    freeaddrinfo(res);
    ASSERT_FALSE(mine.empty());

    int port = -1;
    for (const auto &r : registrations()) {
        if (r.first != "tcp")
            continue;
        // "a.b.c.d.p1.p2": the address must be one of the host's, not 0.0.0.0.
        size_t p2 = r.second.rfind('.'), p1 = r.second.rfind('.', p2 - 1);
        std::string addr = r.second.substr(0, p1);
        EXPECT_NE(std::find(mine.begin(), mine.end(), addr), mine.end()) << r.second;
        port = std::stoi(r.second.substr(p1 + 1, p2 - p1 - 1)) * 256 +
               std::stoi(r.second.substr(p2 + 1));
    }
    ASSERT_GT(port, 0);
    // Another loopback address on the same port is not served.
    std::string other =
        std::find(mine.begin(), mine.end(), "127.0.0.1") == mine.end() ? "127.0.0.1" : "127.0.0.2";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, other.c_str(), &sa.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << other;
    close(fd);
}

TEST(StandinStartup, RefusesMissingOrBadFilesAndUsage) {
    testsupport::TempRoot root;
    std::string p = CcddStandin::program();
    std::string bad = root.path() + "/bad";
    testsupport::write_file(bad, "K:a\n");     // no record
    std::string fifo = root.path() + "/fifo";  // nobody reads it: refused, not waited on
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testsupport::write_file(root.path() + "/good", testsupport::ccd_with_record(kBody));
    // Status 1: a file that cannot be served; 2: bad usage, with its reason.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *reason;
    } cases[] = {
        {{"--ccd", "clu=" + root.path() + "/missing"}, 1, "cannot open"},
        {{"--ccd", "clu=" + bad}, 1, "cannot open"},
        {{"--ccd", "clu=" + root.path() + "/good", "--record", fifo}, 1, "fifo"},
        {{}, 2, "no cluster"},
        {{"--ccd", "clu"}, 2, "bad value for --ccd"},
        {{"--ccd", "=x"}, 2, "bad value for --ccd"},
        {{"--ccd", "clu=" + bad, "--ccd", "clu=" + bad}, 2, "given twice"},
        {{"--bogus", "x"}, 2, "unknown option --bogus"},
        {{"--ccd", "clu=" + bad, "--script"}, 2, "--script needs a value"},
        {{"--ccd", "clu=" + bad, "stray"}, 2, "unexpected argument 'stray'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {p, "--root", root.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::RunResult r = testsupport::run(argv, "", 10);
        EXPECT_EQ(r.exit_code, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(registrations().empty());
}

TEST_F(StandinTest, AttachAndUnknownCluster) {
    ccddrpc::Reply r = ccddrpc::attach("clu");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.libcall, 10);
    EXPECT_EQ(r.gennum, 1);

    r = ccddrpc::attach("other");
    EXPECT_EQ(r.ret, CCD_R_BADCLUSTER);
    EXPECT_EQ(r.libcall, 10);
    r = ccddrpc::query("other", "K", "", "", 100);
    EXPECT_EQ(r.ret, CCD_R_BADCLUSTER);
    EXPECT_EQ(r.libcall, 6);
    EXPECT_EQ(r.gennum, -1);
    EXPECT_EQ(ccddrpc::rmformat("other", "L").ret, CCD_R_BADCLUSTER);
}

// A client that stops in the middle of a request holds up no other: the next
// client is answered well within its time-out of 5 s (the RPC library would
// otherwise wait 35 s for the rest of the first request).
TEST_F(StandinTest, HalfSentRequestHoldsUpNoOther) {
    struct netconfig *nc = getnetconfigent("tcp");
    ASSERT_NE(nc, nullptr);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char buf[128];
    struct netbuf addr = {sizeof buf, 0, buf};
    ASSERT_TRUE(rpcb_getaddr(CCDD_PROG, CCDD_VERS, nc, &addr, host));
    freenetconfigent(nc);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(addr.buf), addr.len), 0);
    const unsigned char half[] = {0x80, 0, 0, 100, 0, 0, 0, 1};  // 8 of 100 bytes
    ASSERT_EQ(write(fd, half, sizeof half), static_cast<ssize_t>(sizeof half));
    usleep(200 * 1000);
    ccdd_trans_req req = ccddrpc::request("clu", 10);
    req.req.ccdd_union_req_u.attach_req.clustname = const_cast<char *>("clu");
    ccddrpc::Reply r = ccddrpc::call(ccdd_attach_1, &req, 5);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.ret, 0);
    close(fd);
}

TEST_F(StandinTest, ProceduresTheClientNeverCallsAnswer30) {
    ccddrpc::Stub admin[] = {ccdd_checkpoint_1, ccdd_restore_1, ccdd_integrity_1,
                             ccdd_step1_1,      ccdd_return_1,  ccdd_stop_1,
                             ccdd_start_1,      ccdd_quorum_1,  ccdd_rereadinit_1};
    for (ccddrpc::Stub s : admin) {
        ccdd_trans_req req = ccddrpc::request("clu", 12);
        ccddrpc::Reply r = ccddrpc::call(s, &req);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.ret, CCD_R_UNKNOWNCALL);
        EXPECT_EQ(r.libcall, 0);
    }
    // A served procedure with another library call than its own.
    ccdd_trans_req req = ccddrpc::request("clu", 4);
    req.req.ccdd_union_req_u.format_req = {const_cast<char *>("K"), const_cast<char *>("x"), 1,
                                           const_cast<char *>("s")};
    ccddrpc::Reply r = ccddrpc::call(ccdd_query_1, &req);
    EXPECT_EQ(r.ret, CCD_R_UNKNOWNCALL);
    EXPECT_EQ(r.libcall, 6);
    EXPECT_EQ(body_of(file()), kBody);
}

TEST_F(StandinTest, QueriesAnswerThroughTheEngine) {
    ccddrpc::Reply r = ccddrpc::query("clu", "K", "", "", 100);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.libcall, 6);
    EXPECT_EQ(r.gennum, 1);
    EXPECT_EQ(r.data, "K:b:2\nK:a:1");
    EXPECT_EQ(r.len, 11u);
    EXPECT_EQ(r.file, "");

    r = ccddrpc::query("clu", "K", "name", "a", 100);
    EXPECT_EQ(r.data, "K:a:1");
    r = ccddrpc::query("clu", "K", "value", "\v2", 100);  // wildcard, then '2'
    EXPECT_EQ(r.data, "K:b:2");

    // Too small: 12 and the length needed; no row: 61 with gennum and no data.
    r = ccddrpc::query("clu", "K", "", "", 1);
    EXPECT_EQ(r.ret, CCD_R_BUFSMALL);
    EXPECT_EQ(r.len, 11u);
    EXPECT_EQ(r.gennum, -1);
    r = ccddrpc::query("clu", "K", "name", "zz", 100);
    EXPECT_EQ(r.ret, CCD_R_NOMATCH);
    EXPECT_EQ(r.gennum, 1);
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(ccddrpc::query("clu", "M", "", "", 100).ret, CCD_R_NOFORMAT);
    EXPECT_EQ(ccddrpc::query("clu", "K", "nope", "a", 100).ret, CCD_R_NOCOLUMN);
    // A client offering far more than the file holds gets its answer.
    r = ccddrpc::query("clu", "K", "", "", 0xffffffffu);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data, "K:b:2\nK:a:1");
}

TEST_F(StandinTest, ChangesGoThroughTheEngineWithTheNextGeneration) {
    std::string body = kBody;
    ASSERT_EQ(ccddrpc::format("clu", "M", "p:q", 7, "ccd_nofreeze").ret, 0);
    body += "M_fmt:p:q\nM_idx:7\nM_sync:ccd_nofreeze\n\n";
    EXPECT_EQ(body_of(file()), body);

    // Values in the order of the names given; stored in format order.
    ASSERT_EQ(ccddrpc::add_unique("clu", "M", "2:1", "q:p").ret, 0);
    body.insert(body.find("M_sync:ccd_nofreeze\n") + 20, "M:1:2\n");
    EXPECT_EQ(body_of(file()), body);
    EXPECT_EQ(ccddrpc::query("clu", "M", "", "", 100).gennum, 3);

    ASSERT_EQ(ccddrpc::remove("clu", "K", "a", "name").ret, 0);
    body.erase(body.find("K:a:1\n"), 6);
    EXPECT_EQ(body_of(file()), body);

    ASSERT_EQ(ccddrpc::restorelib("clu", "K", std::string("K:x:9\nK:y:8\n") + '\0').ret, 0);
    // The rows of the key and the empty line after them give way.
    body.replace(body.find("K:b:2\n\n"), 7, "K:x:9\nK:y:8\n");
    EXPECT_EQ(body_of(file()), body);

    ASSERT_EQ(ccddrpc::rmformat("clu", "L").ret, 0);
    body.erase(body.find("L_fmt:x\n"), 8 + 8 + 20 + 1);
    EXPECT_EQ(body_of(file()), body);

    ccddrpc::Reply r = ccddrpc::attach("clu");
    EXPECT_EQ(r.gennum, 6);
    EXPECT_FALSE(testsupport::exists(lock()));
    // The record is the engine's: the file verifies with the new generation.
    std::string text = testsupport::read_file(file());
    EXPECT_NE(text.find(":6:" + std::to_string(body.size()) +
                        ":4:0:" + std::to_string(testsupport::ref_checksum(body)) + ":\n"),
              std::string::npos)
        << text;
}

// The cases the protocol leaves to the daemon, and requests whose data alone
// must be refused: each answered before anything is touched, the file and
// its generation as they were, and no update lock left.
TEST_F(StandinTest, RefusedChangesTouchNothing) {
    std::string big(1100, 'v');
    std::string cols33;
    for (int i = 0; i < 33; ++i)
        cols33 += (i ? ":c" : "c") + std::to_string(i);
    struct Case {
        const char *what;
        ccddrpc::Reply (*send)(const std::string &);
        int code;
    } cases[] = {
        {"format exists",
         [](const std::string &) { return ccddrpc::format("clu", "K", "a", 1, "s"); },
         CCD_R_FORMATEXISTS},
        {"format key as major key",
         [](const std::string &) { return ccddrpc::format("clu", "X_fmt", "a", 1, "s"); },
         CCD_R_BADSTRING},
        {"format blank column",
         [](const std::string &) { return ccddrpc::format("clu", "X", "a::b", 1, "s"); },
         CCD_R_BADSTRING},
        {"format duplicate column",
         [](const std::string &) { return ccddrpc::format("clu", "X", "a:b:a", 1, "s"); },
         CCD_R_COLEXISTS},
        {"format sync with ':'",
         [](const std::string &) { return ccddrpc::format("clu", "X", "a", 1, "s:t"); },
         CCD_R_BADSTRING},
        {"format 33 columns",
         [](const std::string &c) { return ccddrpc::format("clu", "X", c.c_str(), 1, "s"); },
         CCD_R_STRTOOLONG},
        {"format key with blank",
         [](const std::string &) { return ccddrpc::format("clu", "X Y", "a", 1, "s"); },
         CCD_R_BADSTRING},
        // The update would read "K:x:1:s:a" as a second format of K, with x
        // as its index.
        {"format key with ':'",
         [](const std::string &) { return ccddrpc::format("clu", "K:x", "a", 1, "s"); },
         CCD_R_BADSTRING},
        {"format key with ':', no format yet",
         [](const std::string &) { return ccddrpc::format("clu", "X:y", "a", 1, "s"); },
         CCD_R_BADSTRING},
        {"add exists",
         [](const std::string &) { return ccddrpc::add_unique("clu", "K", "a:1", "name:value"); },
         CCD_R_ROWEXISTS},
        {"add without format",
         [](const std::string &) { return ccddrpc::add_unique("clu", "Z", "a", "x"); },
         CCD_R_NOFORMAT},
        {"add unknown column",
         [](const std::string &) { return ccddrpc::add_unique("clu", "K", "c:3", "name:other"); },
         CCD_R_NOCOLUMN},
        {"add a column missing",
         [](const std::string &) { return ccddrpc::add_unique("clu", "K", "c", "name"); },
         CCD_R_NOCOLUMN},
        {"add values and names disagree",
         [](const std::string &) { return ccddrpc::add_unique("clu", "K", "c:3:4", "name:value"); },
         CCD_R_COLCOUNT},
        {"add newline in row",
         [](const std::string &) {
             return ccddrpc::add_unique("clu", "K", "c:3\nCCD_CHK:x", "name:value");
         },
         CCD_R_BADSTRING},
        {"add non-ASCII",
         [](const std::string &) {
             return ccddrpc::add_unique("clu", "K", "c:\xe9", "name:value");
         },
         CCD_R_BADSTRING},
        {"add too long",
         [](const std::string &b) {
             return ccddrpc::add_unique("clu", "K", ("c:" + b).c_str(), "name:value");
         },
         CCD_R_STRTOOLONG},
        {"remove matches nothing",
         [](const std::string &) { return ccddrpc::remove("clu", "K", "zz", "name"); },
         CCD_R_NOMATCH},
        {"remove without format",
         [](const std::string &) { return ccddrpc::remove("clu", "Z", "", ""); }, CCD_R_NOFORMAT},
        {"remove unknown column",
         [](const std::string &) { return ccddrpc::remove("clu", "K", "a", "nope"); },
         CCD_R_NOCOLUMN},
        {"rmformat while rows remain",
         [](const std::string &) { return ccddrpc::rmformat("clu", "K"); }, CCD_R_ENTRYEXISTS},
        {"rmformat without format",
         [](const std::string &) { return ccddrpc::rmformat("clu", "Z"); }, CCD_R_NOFORMAT},
        {"rmformat empty key", [](const std::string &) { return ccddrpc::rmformat("clu", ""); },
         CCD_R_BADSTRING},
        {"restore row of another key",
         [](const std::string &) {
             return ccddrpc::restorelib("clu", "K", std::string("L:x:1") + '\0');
         },
         CCD_R_NOTFORMAT},
        {"restore row of another shape",
         [](const std::string &) {
             return ccddrpc::restorelib("clu", "K", std::string("K:x") + '\0');
         },
         CCD_R_NOTFORMAT},
        {"restore empty line inside",
         [](const std::string &) {
             return ccddrpc::restorelib("clu", "K", std::string("K:x:1\n\nK:y:2") + '\0');
         },
         CCD_R_NOTFORMAT},
        {"restore without terminator",
         [](const std::string &) { return ccddrpc::restorelib("clu", "K", "K:x:1"); },
         CCD_R_BADSTRING},
        {"restore with a NUL inside",
         [](const std::string &) {
             return ccddrpc::restorelib("clu", "K", std::string("K:x:1\0K:y:2", 11) + '\0');
         },
         CCD_R_BADSTRING},
        {"restore without format",
         [](const std::string &) {
             return ccddrpc::restorelib("clu", "Z", std::string("Z:1") + '\0');
         },
         CCD_R_NOFORMAT},
        {"restore blank in a row",
         [](const std::string &) {
             return ccddrpc::restorelib("clu", "K", std::string("K:x y:1") + '\0');
         },
         CCD_R_BADSTRING},
    };
    std::string before = testsupport::read_file(file());
    for (const Case &c : cases) {
        ccddrpc::Reply r =
            c.send(std::string(c.what).find("33") != std::string::npos ? cols33 : big);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.ret, c.code) << c.what;
        EXPECT_EQ(testsupport::read_file(file()), before) << c.what;
        EXPECT_FALSE(testsupport::exists(lock())) << c.what;
        EXPECT_FALSE(testsupport::exists(file() + ".shadow")) << c.what;
    }
    EXPECT_EQ(ccddrpc::attach("clu").gennum, 1);
}

TEST_F(StandinTest, RestoreWithNoRowsEmptiesTheKey) {
    ASSERT_EQ(ccddrpc::restorelib("clu", "K", std::string(1, '\0')).ret, 0);
    EXPECT_EQ(ccddrpc::query("clu", "K", "", "", 100).ret, CCD_R_NOMATCH);
    EXPECT_EQ(ccddrpc::rmformat("clu", "K").ret, 0);
    EXPECT_EQ(ccddrpc::query("clu", "K", "", "", 100).ret, CCD_R_NOFORMAT);
}

// A row the reader sees under K but the rewrite does not (blanks before its
// key): the removal passes the daemon's check, then the update fails. The
// file is the previous version again, and the recovery step takes away the
// lock the update left, so static readers do not wait behind it.
TEST(StandinRecovery, FailedUpdateLeavesNoLockOverTheOldFile) {
    testsupport::TempRoot root;
    CcddStandin ccdd(root);
    const std::string body = "K_fmt:name:value\nK_idx:1\nK_sync:ccd_nofreeze\n  K:a:1\n\n";
    ASSERT_TRUE(ccdd.start({{"clu", body}})) << ccdd.log();
    std::string before = testsupport::read_file(ccdd.ccd_path("clu"));
    EXPECT_EQ(ccddrpc::remove("clu", "K", "a", "name").ret, CCD_R_UPDATE);
    EXPECT_EQ(testsupport::read_file(ccdd.ccd_path("clu")), before);
    EXPECT_FALSE(testsupport::exists(root.at(CL_UPDLOCK_FILE)));
    EXPECT_EQ(ccddrpc::attach("clu").gennum, 1);
    EXPECT_EQ(ccddrpc::add_unique("clu", "K", "b:2", "name:value").ret, 0);
    EXPECT_EQ(ccddrpc::attach("clu").gennum, 2);
}

// A stand-in killed in the middle of an update leaves the lock, the previous
// version in the shadow and a half-written file. The next one starts on the
// previous version, and the lock is gone; a file that cannot be recovered
// still stops the start, with the lock left for static readers to keep off.
TEST(StandinRecovery, StartAfterAKilledUpdate) {
    testsupport::TempRoot root;
    CcddStandin ccdd(root);
    ASSERT_TRUE(ccdd.start({{"clu", kBody}})) << ccdd.log();
    ASSERT_EQ(ccdd.stop(), 0);
    const std::string file = ccdd.ccd_path("clu"), shadow = file + ".shadow";
    const std::string lock = root.at(CL_UPDLOCK_FILE);
    const std::string before = testsupport::read_file(file);
    const std::vector<std::string> argv = {CcddStandin::program(), "--root", root.path(), "--ccd",
                                           "clu=" + file};
    for (bool shadow_whole : {true, false}) {
        SCOPED_TRACE(shadow_whole ? "the shadow holds the previous version" : "no whole version");
        ASSERT_TRUE(testsupport::write_file(shadow, shadow_whole ? before : "K_fmt:na"));
        ASSERT_TRUE(testsupport::write_file(file, "K_fmt:name:value\nK_i"));
        ASSERT_TRUE(testsupport::write_file(lock, ""));
        std::string log = root.path() + (shadow_whole ? "/restart1.log" : "/restart2.log");
        pid_t pid = testsupport::spawn(argv, log);
        bool ready = testsupport::wait_ready(log, pid, 10000);
        EXPECT_EQ(ready, shadow_whole) << testsupport::read_file(log);
        EXPECT_EQ(testsupport::exists(lock), !shadow_whole);
        if (ready) {
            EXPECT_EQ(testsupport::read_file(file), before);
            EXPECT_EQ(ccddrpc::attach("clu").gennum, 1);
        }
        testsupport::stop(pid, 5000);
    }
}

// An update of another process under way: 4 (which the client repeats), and
// the file and the other's lock untouched.
TEST_F(StandinTest, UpdateUnderWayElsewhereGives4) {
    ccdd_updlock held;
    ASSERT_EQ(ccdd_lock_acquire(&held), 0);
    std::string before = testsupport::read_file(file());
    EXPECT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, CCD_R_INPROGRESS);
    EXPECT_EQ(testsupport::read_file(file()), before);
    EXPECT_TRUE(testsupport::exists(lock()));
    ccdd_lock_release(&held, 1);
    EXPECT_EQ(ccddrpc::add_unique("clu", "K", "c:3", "name:value").ret, 0);
}

}  // namespace
