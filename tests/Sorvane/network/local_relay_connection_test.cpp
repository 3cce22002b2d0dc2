// The time limits of relay legs against the test relay's faults, and
// addresses a relay leg cannot use.
#include "data_channel_fixture.h"

#include "util.h"

#include <json/json.h>

namespace {

class RelayLegLimits : public DataChannelFixture {
protected:
    // The short limits are set in the constructor, before a test body makes its first pair.
    RelayLegLimits() { useShortLimits(); }
};

TEST_F(RelayLegLimits, ARelayThatStopsShortOrNeverJoinsEndsTheLeg) {
    struct Case {
        const char* name;
        const char* mode;  // the relay's answer
        bool join;
        unsigned firstEvent;
    };
    // Without a whole answer the handshake cannot finish, so the timeout is the first report. A
    // full answer without a join gets the leg as far as waiting for its local side, and the
    // timeout follows as a second report.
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
        // Both requests are sent before startRemote, so the relay knows how to treat this key when
        // the leg arrives.
        relay().request(req);
        // Starting from a null value keeps the mode and short_len of the first request out of the
        // join request.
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
        // The leg that is never joined gets about a second more at both bounds, since it passes
        // the handshake first. The ranges overlap, so the order of events tells the cases apart,
        // not the time.
        EXPECT_GE(ms, c.firstEvent == DATA_EVENT_WAIT_LOCAL ? 1900 : 900);
        EXPECT_LT(ms, c.firstEvent == DATA_EVENT_WAIT_LOCAL ? 3800 : 2800);
        expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, 0);
    }
}

TEST_F(RelayLegLimits, ARefusedOrUnusableRelayAddressReportsTheConnectFailure) {
    // A listener is opened just to get a port number and closed at the end of the block, which
    // leaves a port where connections are refused.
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
    // 70000 exceeds 65535, the highest TCP port. Only the second case has type 1, which must come
    // back both as the failure's text and as forcommon in the end report.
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
