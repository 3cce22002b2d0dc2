#include "data_channel_fixture.h"

#include "cmd_connection_fixture.h"
#include "controller_calls.h"
#include "tls_client_context.h"
#include "util.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <thread>

DataChannelFixture::DataChannelFixture()
    : m_agentA(1), m_agentB(1), m_clientContext(makeClientTlsContext(certPath("ca.pem"))) {
    // These are the default values, set again so that a test does not depend on limits left by an
    // earlier one.
    local_relay_connection::Timing quick;
    local_relay_connection::setTiming(quick);
    m_agentA.start();
    m_agentB.start();
    // Relay legs take TLS only when forced: the SSL mode is off in these tests.
    auto context = m_clientContext;
    // The source hands out a raw pointer, so the lambda keeps its own shared reference to the
    // context for as long as it is installed.
    setDataTlsContextSource([context](const std::string&, bool force) { return force ? context.get() : nullptr; });
}

// TearDown() has joined both loops by now, so no leg on them can ask for a context while the
// source is being removed.
DataChannelFixture::~DataChannelFixture() {
    setDataTlsContextSource(nullptr);
    local_relay_connection::setTiming(local_relay_connection::Timing());
}

void DataChannelFixture::TearDown() {
    // Let stops and their posted reports run before the loops go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_agentA.stopAndJoin();
    m_agentB.stopAndJoin();
}

void DataChannelFixture::useShortLimits(int idleLimitSec, int waitLimitSec) {
    local_relay_connection::Timing t;
    // A tick of 100 ms looks at the limits about ten times a second, so a leg ends soon after its
    // limit is reached.
    t.tickMs = 100;
    t.idleLimitSec = idleLimitSec;
    t.waitLimitSec = waitLimitSec;
    local_relay_connection::setTiming(t);
}

RelayProcess& DataChannelFixture::relay() {
    if (!m_relay) {
        m_relay.reset(new RelayProcess(tlsArgs("server")));
    }
    return *m_relay;
}

ControllerReport DataChannelFixture::next(const std::wstring& id, int timeoutMs) {
    return m_reports.next(id, timeoutMs);
}

ControllerReport DataChannelFixture::expectEvent(const std::wstring& id, unsigned code, int isFromLocal,
                                                 int timeoutMs, std::chrono::steady_clock::time_point* deliveredAt) {
    ControllerReport report = m_reports.next(id, timeoutMs, deliveredAt);
    EXPECT_EQ(ControllerReport::DataNetEvent, report.kind);
    EXPECT_EQ(code, report.code) << "text: " << report.text;
    if (isFromLocal >= 0) {
        EXPECT_EQ(isFromLocal == 1, report.isFromLocal) << "code " << report.code;
    }
    return report;
}

// The caller has to be outside the given loop, since the wait would otherwise block the thread
// that should run the call.
void DataChannelFixture::onLoop(IOServicePool& loop, const std::function<void()>& call) {
    std::promise<void> done;
    boost::asio::post(loop.getIoService(), [&] {
        call();
        done.set_value();
    });
    done.get_future().wait();
}

std::wstring DataChannelFixture::freshId(const std::wstring& prefix) {
    // One counter serves all prefixes and lasts for the whole process. The first channel of a run
    // gets agentA-1 and agentB-2, and its packet is made for session-3.
    static std::atomic<int> counter{0};
    return prefix + std::to_wstring(++counter);
}

// Each call makes a new session and so a new key. The two legs of one channel must share the
// result of a single call, or they would not present the same key.
std::string DataChannelFixture::relayPacket() {
    std::string key = util::makeRelayKey(freshId(L"session-"), 1, true);
    return util::makeHandshakePacket(1, key, "800000000", false, false);
}

std::string DataChannelFixture::relayKeyOf(const std::string& packet) {
    // The key field is bytes 1 to 64, after the kind byte, and is padded with blanks. A
    // 40-character key leaves 24 of them to strip; an entirely blank field gives an empty key.
    std::string key = packet.substr(1, 64);
    while (!key.empty() && key.back() == ' ') {
        key.pop_back();
    }
    return key;
}

LocalRelayPairPtr DataChannelFixture::makePair(IOServicePool& loop, const std::wstring& id, uint32_t pairId,
                                               int type) {
    auto pair = std::make_shared<local_relay_pair>(loop.getIoService(), nullptr, pairId, type);
    pair->m_strTag = "pair-" + util::wideToUtf8(id);
    pair->setIdentifier(id);
    return pair;
}

void DataChannelFixture::startRelayLegs(Channel& channel, bool tls, uint32_t pairIdA, uint32_t pairIdB) {
    channel.idA = freshId(L"agentA-");
    channel.idB = freshId(L"agentB-");
    const std::string packet = relayPacket();
    channel.key = relayKeyOf(packet);
    channel.a = makePair(m_agentA, channel.idA, pairIdA);
    channel.b = makePair(m_agentB, channel.idB, pairIdB);
    // The ids are crossed before either leg starts, because the wait report already names both:
    // with 1 and 2, A reports my_pairid=1&partner_pairid=2.
    channel.a->partner_pairid = pairIdB;
    channel.b->partner_pairid = pairIdA;
    const int port = tls ? relay().dataTlsPort() : relay().dataPort();
    channel.a->startRemote("127.0.0.1", port, packet, tls);
    // A's report is awaited before B starts, which fixes A as the first leg at the relay and shows
    // that this event does not depend on the partner.
    ControllerReport waitA = expectEvent(channel.idA, DATA_EVENT_WAIT_LOCAL, 0);
    EXPECT_EQ("my_pairid=" + std::to_string(pairIdA) + "&partner_pairid=" + std::to_string(pairIdB), waitA.text);
    channel.b->startRemote("127.0.0.1", port, packet, tls);
    expectEvent(channel.idB, DATA_EVENT_WAIT_LOCAL, 0);
}

DataChannelFixture::Channel DataChannelFixture::openChannel(bool tls, uint32_t pairIdA, uint32_t pairIdB) {
    Channel channel;
    startRelayLegs(channel, tls, pairIdA, pairIdB);

    // Agent A, the serving side, connects to its screen server.
    EXPECT_TRUE(channel.a->startLocal("127.0.0.1", m_programListener.port(), false));
    channel.progA = m_programListener.accept();
    EXPECT_TRUE(channel.progA.valid());
    // On each agent the local leg reports first and the remote leg second. lParam tells how the
    // local leg came about: 0 for an outgoing connect, 1 for an accepted program.
    ControllerReport local = expectEvent(channel.idA, DATA_EVENT_PROXY_STARTED, 1);
    EXPECT_EQ(0u, local.lParam);
    EXPECT_EQ("0", local.text);
    expectEvent(channel.idA, DATA_EVENT_PROXY_STARTED, 0);

    // Agent B, the viewing side, listens for its viewer.
    EXPECT_TRUE(channel.b->startLocal("127.0.0.1", 0, true));
    EXPECT_FALSE(channel.b->isLocalConnected(channel.b->m_nLocalPort));
    // Port 0 above let the system choose; m_nLocalPort holds the chosen port as soon as
    // startLocal() returns, so the viewer can connect without waiting for a report.
    channel.progB = TestSocket::connectTo(channel.b->m_nLocalPort);
    EXPECT_TRUE(channel.progB.valid());
    ControllerReport accepted = expectEvent(channel.idB, DATA_EVENT_PROXY_STARTED, 1);
    EXPECT_EQ(1u, accepted.lParam);
    expectEvent(channel.idB, DATA_EVENT_PROXY_STARTED, 0);
    EXPECT_TRUE(channel.b->isLocalConnected(0));
    return channel;
}

const DataChannelFixture::EndCase DataChannelFixture::kEndCases[4] = {
    {"server side half-closes", true, false},
    {"viewer side half-closes", false, false},
    {"server side resets", true, true},
    {"viewer side resets", false, true},
};

void DataChannelFixture::expectNoByteLostAtTheEnd(TestSocket& first, TestSocket& slow, bool reset) {
    const uint64_t n = 8ull << 20;
    const uint64_t slowRate = 8ull << 20;  // bytes per second
    auto slowEnd = std::async(std::launch::async, [&] { return readSlowlyWhileSending(slow, 21, slowRate); });
    StreamEnd firstEnd = sendThenEnd(first, n, 12, reset, slowRate);
    StreamEnd slowResult = slowEnd.get();
    EXPECT_EQ(n, firstEnd.sent);
    EXPECT_EQ(firstEnd.sent, slowResult.received) << "bytes lost on the way to the slow reader; it sent "
                                                  << slowResult.sent << ", the first read " << firstEnd.received;
    EXPECT_EQ(firstEnd.sentDigest, slowResult.receivedDigest);
    EXPECT_TRUE(slowResult.orderlyEnd) << "the slow reader's stream ends with an end of stream, not a reset";
    if (!reset) {
        EXPECT_TRUE(firstEnd.orderlyEnd) << "the first program's stream ends with an end of stream, not a reset";
        EXPECT_EQ(patternDigest(21, firstEnd.received), firstEnd.receivedDigest) << firstEnd.received << " bytes";
    }
}

void DataChannelFixture::expectChannelEnded(const Channel& channel, int timeoutMs) {
    expectAgentEnded(channel.idA, timeoutMs);
    expectAgentEnded(channel.idB, timeoutMs);
}

void DataChannelFixture::expectAgentEnded(const std::wstring& id, int timeoutMs) {
    // Two flags instead of a count: two reports from the same side would leave the other flag
    // false and fail.
    bool local = false;
    bool remote = false;
    for (int i = 0; i < 2; ++i) {
        ControllerReport report = expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, -1, timeoutMs);
        (report.isFromLocal ? local : remote) = true;
    }
    EXPECT_TRUE(local && remote);
}
