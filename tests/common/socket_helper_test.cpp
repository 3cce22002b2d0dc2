/*
 * Checks how CSocketHelper reads the kernel's TCP table, both for the state of a port and for the
 * user who owns a connection. The TcpTable fixture writes made-up tables to a temporary file and
 * points the helper at it. The owner tests pass table text directly, or open a real loopback
 * connection from a forked child and ask about the accepted socket.
 */
#include "CSocketHelper.h"
#include "held_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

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
    CSocketHelper::setTcpTablePath("");
    // The preset 99 shows that the out value is set to 0 even when the call answers false.
    uint64_t state = 99;
    EXPECT_FALSE(CSocketHelper::getPortState(8080, &state, 0));
    EXPECT_EQ(state, 0u);
    // Without a table the state is unknown, so the port counts neither as free nor as in use. A
    // caller must not take one answer as the opposite of the other.
    EXPECT_FALSE(CSocketHelper::isPortFree(8080));
    EXPECT_FALSE(CSocketHelper::isPortInUse(8080));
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
    };
    // In the first case the later row, in state 6, replaces the listening one, and both answers
    // are false. With the rows swapped, state 10 comes last and the port is in use. A line that
    // can't be parsed is skipped.
    for (const auto& c : cases) {
        write(c.rows);
        EXPECT_EQ(CSocketHelper::isPortInUse(0x1F90), c.inUse) << c.rows;
        EXPECT_EQ(CSocketHelper::isPortFree(0x1F90), c.free) << c.rows;
    }
    EXPECT_STREQ(CSocketHelper::stateName(10), "LISTEN");
    EXPECT_STREQ(CSocketHelper::stateName(0), "UNKNOWN");
    EXPECT_STREQ(CSocketHelper::stateName(12), "UNKNOWN");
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
    wstest::HeldPort listener(true);
    ASSERT_GT(listener.port, 0);
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first: once the process has given up root, setgid would be
        // refused.
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        connectFrom(static_cast<unsigned short>(listener.port));
        // _exit ends the child without running the parent's exit handlers or flushing the output
        // buffers it inherited.
        _exit(0);
    }
    int a = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(CSocketHelper::isPeerSameUser(a), sameUser);
    // The child blocks in read until this close. Waiting for it first would hang, and closing
    // before the check would leave no connection to look up.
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
