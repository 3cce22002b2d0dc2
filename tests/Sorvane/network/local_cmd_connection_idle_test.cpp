// The command connection's periodic check: the handshake time-out and the
// heartbeat after a quiet period. Slow by nature (10 to 22 s).

#include "cmd_connection_fixture.h"
#include "wait_for.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

using CmdConnectionIdleTest = CmdConnectionFixture;

TEST_F(CmdConnectionIdleTest, SilentServerTimesOutWithTimeoutThenClosed) {
    const std::wstring id = L"silent";
    relay().setReply(keyOf(id), "", "withhold");
    auto conn = makeConnection(id, false, true);
    auto started = std::chrono::steady_clock::now();
    conn->startConnect();
    ControllerReport first = next(conn, 15000);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ControllerReport::CmdNetEvent, first.kind);
    EXPECT_EQ(kIdleTimeout, first.code);
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_LE(waited, std::chrono::milliseconds(13500));
    EXPECT_EQ(kClosed, next(conn).code);
    EXPECT_TRUE(m_reports.quietFor(id, 2500));
}

// A reply cut short: silence after it ends in the handshake time-out, the
// relay's close after it in a close alone.
TEST_F(CmdConnectionIdleTest, AShortReplyEndsInATimeoutOrAClose) {
    struct Case {
        const wchar_t* id;
        bool tls;
        int shortLen;
        bool close;  // the relay closes after the short reply
        std::vector<int> reports;
    };
    const Case cases[] = {
        {L"short", true, 200, false, {kIdleTimeout, kClosed}},
        {L"short-close", false, 333, true, {kClosed}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(keyOf(k.id));
        Json::Value req;
        req["op"] = "reply";
        req["key"] = keyOf(k.id);
        req["mode"] = "short";
        req["short_len"] = k.shortLen;
        req["close"] = k.close;
        relay().request(req);
        auto conn = makeConnection(k.id, k.tls, true);
        conn->startConnect();
        for (int code : k.reports) EXPECT_EQ(code, next(conn, 15000).code);
        EXPECT_TRUE(m_reports.quietFor(k.id, 300));
    }
}

TEST_F(CmdConnectionIdleTest, QuietConnectionSendsHeartbeatThatPartnerNeverSees) {
    const std::wstring id = L"heartbeat";
    auto a = makeConnection(id, false, true);
    auto b = makePartner(a, L"heartbeat-b");
    // Both sides' last traffic (their handshakes) comes after this.
    const auto quietSince = std::chrono::steady_clock::now();
    connectOk(a);
    connectOk(b);
    // A side beats after about 20 s without traffic (its clock counts whole
    // seconds, so after more than 19 s); the relay forwards the beat, and no
    // controller hears of it. (A beat that arrives resets the receiver's
    // clock, so which side beats first is open.)
    ASSERT_TRUE(relay().waitFrames(keyOf(id), 1, 26));
    EXPECT_GE(std::chrono::steady_clock::now() - quietSince, std::chrono::milliseconds(18500))
        << "a beat long before 20 s of quiet";
    testkit::quietPeriod(std::chrono::milliseconds(300), "a frame other than the beat would have reached the relay");
    Json::Value frames = relay().transcript(keyOf(id))["frames"];
    for (const Json::Value& f : frames) {
        EXPECT_EQ(7999, f["cmd"].asInt());
        EXPECT_EQ(0, f["length"].asInt());
    }
    EXPECT_TRUE(m_reports.quietFor(id, 200));
    EXPECT_TRUE(m_reports.quietFor(L"heartbeat-b", 200));
}

}  // namespace
