#include "CSocketHelper.h"
#include "held_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The same row in the IPv6 table's layout (the v4-mapped 127.0.0.1).
std::string row6(int slot, unsigned port, int state) {
    char buf[256];
    snprintf(buf, sizeof(buf),
             "  %d: 0000000000000000FFFF00000100007F:%04X 00000000000000000000000000000000:0000 %02X "
             "00000000:00000000 00:00000000 00000000  1000        0 2%d 1 0000000000000000 100 0 0 10 0\n",
             slot, port, state, slot);
    return buf;
}

std::string row(int slot, unsigned port, int state, int uid = 1000) {
    char buf[256];
    snprintf(buf, sizeof(buf),
             "  %d: 0100007F:%04X 00000000:0000 %02X 00000000:00000000 00:00000000 00000000  %d        0 1%d 1 "
             "0000000000000000 100 0 0 10 0\n",
             slot, port, state, uid, slot);
    return buf;
}

class TcpTable : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tcptableXXXXXX";
        int fd = mkstemp(tmpl);
        // Only the name is needed, since write() opens the file again by its path.
        close(fd);
        m_path = tmpl;
    }
    void TearDown() override {
        // The path is static in the helper and would outlive the test, leaving later tests to read
        // a deleted file.
        CSocketHelper::setTcpTablePath("");
        unlink(m_path.c_str());
    }
    void write(const std::string& rows) {
        std::ofstream out(m_path);
        out << kHeader << rows;
        // Closing flushes the rows, so the table is complete before the helper is told about it.
        out.close();
        CSocketHelper::setTcpTablePath(m_path);
    }
    std::string m_path;
};

TEST_F(TcpTable, NoTableAnswersFalse) {
    CSocketHelper::setTcpTablePath(m_path + ".missing");
    uint64_t state = 99;
    EXPECT_FALSE(CSocketHelper::getPortState(8080, &state, 0));
    EXPECT_EQ(state, 0u);
    EXPECT_FALSE(CSocketHelper::isPortFree(8080));
    EXPECT_FALSE(CSocketHelper::isPortInUse(8080));
    EXPECT_FALSE(CSocketHelper::isPortUnlistened(8080));
}

TEST_F(TcpTable, LastMatchingRowStandsUnlessItIsTheStopState) {
    struct Case {
        std::string rows;
        bool inUse;
        bool free;
    };
    const Case cases[] = {
        {row(0, 0x1F90, 10) + row(1, 0x1F90, 6), false, false},
        {row(0, 0x1F90, 6) + row(1, 0x1F90, 10), true, false},
        {row(0, 0x1F90, 1) + row(1, 0x1F90, 6), true, false},  // state 1 ends the reading
        {row(0, 0x1F91, 10), false, true},                      // another port only
        {"garbage line\n" + row(1, 0x1F90, 9), true, false},
        {"", false, true},
        {row6(0, 0x1F90, 10), true, false},
        {row6(0, 0x1F91, 10) + row6(1, 0x1F90, 6), false, false},
    };
    for (const auto& c : cases) {
        write(c.rows);
        EXPECT_EQ(CSocketHelper::isPortInUse(0x1F90), c.inUse) << c.rows;
        EXPECT_EQ(CSocketHelper::isPortFree(0x1F90), c.free) << c.rows;
    }
    // Whether anything listens: a listening row anywhere, not only the last.
    write(row(0, 0x1F90, 10) + row(1, 0x1F90, 6));
    EXPECT_FALSE(CSocketHelper::isPortUnlistened(0x1F90));
    write(row(0, 0x1F90, 6) + row6(1, 0x1F90, 1));
    EXPECT_TRUE(CSocketHelper::isPortUnlistened(0x1F90));
    EXPECT_STREQ(CSocketHelper::stateName(10), "LISTEN");
    EXPECT_STREQ(CSocketHelper::stateName(0), "UNKNOWN");
    EXPECT_STREQ(CSocketHelper::stateName(12), "UNKNOWN");
}

// A TCP socket of this process on a loopback or wildcard address, IPv4 or
// IPv6, listening or only bound, on a port the system chose.
struct Socket {
    int fd = -1;
    unsigned port = 0;
    Socket(int family, const char* address, bool listening) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, address, &a->sin_addr);
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a->sin6_addr);
            len = sizeof(*a);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listening && listen(fd, 4) != 0) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            return;
        }
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~Socket() { close(fd); }
};

// The kernel's own tables, IPv4 and IPv6, as the agent reads them.
TEST(KernelTables, TheStateTestsSeeRealListeners) {
    struct Case {
        int family;
        const char* address;
        bool listening;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},
        {AF_INET6, "::1", true},
        {AF_INET6, "::", true},
        {AF_INET, "127.0.0.1", false},  // bound only: no row in the tables
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.listening ? " listening" : " bound"));
        Socket s(c.family, c.address, c.listening);
        ASSERT_NE(s.port, 0u);
        EXPECT_EQ(CSocketHelper::isPortInUse(s.port), c.listening);
        EXPECT_EQ(CSocketHelper::isPortFree(s.port), !c.listening);
        EXPECT_EQ(CSocketHelper::isPortUnlistened(s.port), !c.listening);
    }
}

// A listener of a forked child of its own, on the port asked for; the
// child ends when the object goes.
struct ChildListener {
    pid_t pid = -1;
    explicit ChildListener(unsigned port) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            const char ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 4) == 0;
            (void)!write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        if (read(ready[0], &ok, 1) != 1 || !ok) pid = -1;
        close(ready[0]);
    }
    ~ChildListener() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Whose listener takes a connect to 127.0.0.1: the process asked about, or
// another one.
TEST(KernelTables, TheLoopbackListenerIsTracedToItsProcess) {
    const int self = static_cast<int>(getpid());
    {
        Socket v4(AF_INET, "127.0.0.1", true);
        Socket any(AF_INET, "0.0.0.0", true);
        Socket v6only(AF_INET6, "::1", true);
        Socket bound(AF_INET, "127.0.0.1", false);
        struct Case {
            const char* name;
            unsigned port;
            int pid;
            CSocketHelper::eLoopbackListener who;
        } cases[] = {
            {"127.0.0.1, ours", v4.port, self, CSocketHelper::eListenerOfProcess},
            {"127.0.0.1, asked of another pid", v4.port, 1, CSocketHelper::eListenerOther},
            {"0.0.0.0, ours", any.port, self, CSocketHelper::eListenerOfProcess},
            {"::1 takes no IPv4 connect", v6only.port, self, CSocketHelper::eListenerNone},
            {"bound, not listening", bound.port, self, CSocketHelper::eListenerNone},
        };
        for (const Case& c : cases) {
            ASSERT_NE(c.port, 0u) << c.name;
            EXPECT_EQ(CSocketHelper::loopbackListener(c.port, c.pid), c.who) << c.name;
        }
    }
    const unsigned port = static_cast<unsigned>(testkit::freePort());
    ChildListener child(port);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(CSocketHelper::loopbackListener(port, child.pid), CSocketHelper::eListenerOfProcess);
    EXPECT_EQ(CSocketHelper::loopbackListener(port, self), CSocketHelper::eListenerOther);
}

TEST(RandomPort, StaysInRange) {
    for (int i = 0; i < 20000; ++i) {
        int p = CSocketHelper::getRandomPort(11101);
        ASSERT_GE(p, 11101);
        ASSERT_LE(p, 51999);
    }
}

TEST(OwnerCheck, ParsesTheOwnerOfTheConnectingSocket) {
    // The two rows are the two ends of one connection between ports 50000 (C350) and 8080 (1F90).
    // The lookup matches local and remote together, so swapping the ends in the call gives the
    // other owner.
    const std::string table = std::string(kHeader) +
        "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000 0 11 1 0 20 4 30 10 -1\n"
        "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001 0 12 1 0 20 4 30 10 -1\n";
    EXPECT_EQ(CSocketHelper::findSocketOwner(table, false, "127.0.0.1", 0xC350, "127.0.0.1", 0x1F90), 1001);
    EXPECT_EQ(CSocketHelper::findSocketOwner(table, false, "127.0.0.1", 0x1F90, "127.0.0.1", 0xC350), 1000);
    EXPECT_EQ(CSocketHelper::findSocketOwner(table, false, "127.0.0.1", 1, "127.0.0.1", 2), -1);
    EXPECT_EQ(CSocketHelper::findSocketOwner(table, false, "not an address", 1, "127.0.0.1", 2), -1);
    // An IPv4 address mapped into IPv6 is stored as four 32-bit words, each with its bytes
    // reversed, so the ffff part appears as FFFF0000 before 0100007F.
    const std::string table6 = std::string(kHeader) +
        "   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
        "00:00000000 00000000  7 0 12 1 0 20 4 30 10 -1\n";
    EXPECT_EQ(CSocketHelper::findSocketOwner(table6, true, "::ffff:127.0.0.1", 0xC350, "::ffff:127.0.0.1", 0x1F90),
              7);
}

void connectFrom(unsigned short port) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    char b;
    (void)!read(c, &b, 1);  // hold the connection until the server closes it
    close(c);
}

// Accepts a loopback connection from a forked child, of user 65534 when
// asked, and checks whether it counts as one of our own user.
void expectPeerOfSameUser(bool asNobody, bool sameUser) {
    testkit::HeldPort listener(true);
    ASSERT_GT(listener.port, 0);
    pid_t child = fork();
    if (child == 0) {
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        connectFrom(static_cast<unsigned short>(listener.port));
        _exit(0);
    }
    int a = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(CSocketHelper::isPeerSameUser(a), sameUser);
    close(a);
    waitpid(child, nullptr, 0);
}

TEST(OwnerCheck, RealLoopbackConnectionOfOurOwnUser) { expectPeerOfSameUser(false, true); }

TEST(OwnerCheck, ConnectionFromAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    expectPeerOfSameUser(true, false);
}

}  // namespace
