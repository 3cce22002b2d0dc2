#pragma once
// Two agents' network loops, the test relay with its data service, a report
// recorder standing in for the controllers, and helpers that build relay
// pairs and whole channels the way two agents' controllers would.

#include "IOServicePool.h"
#include "data_net_event.h"
#include "local_relay_connection.h"
#include "local_relay_pair.h"
#include "relay_process.h"
#include "report_recorder.h"
#include "test_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class DataChannelFixture : public ::testing::Test {
protected:
    DataChannelFixture();
    ~DataChannelFixture() override;
    void TearDown() override;

    // Short limits for the legs of this test. They count whole seconds of
    // the clock: a limit of n seconds ends a leg after n - 1 to n seconds of
    // silence.
    static void useShortLimits(int idleLimitSec = 2, int waitLimitSec = 3);

    RelayProcess& relay();
    ControllerReport next(const std::wstring& id, int timeoutMs = 5000);
    // The next report for id must be the data event `code` (and, when
    // isFromLocal is 0 or 1, from that side); deliveredAt as for ReportRecorder::next.
    ControllerReport expectEvent(const std::wstring& id, unsigned code, int isFromLocal = -1, int timeoutMs = 5000,
                                 std::chrono::steady_clock::time_point* deliveredAt = nullptr);
    void onLoop(IOServicePool& loop, const std::function<void()>& call);

    // A fresh session identifier, unique in the test run.
    std::wstring freshId(const std::wstring& prefix);
    // The 78-byte relay packet both sides of one relay channel present.
    std::string relayPacket();
    static std::string relayKeyOf(const std::string& packet);

    LocalRelayPairPtr makePair(IOServicePool& loop, const std::wstring& id, uint32_t pairId, int type = 0);

    // A channel as two agents build it: both relay legs handshaked and joined
    // by the relay; agent A connects its local leg to a program it listens
    // for (as the screen server), agent B listens and its program connects
    // (as the viewer). Every report up to proxying has been checked.
    struct Channel {
        std::wstring idA, idB;
        std::string key;
        LocalRelayPairPtr a, b;
        TestSocket progA, progB;
    };
    Channel openChannel(bool tls, uint32_t pairIdA = 1, uint32_t pairIdB = 1);
    // Both relay legs up (2005 on each), no local leg yet.
    void startRelayLegs(Channel& channel, bool tls, uint32_t pairIdA, uint32_t pairIdB);
    // `first` sends 8 MiB and ends (half-closes, or resets once the agent has
    // it all) while `slow` sends all the time and reads slowly: every byte
    // `first` sent reaches `slow` before an orderly end of its stream, and
    // what `first` read is a true prefix of what `slow` sent.
    static void expectNoByteLostAtTheEnd(TestSocket& first, TestSocket& slow, bool reset);
    // The rows of that table: which program ends first (the serving side's,
    // whose leg connected, or the viewing side's, whose leg was accepted), and
    // whether by a half-close or a reset.
    struct EndCase {
        const char* name;
        bool serverSideFirst;
        bool reset;
    };
    static const EndCase kEndCases[4];
    // Waits for the four legs' 2003 reports, whatever their order per agent.
    void expectChannelEnded(const Channel& channel, int timeoutMs = 5000);
    // Both legs of one agent's pair reported their end, in either order.
    void expectAgentEnded(const std::wstring& id, int timeoutMs = 5000);

    IOServicePool m_agentA;
    IOServicePool m_agentB;
    std::shared_ptr<boost::asio::ssl::context> m_clientContext;
    ReportRecorder m_reports;
    std::unique_ptr<RelayProcess> m_relay;
    TestListener m_programListener;
};
