// Direct legs between two agents' direct managers: an accepted leg joins only
// the session that waits for exactly its pair, a connecting leg takes only
// its partner's reply, and the joined legs carry a channel as relay legs do.
#include "data_channel_fixture.h"

#include "cmd_connection_fixture.h"
#include "controller_table.h"
#include "direct_accept_guard.h"
#include "local_direct_mgr.h"
#include "loghelper.h"
#include "netns_lab.h"
#include "util.h"
#include "test_files.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Both agents run the same session; each has its own controller id.
const int kIdA = 3;
const int kIdB = 7;
const char* const kCertPassword = "Pw-direct-83kq";

class DirectLegs : public DataChannelFixture {
protected:
    DirectLegs() {
        useShortLimits();
        m_dir = testkit::makeTempDir("krdirlegs");
        m_session = freshId(L"direct-\u4f1a\u8bdd-");
        m_controllers.add(kIdA, m_session, kIdB);
        m_controllers.add(kIdB, m_session, kIdA);
        m_mgrA.setIoService(&m_agentA.getIoService());
        m_mgrB.setIoService(&m_agentB.getIoService());
        m_mgrB.setListenAddress("127.0.0.1");
        m_mgrB.setAcceptDirect(true);
    }
    ~DirectLegs() override { testkit::removeTree(m_dir); }

    // B's listener, plain or TLS with its "server.pem"; returns its port.
    int listenB(bool tls) {
        if (tls) {
            const std::string pem = writeServerPem(m_dir, kCertPassword);
            EXPECT_FALSE(pem.empty());
            EXPECT_EQ(0, m_mgrB.InitCertInfo(true, util::utf8ToWide(pem), kCertPassword));
        } else {
            EXPECT_EQ(0, m_mgrB.InitCertInfo(false, L"", ""));
        }
        EXPECT_EQ(0, m_mgrB.startListen());
        EXPECT_EQ(tls, m_mgrB.isLocalSSL());
        return m_mgrB.getLocalPort();
    }

    // B's controller listens for A's leg of its pair `pair`.
    void expectOnB(unsigned pair) { m_mgrB.acceptGuard().expect(kIdB, m_session, "ctl7", pair); }

    // The packet a controller of `session` sends to the controller `to`, for
    // its own pair `mine` and the receiver's pair `theirs`.
    static std::string packet(bool forUpnp, unsigned mine, unsigned theirs, const std::wstring& session, int to) {
        std::string key = util::makeChannelKey(forUpnp, mine, theirs, session, to);
        return util::makeHandshakePacket(1, key, "800000000", false, true);
    }

    // A's pair `mine` connects to B's pair `theirs` through A's manager.
    LocalRelayPairPtr connectFromA(const std::string& ip, int port, bool tls, bool forUpnp, unsigned mine,
                                   unsigned theirs) {
        auto pair = makePair(m_agentA, m_session, mine);
        pair->partner_pairid = theirs;
        m_mgrA.startRemote(forUpnp ? eDirectConnPublic : eDirectConnLan, "ctl3", m_session, ip, port,
                           packet(forUpnp, mine, theirs, m_session, kIdB), pair, tls);
        return pair;
    }

    // Both sides' results, in either order: B's accepted leg and A's
    // connecting leg, each for its own pair.
    // The two results come in either order. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE: when one never comes, the other must not be
    // read as the accepted leg (a connecting leg's failure then looked like
    // an accepted leg whose peer was the listener's own address).
    void expectJoined(ControllerTable::Posted& accepted, ControllerTable::Posted& connected) {
        ASSERT_TRUE(m_controllers.next(accepted));
        ASSERT_TRUE(m_controllers.next(connected));
        if (accepted.result.forConnect) {
            std::swap(accepted, connected);
        }
        EXPECT_TRUE(accepted.result.success);
        EXPECT_FALSE(accepted.result.forConnect);
        EXPECT_TRUE(connected.result.success);
        EXPECT_TRUE(connected.result.forConnect);
        ASSERT_TRUE(accepted.result.connection);
        ASSERT_TRUE(connected.result.connection);
    }

    // The two programs of a channel whose local legs are proxying.
    struct Programs {
        LocalRelayPairPtr pairB;
        TestSocket progA, progB;
    };

    // Makes each direct leg its pair's remote end and connects the two
    // programs: A's pair connects to its program, B's program to B's pair.
    // nsB: the namespace of B's loop, where B's program and the pair's
    // listener must be (its owner check reads that namespace's sockets).
    void joinPrograms(const LocalRelayPairPtr& pairA, unsigned pairIdB, const ControllerTable::Posted& accepted,
                      const ControllerTable::Posted& connected, TestListener& programA, const std::string& nsB,
                      Programs& programs) {
        programs.pairB = makePair(m_agentB, m_session, pairIdB);
        LocalRelayPairPtr pairB = programs.pairB;
        pairB->partner_pairid = pairA->my_pairid.load();
        pairA->setRemoteConnection(connected.result.connection);
        pairB->setRemoteConnection(accepted.result.connection);
        ASSERT_TRUE(pairA->startLocal("127.0.0.1", programA.port(), false));
        programs.progA = programA.accept();
        bool listening = false;
        std::thread([&] {
            if (nsB.empty() || NetnsLab::enterOnThisThread(nsB)) {
                listening = pairB->startLocal("127.0.0.1", 0, true);
                if (listening) programs.progB = TestSocket::connectTo(pairB->m_nLocalPort);
            }
        }).join();
        ASSERT_TRUE(listening);
        for (int i = 0; i < 4; ++i) {
            expectEvent(m_session, DATA_EVENT_PROXY_STARTED);
        }
    }

    // Joins the programs, checks that bytes cross both ways unchanged, then
    // ends the channel.
    void carryChannel(const LocalRelayPairPtr& pairA, unsigned pairIdB, const ControllerTable::Posted& accepted,
                      const ControllerTable::Posted& connected, TestListener& programA,
                      const std::string& nsB = std::string()) {
        Programs programs;
        joinPrograms(pairA, pairIdB, accepted, connected, programA, nsB, programs);
        EXPECT_TRUE(crossesIntactBothWays(programs.progA, programs.progB, 1 << 20));
        programs.progB.close();
        expectAgentEnded(m_session);
        expectAgentEnded(m_session);
    }

    // No result reached any controller and no report the session within ms.
    void expectNothingFor(int ms) {
        ControllerTable::Posted none;
        EXPECT_FALSE(m_controllers.next(none, ms)) << "a result reached a controller";
        EXPECT_TRUE(m_reports.quietFor(m_session, 10));
    }

    std::string m_dir;
    std::wstring m_session;
    ControllerTable m_controllers;
    local_direct_mgr m_mgrA;
    local_direct_mgr m_mgrB;
};

class DirectJoin : public DirectLegs, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectJoin, TheWaitingPairJoinsAndItsChannelCarriesBytes) {
    const bool tls = GetParam();
    loghelper::initLog(util::utf8ToWide(m_dir + "/log/"), L"direct", loghelper::Debug);
    const int port = listenB(tls);
    expectOnB(34);
    // A connects through B's mapped port, for A's pair 12 and B's pair 34;
    // B's accepted leg has no pair ids yet and takes them from the key.
    auto pairA = connectFromA("127.0.0.1", port, tls, true, 12, 34);
    ControllerTable::Posted accepted, connected;
    ASSERT_NO_FATAL_FAILURE(expectJoined(accepted, connected));
    EXPECT_TRUE(accepted.result.forUpnp);
    EXPECT_EQ(34u, accepted.result.my_pairid);
    EXPECT_EQ(12u, accepted.result.partner_pairid);
    EXPECT_EQ(m_session, accepted.result.connection->m_wstrIdentifier) << "the accepted leg joins the named session";
    EXPECT_TRUE(connected.result.forUpnp);
    EXPECT_EQ(12u, connected.result.my_pairid);
    EXPECT_EQ(34u, connected.result.partner_pairid);
    EXPECT_EQ("my_pairid=12&partner_pairid=34", expectEvent(m_session, DATA_EVENT_DIRECT_WAIT_LOCAL, 0).text);
    EXPECT_EQ(0u, m_mgrB.acceptGuard().waiting()) << "the wait is used up";
    carryChannel(pairA, 34, accepted, connected, m_programListener);

    loghelper::shutdownLog();
    std::string logs;
    NetnsLab::run("cat '" + m_dir + "'/log/*", &logs);
    EXPECT_NE(std::string::npos, logs.find("local_direct_mgr::startRemote")) << "the log was written";
    EXPECT_EQ(std::string::npos, logs.find(kCertPassword));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DirectJoin, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

class DirectChannelEnd : public DirectJoin {};

TEST_P(DirectChannelEnd, EveryByteSentBeforeTheEndArrives) {
    const bool tls = GetParam();
    const int port = listenB(tls);
    unsigned pairId = 0;
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.name);
        ++pairId;
        expectOnB(pairId);
        auto pairA = connectFromA("127.0.0.1", port, tls, false, pairId, pairId);
        ControllerTable::Posted accepted, connected;
        ASSERT_NO_FATAL_FAILURE(expectJoined(accepted, connected));
        expectEvent(m_session, DATA_EVENT_DIRECT_WAIT_LOCAL, 0);
        Programs programs;
        joinPrograms(pairA, pairId, accepted, connected, m_programListener, std::string(), programs);
        TestSocket& first = c.serverSideFirst ? programs.progA : programs.progB;
        TestSocket& slow = c.serverSideFirst ? programs.progB : programs.progA;
        expectNoByteLostAtTheEnd(first, slow, c.reset);
        expectAgentEnded(m_session, 10000);
        expectAgentEnded(m_session, 10000);
    }
}

// The screen server resets while the viewer sends all the time and reads
// nothing: the forwards on both sides stall with nobody to take their bytes.
// The write that fails into the reset socket ends its direction only, and the
// stalled forward of what the screen server sent then ends the channel after
// the stall bound, on both agents.
TEST_F(DirectLegs, AChannelWhoseProgramWentEndsWhenItsOtherSideTakesNothing) {
    local_relay_connection::Timing timing;
    timing.lingerStallMs = 300;
    local_relay_connection::setTiming(timing);
    const int port = listenB(false);
    expectOnB(1);
    auto pairA = connectFromA("127.0.0.1", port, false, false, 1, 1);
    ControllerTable::Posted accepted, connected;
    ASSERT_NO_FATAL_FAILURE(expectJoined(accepted, connected));
    expectEvent(m_session, DATA_EVENT_DIRECT_WAIT_LOCAL, 0);
    Programs programs;
    joinPrograms(pairA, 1, accepted, connected, m_programListener, std::string(), programs);
    std::atomic<bool> stop{false};
    StreamEnd viewer;
    std::thread flood([&] { sendUntil(programs.progB.fd(), UINT64_MAX, 5, stop, viewer); });
    // The screen server sends until the path is full, then resets.
    EXPECT_GT(sendUntilBlocked(programs.progA, 6, 300), 0u);
    programs.progA.reset();
    expectAgentEnded(m_session, 5000);
    expectAgentEnded(m_session, 5000);
    stop = true;
    flood.join();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DirectChannelEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(DirectLegs, StrangersAreRefusedAndTheSessionStaysAsItWas) {
    m_controllers.add(11, L"another session", kIdA);
    const int port = listenB(false);
    expectOnB(34);
    const struct {
        const char* name;
        std::string packet;
    } strangers[] = {
        {"wrong digest", packet(false, 12, 34, L"another session", kIdB)},
        {"digest of the session, another controller that does not wait", packet(false, 12, 34, m_session, kIdA)},
        {"controller of another session", packet(false, 12, 34, m_session, 11)},
        {"no such controller", packet(false, 12, 34, m_session, 99)},
        {"pair not waiting", packet(false, 12, 35, m_session, kIdB)},
        {"four fields only", std::string("a0_7_12_34").append(68, ' ')},
    };
    for (const auto& s : strangers) {
        SCOPED_TRACE(s.name);
        TestSocket peer = TestSocket::connectTo(port);
        ASSERT_TRUE(peer.sendAll(s.packet));
        EXPECT_EQ("", peer.recvExact(78, 5000)) << "closed without a reply";
        expectNothingFor(200);
        EXPECT_EQ(1u, m_mgrB.acceptGuard().waiting());
    }
    // The partner still joins; then the same packet again is a stranger.
    auto pairA = connectFromA("127.0.0.1", port, false, false, 12, 34);
    ControllerTable::Posted accepted, connected;
    ASSERT_NO_FATAL_FAILURE(expectJoined(accepted, connected));
    expectEvent(m_session, DATA_EVENT_DIRECT_WAIT_LOCAL, 0);
    TestSocket replay = TestSocket::connectTo(port);
    ASSERT_TRUE(replay.sendAll(packet(false, 12, 34, m_session, kIdB)));
    EXPECT_EQ("", replay.recvExact(78, 5000));
    expectNothingFor(200);
    carryChannel(pairA, 34, accepted, connected, m_programListener);
}

TEST_F(DirectLegs, AWithdrawnWaitAdmitsNobody) {
    const int port = listenB(false);
    expectOnB(1);
    m_mgrB.acceptGuard().cancelAll(kIdB);  // the controller went
    TestSocket peer = TestSocket::connectTo(port);
    ASSERT_TRUE(peer.sendAll(packet(false, 1, 1, m_session, kIdB)));
    EXPECT_EQ("", peer.recvExact(78, 5000));
    expectNothingFor(200);
}

// The partner's own reply is taken in the join tests above.
TEST_F(DirectLegs, SilentConnectionsAreBoundedAndTheirEndFreesRoom) {
    local_relay_connection::Timing timing;  // 20 s for a handshake
    timing.directHandshakeMs = 20000;
    local_relay_connection::setTiming(timing);
    const int port = listenB(false);
    std::vector<TestSocket> silent;
    for (size_t i = 0; i < local_direct_mgr::kMaxPendingLegs; ++i) {
        silent.push_back(TestSocket::connectTo(port));
        ASSERT_TRUE(silent.back().valid());
    }
    // Each is taken in turn: the last one is a leg once the one beyond is refused.
    TestSocket beyond = TestSocket::connectTo(port);
    EXPECT_TRUE(beyond.waitEof(5000)) << "closed at once";
    EXPECT_FALSE(silent.front().waitEof(100));
    EXPECT_FALSE(silent.back().waitEof(100));
    // Their ends free the room; the partner then joins as usual.
    silent.clear();
    expectOnB(1);
    bool joined = false;
    for (int i = 0; i < 50 && !joined; ++i) {
        TestSocket partner = TestSocket::connectTo(port);
        ASSERT_TRUE(partner.sendAll(packet(false, 1, 1, m_session, kIdB)));
        joined = partner.recvExact(78, 5000).size() == 78;
    }
    EXPECT_TRUE(joined);
}

// Bytes that trickle in keep a leg active, but not past the deadline of its
// whole handshake: connections that hold every place that way cannot keep
// the partner out.
TEST_F(DirectLegs, TricklingHandshakesLoseTheirPlaceAtTheDeadlineAndThePartnerJoins) {
    local_relay_connection::Timing timing;
    timing.tickMs = 100;
    timing.idleLimitSec = 2;
    timing.waitLimitSec = 3;
    timing.directHandshakeMs = 1500;
    local_relay_connection::setTiming(timing);
    const int port = listenB(false);
    std::vector<TestSocket> slow;
    for (size_t i = 0; i < local_direct_mgr::kMaxPendingLegs; ++i) {
        slow.push_back(TestSocket::connectTo(port));
        ASSERT_TRUE(slow.back().valid());
        ASSERT_TRUE(slow.back().sendAll("a"));
    }
    // A byte each every 300 ms, well within the idle limits.
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (TestSocket& s : slow) s.sendAll("0");
        }
    });
    expectOnB(1);
    const auto t0 = std::chrono::steady_clock::now();
    bool joined = false;
    while (!joined && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(12)) {
        TestSocket partner = TestSocket::connectTo(port);
        joined = partner.sendAll(packet(false, 1, 1, m_session, kIdB)) && partner.recvExact(78, 2000).size() == 78;
        if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    trickling = false;
    trickle.join();
    EXPECT_TRUE(joined) << "the trickling connections kept every place";
    EXPECT_TRUE(slow.front().waitEof(100)) << "closed at its deadline";
}

TEST_F(DirectLegs, TheConnectingSideRefusesAReplyNotFromItsPartner) {
    m_controllers.add(11, L"another session", kIdA);
    // B's reply names A's controller, B's own pair 34 and A's pair 12.
    std::string commandKind = packet(false, 34, 12, m_session, kIdA);
    commandKind[0] = 'c';
    std::string twoFields(78, '\0');
    twoFields.replace(0, 4, "a0_3");
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"another session's digest", packet(false, 34, 12, L"another session", kIdA)},
        {"a controller of another session", packet(false, 34, 12, m_session, 11)},
        {"no such controller", packet(false, 34, 12, m_session, 99)},
        {"another pair of ours", packet(false, 34, 13, m_session, kIdA)},
        {"another pair of theirs", packet(false, 35, 12, m_session, kIdA)},
        {"command kind", commandKind},
        {"two fields", twoFields},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestListener partner;
        connectFromA("127.0.0.1", partner.port(), false, false, 12, 34);
        TestSocket conn = partner.accept();
        EXPECT_EQ(packet(false, 12, 34, m_session, kIdB), conn.recvExact(78));
        ASSERT_TRUE(conn.sendAll(c.reply));
        ControllerTable::Posted posted;
        ASSERT_TRUE(m_controllers.next(posted));
        EXPECT_EQ(m_session, posted.to);
        EXPECT_FALSE(posted.result.success);
        EXPECT_TRUE(posted.result.forConnect);
        EXPECT_EQ(12u, posted.result.my_pairid);
        EXPECT_EQ(34u, posted.result.partner_pairid);
        EXPECT_TRUE(conn.waitEof(2000));
        expectEvent(m_session, DATA_EVENT_CONNECT_DISCONNECTED, 0);
        ControllerTable::Posted more;
        EXPECT_FALSE(m_controllers.next(more, 100)) << "one result per attempt";
    }
}

TEST_F(DirectLegs, AConnectThatHangsFailsOnceAfterTheConnectTimer) {
    // A listener whose backlog is full drops further connection requests, so
    // the connect neither completes nor fails.
    int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(full, 0));
    ASSERT_EQ(0, getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len));
    const int port = ntohs(addr.sin_port);
    std::vector<TestSocket> fillers;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        fillers.emplace_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto t0 = std::chrono::steady_clock::now();
    connectFromA("127.0.0.1", port, false, false, 1, 1);
    ControllerTable::Posted posted;
    ASSERT_TRUE(m_controllers.next(posted, 3000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 150);
    EXPECT_FALSE(posted.result.success);
    EXPECT_TRUE(posted.result.forConnect);
    expectEvent(m_session, DATA_EVENT_CONNECT_DISCONNECTED, 0);
    ::close(full);  // the pending connect now fails; the closed leg ignores it
    ControllerTable::Posted more;
    EXPECT_FALSE(m_controllers.next(more, 300));
    EXPECT_TRUE(m_reports.quietFor(m_session, 10));
}

TEST_F(DirectLegs, WithoutANetworkLoopTheAttemptFailsAtOnce) {
    local_direct_mgr unset;
    unset.startRemote(eDirectConnPublic, "ctl3", m_session, "127.0.0.1", 1, packet(true, 1, 1, m_session, kIdB),
                      nullptr, false);
    ControllerTable::Posted posted;
    ASSERT_TRUE(m_controllers.next(posted, 3000));
    EXPECT_FALSE(posted.result.success);
    EXPECT_TRUE(posted.result.forConnect);
    EXPECT_TRUE(posted.result.forUpnp);
}

TEST_F(DirectLegs, AnAcceptedLegWhoseSessionWentIsEndedByItsTick) {
    // The session waits when the packet arrives, and is gone by the time
    // the reply is written.
    m_controllers.markGone(m_session);
    const int port = listenB(false);
    expectOnB(6);
    TestSocket peer = TestSocket::connectTo(port);
    ASSERT_TRUE(peer.sendAll(packet(false, 5, 6, m_session, kIdB)));
    EXPECT_EQ(78u, peer.recvExact(78).size());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.waitEof(6000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1900) << "the leg waits out its limit";
    ControllerTable::Posted none;
    EXPECT_FALSE(m_controllers.next(none, 100));
}

// The two agents in two network namespaces joined by a veth pair: A's
// network loop and program live in one, B's loop and listener in the other.
class DirectAcrossNamespaces : public DirectJoin {};

TEST_P(DirectAcrossNamespaces, TheChannelCrossesTheLink) {
    const std::string why = NetnsLab::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    const bool tls = GetParam();
    NetnsLab lab;
    const std::string nsA = lab.addNamespace("a");
    const std::string nsB = lab.addNamespace("b");
    ASSERT_TRUE(lab.link(nsA, "10.201.0.1/24", nsB, "10.201.0.2/24"));
    bool enteredA = false, enteredB = false;
    onLoop(m_agentA, [&] { enteredA = NetnsLab::enterOnThisThread(nsA); });
    onLoop(m_agentB, [&] { enteredB = NetnsLab::enterOnThisThread(nsB); });
    ASSERT_TRUE(enteredA && enteredB);
    std::unique_ptr<TestListener> programA;
    std::thread([&] {
        if (NetnsLab::enterOnThisThread(nsA)) programA.reset(new TestListener());
    }).join();
    ASSERT_TRUE(programA);

    // B listens on all of its interfaces, as the agent does.
    m_mgrB.setListenAddress("0.0.0.0");
    int port = 0;
    onLoop(m_agentB, [&] { port = listenB(tls); });
    ASSERT_GT(port, 0);
    expectOnB(1);
    auto pairA = connectFromA("10.201.0.2", port, tls, false, 1, 1);
    ControllerTable::Posted accepted, connected;
    ASSERT_NO_FATAL_FAILURE(expectJoined(accepted, connected));
    EXPECT_EQ("10.201.0.1", accepted.result.connection->m_strPeerIP);
    expectEvent(m_session, DATA_EVENT_DIRECT_WAIT_LOCAL, 0);
    carryChannel(pairA, 1, accepted, connected, *programA, nsB);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DirectAcrossNamespaces, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
