// The legs of a data channel on their own: direct legs and their handshake,
// and the time limits of relay legs against the test relay's faults.
#include "data_channel_fixture.h"

#include "cmd_connection_fixture.h"
#include "controller_calls.h"
#include "controller_table.h"
#include "util.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sys/socket.h>

namespace {

using boost::asio::ip::tcp;

class DirectLegs : public DataChannelFixture {
protected:
    DirectLegs() {
        local_relay_connection::Timing t;
        t.tickMs = 100;
        // The limits count whole seconds of the clock: a limit of n seconds
        // ends a leg after n - 1 to n seconds of silence.
        t.idleLimitSec = 2;
        t.waitLimitSec = 3;
        local_relay_connection::setTiming(t);
    }

    void TearDown() override {
        if (m_acceptor) {
            onLoop(m_agentB, [this] { m_acceptor->close(); });
        }
        DataChannelFixture::TearDown();
    }

    // Agent B's direct listener, as the direct manager opens it: every
    // accepted connection becomes a direct accepted leg.
    int listenDirect(boost::asio::ssl::context* serverContext) {
        m_acceptor = std::make_shared<tcp::acceptor>(m_agentB.getIoService(),
                                                     tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_serverContext = serverContext;
        onLoop(m_agentB, [this] { acceptOne(); });
        return m_acceptor->local_endpoint().port();
    }

    ConnectionPtr connectingLeg(IOServicePool& loop, const std::wstring& id, const std::string& packet, int port,
                                bool tls, uint32_t my, uint32_t partner) {
        auto leg = std::make_shared<local_relay_connection>(loop.getIoService(), tls ? m_clientContext.get() : nullptr,
                                                            std::weak_ptr<local_relay_pair>(), packet, "127.0.0.1",
                                                            port);
        leg->m_strTag = "direct";
        leg->setIdentifier(id);
        leg->forDirect = true;
        leg->forDirectConnect = true;
        leg->my_pairid = my;
        leg->partner_pairid = partner;
        boost::asio::post(loop.getIoService(), [leg] { leg->startRemote(); });
        return leg;
    }

    static std::string channelPacket(bool forUpnp, unsigned my, unsigned partner, const std::wstring& id,
                                     int partnerControllerId, uint8_t type = 1) {
        std::string key = util::makeChannelKey(forUpnp, my, partner, id, partnerControllerId);
        return util::makeHandshakePacket(type, key, "800000000", false, true);
    }

    ControllerTable m_controllers;

private:
    // Accepts into a socket of its own and hands it to a new leg, as the
    // direct manager's listener does.
    void acceptOne() {
        auto socket = std::make_shared<tcp::socket>(m_agentB.getIoService());
        m_acceptor->async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            auto leg = std::make_shared<local_relay_connection>(m_agentB.getIoService(), m_serverContext,
                                                                std::weak_ptr<local_relay_pair>(), true, "127.0.0.1", 0);
            leg->islocal = false;
            leg->forDirect = true;
            leg->adoptAcceptedSocket(std::move(*socket));
            leg->handle_local_connect(ec);
            acceptOne();
        });
    }

    std::shared_ptr<tcp::acceptor> m_acceptor;
    boost::asio::ssl::context* m_serverContext = nullptr;
};

class DirectHandshake : public DirectLegs, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectHandshake, BothSidesReportTheirSessionAndTheChannelCarriesBytes) {
    const bool tls = GetParam();
    boost::asio::ssl::context server(boost::asio::ssl::context::tls_server);
    server.use_certificate_chain_file(certPath("server.pem"));
    server.use_private_key_file(certPath("server.key"), boost::asio::ssl::context::pem);

    const std::wstring idA = freshId(L"directA-");
    const std::wstring idB = freshId(L"directB-");
    m_controllers.add(3, idA, 7);
    m_controllers.add(7, idB, 3);
    const int port = listenDirect(tls ? &server : nullptr);
    // A connects through B's mapped port, for A's pair 12 and B's pair 34;
    // B's accepted leg has no pair ids yet and takes them from the key.
    ConnectionPtr legA = connectingLeg(m_agentA, idA, channelPacket(true, 12, 34, idA, 7), port, tls, 12, 34);

    // The two sides report on their own loops, in either order.
    ControllerTable::Posted accepted;
    ControllerTable::Posted connected;
    ASSERT_TRUE(m_controllers.next(accepted));
    ASSERT_TRUE(m_controllers.next(connected));
    if (accepted.to != idB) {
        std::swap(accepted, connected);
    }
    EXPECT_EQ(idB, accepted.to);
    EXPECT_TRUE(accepted.result.success);
    EXPECT_FALSE(accepted.result.forConnect);
    EXPECT_TRUE(accepted.result.forUpnp);
    EXPECT_EQ(34u, accepted.result.my_pairid);
    EXPECT_EQ(12u, accepted.result.partner_pairid);
    ASSERT_TRUE(accepted.result.connection);
    EXPECT_EQ(idB, accepted.result.connection->m_wstrIdentifier) << "the accepted leg joins the named session";

    EXPECT_EQ(idA, connected.to) << "found by the id in B's reply";
    EXPECT_TRUE(connected.result.success);
    EXPECT_TRUE(connected.result.forConnect);
    EXPECT_EQ(12u, connected.result.my_pairid);
    EXPECT_EQ(34u, connected.result.partner_pairid);
    EXPECT_EQ(legA, connected.result.connection);
    EXPECT_EQ("my_pairid=12&partner_pairid=34", expectEvent(idA, DATA_EVENT_DIRECT_WAIT_LOCAL, 0).text);

    // Each controller makes the direct leg its pair's remote end; the pairs
    // then carry a channel as over the relay.
    auto pairA = makePair(m_agentA, idA, 12);
    auto pairB = makePair(m_agentB, idB, 34);
    pairA->partner_pairid = 34;
    pairB->partner_pairid = 12;
    pairA->setRemoteConnection(connected.result.connection);
    pairB->setRemoteConnection(accepted.result.connection);
    ASSERT_TRUE(pairA->startLocal("127.0.0.1", m_programListener.port(), false));
    TestSocket progA = m_programListener.accept();
    ASSERT_TRUE(pairB->startLocal("127.0.0.1", 0, true));
    TestSocket progB = TestSocket::connectTo(pairB->m_nLocalPort);
    for (const std::wstring& id : {idA, idA, idB, idB}) {
        expectEvent(id, DATA_EVENT_PROXY_STARTED);
    }
    EXPECT_TRUE(crossesIntactBothWays(progA, progB, 1 << 20));
    progB.close();
    expectAgentEnded(idB);
    expectAgentEnded(idA);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DirectHandshake, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(DirectLegs, AnInvalidReplyFailsTheConnectingLegOnce) {
    const std::wstring idA = freshId(L"directA-");
    m_controllers.add(3, idA, 7);
    struct Case {
        const char* name;
        std::string reply;
    };
    std::string commandKind = channelPacket(false, 1, 1, L"x", 3);
    commandKind[0] = 'c';
    std::string unknownController = channelPacket(false, 1, 1, L"x", 99);
    std::string twoFields(78, '\0');
    twoFields.replace(0, 4, "a0_3");
    const Case cases[] = {{"command kind", commandKind}, {"no such controller", unknownController}, {"two fields", twoFields}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestListener peer;
        ConnectionPtr leg = connectingLeg(m_agentA, idA, channelPacket(false, 1, 1, idA, 7), peer.port(), false, 1, 1);
        TestSocket conn = peer.accept();
        EXPECT_EQ(78u, conn.recvExact(78).size());
        ASSERT_TRUE(conn.sendAll(c.reply));
        ControllerTable::Posted posted;
        ASSERT_TRUE(m_controllers.next(posted));
        EXPECT_EQ(idA, posted.to);
        EXPECT_FALSE(posted.result.success);
        EXPECT_TRUE(posted.result.forConnect);
        expectEvent(idA, DATA_EVENT_CONNECT_DISCONNECTED, 0);
        EXPECT_TRUE(conn.waitEof(2000));
        ControllerTable::Posted more;
        EXPECT_FALSE(m_controllers.next(more, 100));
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

    const std::wstring idA = freshId(L"directA-");
    m_controllers.add(3, idA, 7);
    const auto t0 = std::chrono::steady_clock::now();
    connectingLeg(m_agentA, idA, channelPacket(false, 1, 1, idA, 7), port, false, 1, 1);
    ControllerTable::Posted posted;
    ASSERT_TRUE(m_controllers.next(posted, 3000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 150);
    EXPECT_FALSE(posted.result.success);
    EXPECT_TRUE(posted.result.forConnect);
    expectEvent(idA, DATA_EVENT_CONNECT_DISCONNECTED, 0);
    ::close(full);  // the pending connect now fails; the closed leg ignores it
    ControllerTable::Posted more;
    EXPECT_FALSE(m_controllers.next(more, 300));
    EXPECT_TRUE(m_reports.quietFor(idA, 10));
}

TEST_F(DirectLegs, AnAcceptedLegWhoseSessionWentIsEndedByItsTick) {
    const std::wstring idB = freshId(L"directB-");
    m_controllers.add(7, idB, 3);
    // The session is found by id when the packet arrives, and gone by the
    // time the reply is written.
    m_controllers.markGone(idB);
    const int port = listenDirect(nullptr);
    TestSocket peer = TestSocket::connectTo(port);
    ASSERT_TRUE(peer.sendAll(channelPacket(false, 5, 6, L"peer", 7)));
    EXPECT_EQ(78u, peer.recvExact(78).size());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.waitEof(6000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1900) << "the leg waits out its limit";
    ControllerTable::Posted none;
    EXPECT_FALSE(m_controllers.next(none, 100));
}

class RelayLegLimits : public DirectLegs {};

TEST_F(RelayLegLimits, ARelayThatStopsShortOrNeverJoinsEndsTheLeg) {
    struct Case {
        const char* name;
        const char* mode;  // the relay's answer
        bool join;
        unsigned firstEvent;
    };
    const Case cases[] = {
        {"answer withheld", "withhold", true, DATA_EVENT_CONNECT_TIMEOUT},
        {"answer cut short", "short", true, DATA_EVENT_CONNECT_TIMEOUT},
        {"never joined", "full", false, DATA_EVENT_WAIT_LOCAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packet = relayPacket();
        const std::string key = relayKeyOf(packet);
        Json::Value req;
        req["op"] = "data_reply";
        req["key"] = key;
        req["mode"] = c.mode;
        req["short_len"] = 40;
        relay().request(req);
        req = Json::Value();
        req["op"] = "data_join";
        req["key"] = key;
        req["on"] = c.join;
        relay().request(req);

        const std::wstring id = freshId(L"relayleg-");
        auto pair = makePair(m_agentA, id, 1);
        const auto t0 = std::chrono::steady_clock::now();
        pair->startRemote("127.0.0.1", relay().dataPort(), packet, false);
        ControllerReport first = expectEvent(id, c.firstEvent, 0, 6000);
        if (c.firstEvent == DATA_EVENT_WAIT_LOCAL) {
            EXPECT_EQ("my_pairid=1&partner_pairid=0", first.text);
            first = expectEvent(id, DATA_EVENT_CONNECT_TIMEOUT, 0, 6000);
        }
        EXPECT_EQ("0", first.text);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(ms, c.firstEvent == DATA_EVENT_WAIT_LOCAL ? 1900 : 900);
        EXPECT_LT(ms, c.firstEvent == DATA_EVENT_WAIT_LOCAL ? 3800 : 2800);
        expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, 0);
    }
}

TEST_F(RelayLegLimits, ARefusedOrUnusableRelayAddressReportsTheConnectFailure) {
    int refusedPort = 0;
    {
        TestListener gone;
        refusedPort = gone.port();
    }
    struct Case {
        const char* name;
        std::string ip;
        int port;
        int type;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", refusedPort, 0},
        {"not an address", "relay.example", 80, 1},
        {"port out of range", "127.0.0.1", 70000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring id = freshId(L"refused-");
        auto pair = makePair(m_agentA, id, 1, c.type);
        pair->startRemote(c.ip, c.port, relayPacket(), false);
        EXPECT_EQ(c.type == 1 ? "1" : "0", expectEvent(id, DATA_EVENT_REMOTE_CONNECT_FAILED, 0).text);
        EXPECT_EQ(std::string("my_pairid=1&partner_pairid=0&forcommon=") + (c.type == 1 ? "1" : "0"),
                  expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, 0).text);
    }
}

}  // namespace
