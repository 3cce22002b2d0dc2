// The command connection against the test relay server: handshakes, frames
// both ways, the filters and limits on received frames, and closing.

#include "cmd_connection_fixture.h"
#include "held_port.h"
#include "temp_dir.h"
#include "test_socket.h"
#include "wait_for.h"

#include "boost_mempool.h"
#include "loghelper.h"
#include "remote_config.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

std::string expectedInfo(const std::string& serverText) { return serverText + "&mylocalip=127.0.0.1"; }

// One mix of transport and role. The role shows on the wire as the handshake's kind, "c" for the
// driver and "d" for its partner.
struct HandshakeCase {
    const char* name;
    bool tls;
    bool driver;
};

class HandshakeTest : public CmdConnectionFixture, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, ReportsServerSettingsThenHandshakeDone) {
    const HandshakeCase& c = GetParam();
    // A non-ASCII identifier: the key on the wire is its UTF-8 form.
    const std::wstring id = L"sess\u00e9-handshake";
    const std::string settings = "a=203.0.113.9&b=198.51.100.1&h=1&i=3&j=500";
    // The reply is set before the connect, so the relay already has it when the handshake with
    // this key arrives.
    relay().setReply(keyOf(id), settings);

    auto conn = makeConnection(id, c.tls, c.driver);
    EXPECT_EQ(expectedInfo(settings), connectOk(conn));
    EXPECT_TRUE(m_reports.quietFor(id, 300));

    Json::Value t = relay().transcript(keyOf(id));
    ASSERT_EQ(1u, t["handshakes"].size());
    const Json::Value& hs = t["handshakes"][0];
    EXPECT_EQ(c.driver ? "c" : "d", hs["kind"].asString());
    EXPECT_EQ(keyOf(id), hs["key"].asString());
    // The key field is 64 bytes wide and filled up with spaces. The padding counts UTF-8 bytes,
    // not characters: the accented letter takes two, so this identifier has 4 + 2 + 10 = 16 bytes
    // and is followed by 48 spaces.
    EXPECT_EQ(keyOf(id) + std::string(64 - keyOf(id).size(), ' '), RelayProcess::fromHex(hs["key_field_hex"].asString()));
    EXPECT_EQ("800000000", hs["service"].asString());
    EXPECT_TRUE(hs["sep_ok"].asBool());

    bool open = false;
    int status = 0;
    // The state is read on the network loop, which is also the thread that changes it; reading it
    // from the test's thread would be a data race.
    onLoop([&] {
        open = conn->isOpen();
        status = conn->connStatus;
    });
    EXPECT_TRUE(open);
    // A finished handshake leaves 2 here, while ConnectFailureTest finds 1 after a failed connect.
    EXPECT_EQ(2, status);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HandshakeTest,
                         ::testing::Values(HandshakeCase{"plain_driver", false, true},
                                           HandshakeCase{"plain_partner", false, false},
                                           HandshakeCase{"tls_driver", true, true},
                                           HandshakeCase{"tls_partner", true, false}),
                         [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

// expectedStart is the part of the report that must come before the local address. It differs from
// serverText only where a zero byte ends the text early.
struct ReplyTextCase {
    const char* name;
    std::string serverText;
    std::string expectedStart;
};

class ReplyTextTest : public CmdConnectionFixture, public ::testing::WithParamInterface<ReplyTextCase> {};

TEST_P(ReplyTextTest, InfoTextEndsWithLocalAddress) {
    const ReplyTextCase& c = GetParam();
    const std::wstring id = L"reply-text";
    relay().setReply(keyOf(id), c.serverText);
    auto conn = makeConnection(id, false, true);
    EXPECT_EQ(expectedInfo(c.expectedStart), connectOk(conn));
}

// The last case gives its length of 8 (three characters, the zero byte, four more) because a
// string built from the bare literal would end at the zero and never carry the junk to the relay.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReplyTextTest,
    ::testing::Values(ReplyTextCase{"settings", "a=1&b=2&m=Title", "a=1&b=2&m=Title"},
                      ReplyTextCase{"empty", "", ""},
                      // All 256 bytes are text: no zero byte ends it, and it is taken whole.
                      ReplyTextCase{"full_256", std::string(256, 'x'), std::string(256, 'x')},
                      ReplyTextCase{"bytes_after_zero_ignored", std::string("h=1\0junk", 8), "h=1"}),
    [](const ::testing::TestParamInfo<ReplyTextCase>& info) { return info.param.name; });

// One mix of certificate, expected name and trust anchors. Despite the type's name there are
// passing cases too, marked by succeeds.
struct TlsFailureCase {
    const char* name;
    const char* serverCert;
    const char* serverName;  // empty: chain only
    const char* caFile;      // the client's extra trust anchors
    bool succeeds;
};

class TlsVerificationTest : public CmdConnectionFixture, public ::testing::WithParamInterface<TlsFailureCase> {};

TEST_P(TlsVerificationTest, ChainAndNameDecideTheHandshake) {
    const TlsFailureCase& c = GetParam();
    const std::wstring id = L"tls-verify";
    relay(c.serverCert);
    // An empty caFile turns into a path that does not exist, so the context gets no extra anchors.
    // The connection receives only the raw pointer, so this owner has to outlive its use of the
    // context.
    auto context = makeClientTlsContext(c.caFile[0] ? certPath(c.caFile) : std::string("/nonexistent/ca.pem"));
    auto conn = makeConnection(id, true, true, -1, context.get());
    // The name is set before the connect because the TLS handshake checks the certificate against
    // it. An empty name leaves only the chain check.
    conn->set_server_name(c.serverName);
    conn->startConnect();
    ControllerReport first = next(conn);
    if (c.succeeds) {
        EXPECT_EQ(kPublicIp, first.code);
        EXPECT_EQ(kHandshakeDone, next(conn).code);
        return;
    }
    // A failed verification closes the connection: one 1005 and nothing else.
    EXPECT_EQ(ControllerReport::CmdNetEvent, first.kind);
    EXPECT_EQ(kClosed, first.code);
    EXPECT_TRUE(m_reports.quietFor(id, 500));
    // The relay has no handshake on record: the packet with the session key did not reach a server
    // whose certificate failed the check.
    EXPECT_EQ(0u, relay().transcript(keyOf(id))["handshakes"].size());
}

// The cases differ in one point at a time. The "wronghost" certificate passes without a name and
// fails with "localhost", so there the name alone decides; the "server" certificate passes with
// ca.pem and fails without it, so there the anchor decides.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsVerificationTest,
    ::testing::Values(TlsFailureCase{"untrusted_ca_fails", "untrusted", "", "ca.pem", false},
                      TlsFailureCase{"missing_ca_file_fails", "server", "", "", false},
                      TlsFailureCase{"wrong_host_name_fails", "wronghost", "localhost", "ca.pem", false},
                      TlsFailureCase{"right_host_name_passes", "server", "localhost", "ca.pem", true},
                      TlsFailureCase{"address_name_passes", "server", "127.0.0.1", "ca.pem", true},
                      TlsFailureCase{"chain_only_without_name", "wronghost", "", "ca.pem", true}),
    [](const ::testing::TestParamInfo<TlsFailureCase>& info) { return info.param.name; });

// refusedPort picks a port without a listener, so that the peer refuses. Otherwise the address
// itself is unusable and the port does not matter.
struct ConnectFailureCase {
    const char* name;
    const char* address;
    bool refusedPort;
};

class ConnectFailureTest : public CmdConnectionFixture, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, ReportsFailedThenClosedOnce) {
    const ConnectFailureCase& c = GetParam();
    const std::wstring id = L"connect-fail";
    const int port = c.refusedPort ? testkit::freePort() : 1;
    auto conn = makeConnection(id, false, true, port);
    conn->set_peer(c.address, port);
    conn->startConnect();
    EXPECT_EQ(kConnectFailed, next(conn).code);
    EXPECT_EQ(kClosed, next(conn).code);
    EXPECT_TRUE(m_reports.quietFor(id, 300));
    int status = 0;
    onLoop([&] { status = conn->connStatus; });
    EXPECT_EQ(1, status);
}

INSTANTIATE_TEST_SUITE_P(Peers, ConnectFailureTest,
                         ::testing::Values(ConnectFailureCase{"refused", "127.0.0.1", true},
                                           ConnectFailureCase{"not_an_address", "relay.invalid", false}),
                         [](const ::testing::TestParamInfo<ConnectFailureCase>& info) { return info.param.name; });

// Frames that one agent sends reach the other unchanged and in order, also
// when sent before the partner joined and when every byte arrives alone.
struct ExchangeCase {
    const char* name;
    bool tls;
    bool split;
};

class ExchangeTest : public CmdConnectionFixture, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, FramesArriveUnchangedAndInOrder) {
    const ExchangeCase& c = GetParam();
    const std::wstring id = L"exchange";
    // Splitting is switched on before either side connects, so the handshake replies are cut up as
    // well as the frames.
    if (c.split) {
        Json::Value req;
        req["op"] = "split";
        req["on"] = true;
        relay().request(req);
    }
    struct Frame {
        int cmd;
        unsigned long lParam;
        std::string text;
    };
    // 300 bytes run through the values 0 to 255 and then 0 to 43 again, as the cast wraps. The
    // very first byte is zero, so code that took the data for a C string would deliver nothing.
    std::string binary;
    for (int i = 0; i < 300; ++i) {
        binary += static_cast<char>(i);
    }
    // The values probe the field widths: 0xFFFFFFFF fills 32 bits and 70000 does not fit into 16.
    // The texts range from none at all to binary data.
    std::vector<Frame> frames = {
        {8005, 0, ""},          {8038, 1, "partnerlocalport=22021&partnerpublicport=0"},
        {8044, 0xFFFFFFFFul, "x"}, {8046, 70000, std::string(9, 'n')},
        {8047, 2, std::string(10, 't')}, {8039, 1, std::string(11, 'e')},
        {8042, 3, binary},
    };
    // 16383 bytes is the longest text a frame may carry, as FrameLengthTest shows from the
    // receiving side. The split runs do without it.
    if (!c.split) {
        frames.push_back({8041, 4, std::string(16383, 'L')});
    }

    auto a = makeConnection(id, c.tls, true);
    auto b = makePartner(a, L"exchange-b");

    connectOk(a);
    for (const Frame& f : frames) {
        a->send_cmd(f.cmd, f.lParam, f.text);
    }
    // Waiting until the relay holds every frame makes sure that all of them were sent before the
    // partner joins. Without this wait some could arrive after the join, and the queued path would
    // not be tested.
    ASSERT_TRUE(relay().waitFrames(keyOf(id), static_cast<int>(frames.size()), 20));
    connectOk(b);  // joins now: the queued frames follow its reply
    for (const Frame& f : frames) {
        ControllerReport r = next(b, 20000);
        EXPECT_EQ(ControllerReport::WrapperMessage, r.kind);
        EXPECT_EQ(static_cast<unsigned>(f.cmd), r.code);
        EXPECT_EQ(f.lParam, r.lParam);
        EXPECT_EQ(f.text.size(), r.text.size());
        // Comparing inside EXPECT_TRUE makes a mismatch print the command, not up to 16383 bytes
        // of text.
        EXPECT_TRUE(f.text == r.text) << "frame " << f.cmd;
    }
    // And back, after both joined.
    for (const Frame& f : frames) {
        b->send_cmd(f.cmd, f.lParam, f.text);
    }
    for (const Frame& f : frames) {
        ControllerReport r = next(a, 20000);
        EXPECT_EQ(static_cast<unsigned>(f.cmd), r.code);
        EXPECT_EQ(f.lParam, r.lParam);
        EXPECT_TRUE(f.text == r.text) << "frame " << f.cmd;
    }
    // The relay saw every frame as sent: reserved 0 and the exact length.
    Json::Value t = relay().transcript(keyOf(id));
    // Each frame crossed once in each direction: 14 records for the seven frames of a split run,
    // 16 for the eight of a whole one. The data is recorded as hex, two digits per byte.
    ASSERT_EQ(2 * frames.size(), t["frames"].size());
    for (const Json::Value& f : t["frames"]) {
        EXPECT_EQ(0, f["reserved"].asInt());
        EXPECT_EQ(f["length"].asUInt() * 2, f["data_hex"].asString().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ExchangeTest,
                         ::testing::Values(ExchangeCase{"plain", false, false}, ExchangeCase{"tls", true, false},
                                           ExchangeCase{"plain_split", false, true},
                                           ExchangeCase{"tls_split", true, true}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

using CmdConnectionTest = CmdConnectionFixture;

TEST_F(CmdConnectionTest, SplitReplyAndFramesFromServerArriveWhole) {
    const std::wstring id = L"split-reply";
    Json::Value req;
    req["op"] = "split";
    req["on"] = true;
    relay().request(req);
    relay().setReply(keyOf(id), "a=1&b=2");
    auto conn = makeConnection(id, true, false);
    EXPECT_EQ(expectedInfo("a=1&b=2"), connectOk(conn));
    // The frame goes to side "d" because this connection was made as the partner, not as the
    // driver.
    ASSERT_TRUE(relay().frame(keyOf(id), "d", 8038, 77, "partnerlocalport=1"));
    ControllerReport r = next(conn);
    EXPECT_EQ(8038u, r.code);
    EXPECT_EQ(77ul, r.lParam);
    EXPECT_EQ("partnerlocalport=1", r.text);
}

// Which received frames reach the controller: 7999 only with data, 8037 and
// 8043 never, everything else always.
TEST_F(CmdConnectionTest, ReceivedFramesAreFilteredByCommand) {
    const std::wstring id = L"filter";
    auto conn = makeConnection(id, false, true);
    connectOk(conn);
    struct Case {
        int cmd;
        std::string data;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {7999, "", false},          {7999, "beat", true}, {8037, "", false}, {8037, "a=1&b=2", false},
        {8043, "", false},          {8043, "4,/tmp/x.mp4", false}, {8005, "", true},
        {8048, "", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(relay().frame(keyOf(id), "c", c.cmd, 9, c.data));
    }
    // All frames were sent before the first report is read, and reports keep their order. A frame
    // that slipped through the filter would therefore turn up in place of the next expected one,
    // or break the quiet period at the end.
    for (const Case& c : cases) {
        if (!c.delivered) {
            continue;
        }
        ControllerReport r = next(conn);
        EXPECT_EQ(ControllerReport::WrapperMessage, r.kind);
        EXPECT_EQ(static_cast<unsigned>(c.cmd), r.code);
        EXPECT_EQ(9ul, r.lParam);
        EXPECT_EQ(c.data, r.text);
    }
    EXPECT_TRUE(m_reports.quietFor(id, 300));
}

// length is the value announced in the frame's header, whether or not that much data follows.
struct LengthCase {
    const char* name;
    int length;
    bool accepted;
};

class FrameLengthTest : public CmdConnectionFixture, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(FrameLengthTest, LengthAboveLimitClosesTheConnection) {
    const LengthCase& c = GetParam();
    const std::wstring id = L"length";
    auto conn = makeConnection(id, false, true);
    connectOk(conn);
    // A refused length is sent as a header without data. The close must then follow from the
    // header alone; a connection that first waited for the 16384 bytes would hang here.
    std::string data = c.accepted ? std::string(c.length, 'z') : std::string();
    ASSERT_TRUE(relay().frame(keyOf(id), "c", 8038, 1, data, c.length));
    ControllerReport r = next(conn);
    if (c.accepted) {
        EXPECT_EQ(8038u, r.code);
        EXPECT_EQ(static_cast<std::size_t>(c.length), r.text.size());
        // The connection reads on: a following frame arrives too.
        ASSERT_TRUE(relay().frame(keyOf(id), "c", 8048, 2, ""));
        EXPECT_EQ(8048u, next(conn).code);
    } else {
        EXPECT_EQ(ControllerReport::CmdNetEvent, r.kind);
        EXPECT_EQ(kClosed, r.code);
        EXPECT_TRUE(m_reports.quietFor(id, 300));
    }
}

// 16383 is the last length accepted and 16384 the first refused; 65535 is the largest that the
// 16-bit field can announce.
INSTANTIATE_TEST_SUITE_P(Boundary, FrameLengthTest,
                         ::testing::Values(LengthCase{"max_16383", 16383, true}, LengthCase{"over_16384", 16384, false},
                                           LengthCase{"u16_max", 65535, false}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST_F(CmdConnectionTest, SendBeforeHandshakeIsDroppedNotQueued) {
    const std::wstring id = L"early-send";
    relay().setReply(keyOf(id), "a=1", "withhold");
    auto conn = makeConnection(id, false, true);
    conn->startConnect();
    ASSERT_TRUE(relay().waitMembers(keyOf(id), 1));
    conn->send_cmd(8038, 1, "too early");
    onLoop([] {});  // posted work keeps its order: the send has been handled
    Json::Value release;
    release["op"] = "release";
    release["key"] = keyOf(id);
    EXPECT_EQ(1, relay().request(release)["released"].asInt());
    EXPECT_EQ(kPublicIp, next(conn).code);
    EXPECT_EQ(kHandshakeDone, next(conn).code);
    conn->send_cmd(8048, 20220831, "");
    ASSERT_TRUE(relay().waitFrames(keyOf(id), 1));
    testkit::quietPeriod(std::chrono::milliseconds(200), "a second frame would have reached the relay");
    Json::Value frames = relay().transcript(keyOf(id))["frames"];
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(8048, frames[0]["cmd"].asInt());
    EXPECT_EQ(20220831u, frames[0]["lparam"].asUInt());
}

TEST_F(CmdConnectionTest, TooLongTextIsRefusedNotCut) {
    const std::wstring id = L"too-long";
    auto conn = makeConnection(id, false, true);
    connectOk(conn);
    conn->send_cmd(8038, 1, std::string(16384, 'x'));
    conn->send_cmd(8038, 2, std::string(16383, 'y'));
    conn->send_cmd(8048, 3, "");
    ASSERT_TRUE(relay().waitFrames(keyOf(id), 2));
    testkit::quietPeriod(std::chrono::milliseconds(200), "a third frame would have reached the relay");
    Json::Value frames = relay().transcript(keyOf(id))["frames"];
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(2u, frames[0]["lparam"].asUInt());
    EXPECT_EQ(16383, frames[0]["length"].asInt());
    EXPECT_EQ(3u, frames[1]["lparam"].asUInt());
    // The connection stays up.
    EXPECT_TRUE(m_reports.quietFor(id, 200));
}

TEST_F(CmdConnectionTest, EachCloseReportsClosedOnce) {
    const std::wstring id = L"close-once";
    auto conn = makeConnection(id, false, true);
    connectOk(conn);
    conn->close();
    conn->close();
    EXPECT_EQ(kClosed, next(conn).code);
    // A close after the peer dropped reports nothing more either.
    EXPECT_TRUE(m_reports.quietFor(id, 300));
    connectOk(conn);
    relay().drop(keyOf(id), "all");
    EXPECT_EQ(kClosed, next(conn).code);
    conn->close();
    EXPECT_TRUE(m_reports.quietFor(id, 300));
    // And nothing is sent on a closed connection.
    conn->send_cmd(8048, 1, "");
    testkit::quietPeriod(std::chrono::milliseconds(100), "a frame sent would have reached the relay");
    EXPECT_EQ(0u, relay().transcript(keyOf(id))["frames"].size());
}

TEST_F(CmdConnectionTest, CloseLaterLetsTheLastFrameOut) {
    const std::wstring id = L"close-later";
    auto a = makeConnection(id, false, true);
    auto b = makePartner(a, L"close-later-b");
    connectOk(a);
    connectOk(b);
    a->send_cmd(8029, 0, "");
    auto started = std::chrono::steady_clock::now();
    // A plain close may discard frames that are still waiting to be written. This one holds the
    // close back for a while, and the bounds below check both that it waited and that it did not
    // take too long.
    a->close_later();
    ControllerReport atB = next(b);
    EXPECT_EQ(8029u, atB.code);
    EXPECT_EQ(kClosed, next(a).code);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_TRUE(m_reports.quietFor(id, 300));
}

TEST_F(CmdConnectionTest, ReconnectsOnTheSameObject) {
    const std::wstring id = L"reconnect";
    auto a = makeConnection(id, true, true);
    auto b = makePartner(a, L"reconnect-b");
    connectOk(a);
    connectOk(b);
    // Only the driver's leg is dropped. The partner stays connected and hears nothing of it: its
    // next report is the frame sent after the reconnect.
    relay().drop(keyOf(id), "c");
    EXPECT_EQ(kClosed, next(a).code);

    connectOk(a);
    a->send_cmd(8038, 5, "after reconnect");
    ControllerReport r = next(b);
    EXPECT_EQ(8038u, r.code);
    EXPECT_EQ("after reconnect", r.text);
    b->send_cmd(8048, 6, "");
    EXPECT_EQ(8048u, next(a).code);
}

// The completions of an attempt that was closed arrive after the next attempt
// has begun; they must not touch it.
TEST_F(CmdConnectionTest, RestartIgnoresCompletionsOfThePreviousAttempt) {
    const std::wstring id = L"restart";
    auto conn = makeConnection(id, false, true);
    connectOk(conn);
    conn->close();
    conn->startConnect();  // queued behind the close, before its aborted read completes
    // One close for the first attempt, then the two reports of the second. If the aborted read of
    // the old attempt were taken for the new one, a further kClosed would follow.
    EXPECT_EQ(kClosed, next(conn).code);
    EXPECT_EQ(kPublicIp, next(conn).code);
    EXPECT_EQ(kHandshakeDone, next(conn).code);
    EXPECT_TRUE(m_reports.quietFor(id, 2500));  // past one periodic check too
    // A frame that still arrives shows that the new attempt has a working read of its own.
    ASSERT_TRUE(relay().frame(keyOf(id), "c", 8048, 1, ""));
    EXPECT_EQ(8048u, next(conn).code);
}

TEST_F(CmdConnectionTest, StartWhileHandshakingReplacesTheAttempt) {
    const std::wstring id = L"restart-pending";
    relay().setReply(keyOf(id), "a=1", "withhold");
    auto conn = makeConnection(id, true, true);
    conn->startConnect();
    ASSERT_TRUE(relay().waitMembers(keyOf(id), 1));
    // The new reply text tells the attempts apart: "a=1" belongs to the one left hanging, "a=2" to
    // its replacement.
    relay().setReply(keyOf(id), "a=2");
    conn->startConnect();
    // This is the first report of all, so the replaced attempt ended without a kClosed.
    EXPECT_EQ(expectedInfo("a=2"), next(conn).text);
    EXPECT_EQ(kHandshakeDone, next(conn).code);
    EXPECT_TRUE(m_reports.quietFor(id, 2500));
}

// The handshake packet carries the session key: neither shows up in the log,
// even at the most detailed level and through a failure.
TEST_F(CmdConnectionTest, SessionKeyAndPacketAreNeverLogged) {
    const std::wstring id = L"k3y-Zq9-never-logged";
    std::ostringstream captured;
    // The log goes to cerr, so its buffer is swapped for a string before logging starts.
    std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
    loghelper::initStderrLog(loghelper::Debug);
    auto conn = makeConnection(id, false, true);
    connectOk(conn);
    conn->send_cmd(8038, 1, "partnerlocalport=1");
    ASSERT_TRUE(relay().frame(keyOf(id), "c", 8048, 2, ""));
    EXPECT_EQ(8048u, next(conn).code);
    // The header announces 16384 bytes, one too many, which takes the connection through its error
    // path and has the failure logged as well.
    ASSERT_TRUE(relay().frame(keyOf(id), "c", 8038, 1, "", 16384));
    EXPECT_EQ(kClosed, next(conn).code);
    // Logging ends before the old buffer comes back and the captured text is read, so no line is
    // written in between.
    loghelper::shutdownLog();
    std::cerr.rdbuf(previous);

    const std::string log = captured.str();
    // The two positive searches prove that the log was captured at all and covers the failure; on
    // an empty text the searches for the key and the packet would pass without meaning anything.
    EXPECT_NE(std::string::npos, log.find("startConnect|")) << log;
    EXPECT_NE(std::string::npos, log.find("data len is wrong or too long")) << log;
    EXPECT_EQ(std::string::npos, log.find("k3y-Zq9")) << log;
    EXPECT_EQ(std::string::npos, log.find("==800000000==")) << log;
}

// The process-wide client context trusts the certificates of the setting
// "caFile" besides the system store.
TEST_F(CmdConnectionTest, SharedContextTrustsTheConfiguredCaFile) {
    testkit::TempDir folder("cmdconn");
    const std::string ini = folder.path() + "/serverset.ini";
    {
        std::ofstream out(ini);
        out << "[set]\nversion=1.0\ncaFile=" << certPath("ca.pem") << "\n";
    }
    ASSERT_TRUE(remote_config::getInstance().load(ini));
    const std::wstring id = L"shared-context";
    auto conn = makeConnection(id, true, true, -1, getClientTlsContext());
    connectOk(conn);
}

// Frames queued or in flight when the connection closes go back to the pool
// exactly once, whether the close comes from us or from a failed write.
TEST_F(CmdConnectionTest, FramesPendingAtCloseReturnToThePoolOnce) {
    const int frameClass = MemPool::GetInstance().classOf(10 + 16000);
    auto outstanding = [&] {
        MemPool::PoolStru& pool = MemPool::GetInstance().poolOf(frameClass);
        std::lock_guard<std::mutex> lock(pool.mutex);
        return pool.poolBlocks + pool.systemBlocks;
    };
    const int before = outstanding();
    const std::wstring id = L"pending-frames";
    auto conn = makeConnection(id, true, true);
    for (int round = 0; round < 3; ++round) {
        connectOk(conn);
        for (int i = 0; i < 64; ++i) {
            conn->send_cmd(8038, static_cast<unsigned long>(i), std::string(16000, 'p'));
        }
        if (round == 1) {
            relay().drop(keyOf(id), "all");
        } else {
            conn->close();
        }
        EXPECT_EQ(kClosed, next(conn).code);
        // A frame given back twice would overshoot the count: no moment marks the end of the returns.
        testkit::quietPeriod(std::chrono::milliseconds(100), "every pending frame, and any second return, is back");
        EXPECT_EQ(before, outstanding()) << "round " << round;
    }
}


// A raw relay server for one connection, past its handshake: the test then
// plays the server's side byte by byte.
class RawServerTest : public CmdConnectionTest {
protected:
    // Connects `id` to the listener and answers its handshake; the returned
    // peer is invalid when any step failed (the test's expectations say which).
    TestSocket handshaken(TestListener& server, const std::wstring& id, CmdConnectionPtr& conn) {
        // The listener's port takes the place of the relay's, so the test itself answers this
        // connection.
        conn = makeConnection(id, false, true, server.port());
        conn->startConnect();
        TestSocket peer = server.accept();
        // The steps run in order and stop at the first that fails. The packet of 78 bytes is read
        // whole before the answer goes out, and an answer of zero bytes stands for an empty
        // settings text.
        const bool ok = peer.valid() && peer.recvExact(78).size() == 78u &&
                        peer.sendAll(std::string(local_cmd_connection::HANDSHAKE_INFO_LEN, '\0'));
        // An ASSERT macro cannot be used in a function that returns a value, so failures are
        // recorded here and passed on as an invalid socket, which the callers check.
        EXPECT_TRUE(ok) << "handshake";
        EXPECT_EQ(kPublicIp, next(conn).code);
        const bool done = next(conn).code == kHandshakeDone;
        EXPECT_TRUE(done) << "handshake finished";
        return ok && done ? std::move(peer) : TestSocket();
    }
};

// A server that answers the handshake and then never reads: the frames the
// kernel cannot take any more must not pile up without end; the connection
// is closed and the controller told, so that it can reconnect.
TEST_F(RawServerTest, ServerThatStopsReadingIsClosedNotBufferedWithoutEnd) {
    TestListener server;
    CmdConnectionPtr conn;
    TestSocket peer = handshaken(server, L"stalled-server", conn);
    ASSERT_TRUE(peer.valid());

    // Far more than the kernel's buffers of both ends hold on loopback.
    const std::string text(16000, 's');
    // 4000 frames of 16000 bytes add up to 64 MB, while the peer reads nothing after the
    // handshake.
    for (int i = 0; i < 4000; ++i) {
        conn->send_cmd(8038, static_cast<unsigned long>(i), text);
    }
    EXPECT_EQ(kClosed, next(conn, 30000).code);
    EXPECT_TRUE(peer.waitEof(10000));
}

// A partner that sends faster than its session's controller handles: what
// the controller has not taken yet is bounded in messages and in bytes, and
// past the bound the connection is closed (the controller then reconnects).
TEST_F(RawServerTest, PartnerFasterThanItsControllerIsClosedNotBufferedWithoutEnd) {
    // Each case runs into a different bound: short texts reach the message count first, long ones
    // the byte total. The integer division gives the number of whole 16000-byte messages that fit.
    struct Case {
        const char* name;
        std::size_t text;
        std::size_t taken;  // messages reported before the close
    } cases[] = {
        {"many small messages", 8, local_cmd_connection::kMaxUnhandledReports},
        {"large messages", 16000, local_cmd_connection::kMaxUnhandledBytes / 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestListener server;
        CmdConnectionPtr conn;
        TestSocket peer = handshaken(server, L"flooding-partner", conn);
        ASSERT_TRUE(peer.valid());

        // Nobody takes the reports while the partner sends.
        cmd_frame_header header;
        // The announced length must match the text that follows, or the receiver would lose its
        // place in the burst. Both sizes are below the 16383 limit, so the close cannot come from
        // the length check.
        header.length = static_cast<uint16_t>(c.text);
        header.command = 8038;
        std::string frame(cmd_frame_header::kSize, '\0');
        header.write(reinterpret_cast<unsigned char*>(&frame[0]));
        frame += std::string(c.text, 'p');
        std::string burst;
        // Sixteen messages more than the bound make sure that it is passed.
        for (std::size_t i = 0; i < c.taken + 16; ++i) burst += frame;
        peer.sendAll(burst);  // may fail part-way once the agent closes
        // The test waits for the close before it takes a single report. Taking some earlier would
        // make room again, and the bound might never be reached.
        EXPECT_TRUE(peer.waitEof(30000));

        std::size_t taken = 0;
        ControllerReport r = next(conn);
        // The messages accepted before the close are still delivered. The loop counts them and
        // stops at the first other report, which has to be the close.
        while (r.kind == ControllerReport::WrapperMessage && r.code == 8038) {
            ++taken;
            r = next(conn);
        }
        EXPECT_EQ(c.taken, taken);
        EXPECT_EQ(kClosed, r.code);
    }
}

}  // namespace
