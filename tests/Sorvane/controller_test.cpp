// The session controller against the test relay server: the command channel,
// start and stop, the readiness exchange, reconnection and the time-outs.
#include "session_support.h"

#include "relay_process.h"
#include "tls_client_context.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <thread>

using testkit::waitFor;

namespace {

using namespace std::chrono_literals;

using Frame = RelayProcess::Frame;

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() : registry(testOptions(clock)) {}


    // A session whose command connection goes to the relay (or to port).
    RemoteControllerPtr make(const std::wstring& id, bool driver, int port = 0) {
        auto c = registry.getController(id, true);
        CRemoteController* raw = c.get();
        const int p = port ? port : relay.plainPort();
        c->post([raw, driver, p, this] { raw->InitRemoteInfo(driver, "127.0.0.1", p, &NoticeLog::Notice, &notices); });
        return c;
    }
    static void startServer(CRemoteController& c) {
        c.post([&c] { c.StartRemote(false, false, 1, L"me", L"peer"); });
    }
    static void startViewer(CRemoteController& c, bool control = true) {
        c.post([&c, control] { c.StartRemote(true, control, 2, L"me", L"peer"); });
    }
    // Frames the relay saw from one side ("c" driving, "d" not), in order.
    std::vector<Frame> frames(const std::string& key, const std::string& from) { return relay.frames(key, from); }
    std::vector<int> commands(const std::string& key, const std::string& from) {
        std::vector<int> out;
        for (auto& f : frames(key, from)) out.push_back(f.cmd);
        return out;
    }
    bool waitCommands(const std::string& key, const std::string& from, std::size_t n) {
        return waitFor([&] { return commands(key, from).size() >= n; });
    }
    int handshakes(const std::string& key) { return static_cast<int>(relay.transcript(key)["handshakes"].size()); }
    // The relay may read a frame after the notice that followed it here.
    bool lastCommandIs(const std::string& key, const std::string& from, int cmd) {
        return waitFor([&] {
            auto all = commands(key, from);
            return !all.empty() && all.back() == cmd;
        });
    }
    // Runs what the network loop holds now.
    void flushNet() {
        std::promise<void> done;
        boost::asio::post(registry.getNetService(), [&] { done.set_value(); });
        done.get_future().wait();
    }
    bool connected(std::size_t from = 0) { return notices.waitCode(eNoticeConnected, from) >= 0; }
    // A session of the side that does not drive, started in a role: null unless
    // it connected and the relay holds its announcements (8038, 8048 and 8035).
    RemoteControllerPtr announced(const std::string& id, bool viewer) {
        const std::size_t before = notices.all().size();
        auto c = make(util::utf8ToWide(id), false);
        viewer ? startViewer(*c) : startServer(*c);
        return connected(before) && waitCommands(id, "d", 3) ? c : nullptr;
    }
    // Waits until the armed reconnection has run, with what it sent. ReConnect
    // asks the network loop for the socket state and answers on the
    // controller's loop.
    bool reconnectRan(CRemoteController& c) {
        const bool ran = waitFor([&] {
            bool pending = true;
            runOnLoop(c, [&] { pending = c.isReconnectPending(); });
            return !pending;
        });
        runOnLoop(c, [] {});
        flushNet();
        return ran;
    }

    FakeClock clock;
    RelayProcess relay;
    NoticeLog notices;
    ProcessRegistry registry;
};

TEST_F(ControllerTest, ServerStartConnectsAnnouncesAndStops) {
    auto c = announced("srv", false);
    ASSERT_TRUE(c);
    auto sent = frames("srv", "d");
    EXPECT_EQ(sent[0].cmd, UM_NOTICE_PARTNERPORT);  // the answer to the relay's settings
    EXPECT_EQ(sent[1].cmd, UM_VERSION_DATE);
    EXPECT_EQ(sent[1].lparam, 20220831u);
    EXPECT_EQ(sent[2].cmd, UM_NOTICE_REMTOTE_CORE);
    EXPECT_EQ(sent[2].lparam, 3u);
    EXPECT_EQ(sent[2].data, "127.0.0.1");  // the local address the relay's reply carried
    int state = -1;
    EXPECT_EQ(c->GetRemoteStatus(state), 2);
    EXPECT_EQ(state, eConnectConnected);

    c->post([raw = c.get()] { raw->StopRemote(true); });
    ASSERT_TRUE(waitCommands("srv", "d", 5));
    EXPECT_EQ(commands("srv", "d"), (std::vector<int>{UM_NOTICE_PARTNERPORT, UM_VERSION_DATE, UM_NOTICE_REMTOTE_CORE,
                                                      UM_STOP_BY_SERVER, UM_REMOTESERVERSTOPPED}));
    EXPECT_GE(notices.waitCode(eNoticeRemoteStopped), 0);

    // Without a role: only 8029, and the relay sees the connection go half a second later.
    const std::size_t before = notices.all().size();
    const auto asked = std::chrono::steady_clock::now();
    c->post([raw = c.get()] { raw->DisConnect(); });
    ASSERT_GE(notices.waitCode(eNoticeDisconnected, before), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 450ms);
    EXPECT_TRUE(lastCommandIs("srv", "d", UM_CLOSE_CONNECT));
    EXPECT_EQ(commands("srv", "d").size(), 6u);
}

TEST_F(ControllerTest, AStartWhileActiveStopsAndRestartsAfter800ms) {
    auto c = make(L"re", false);
    startServer(*c);
    ASSERT_TRUE(connected());
    const std::size_t before = notices.all().size();
    const auto asked = std::chrono::steady_clock::now();
    startViewer(*c, false);
    ASSERT_GE(notices.waitCode(eNoticeRemoteStopped, before), 0);
    ASSERT_TRUE(waitFor([&] { return c->HasFlag(eRemoteRoleViewer); }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 750ms);
    int state = 0;
    EXPECT_EQ(c->GetRemoteStatus(state), 21);  // a watching viewer
    EXPECT_TRUE(lastCommandIs("re", "d", UM_REMOTESERVERSTOPPED));

    // Ready before the driver: nothing sent until the driver's 7997 arrives.
    ASSERT_TRUE(relay.frame("re", "d", UM_DRIVER_READY, 0, ""));
    EXPECT_TRUE(lastCommandIs("re", "d", UM_PARTNER_BOTH_READY));
}

TEST_F(ControllerTest, TheDriverAnnouncesReadinessAndNeverSendsBothReady) {
    auto c = make(L"drv", true);
    startServer(*c);
    ASSERT_TRUE(connected());
    startServer(*c);  // connected now: the restart goes into the readiness exchange
    ASSERT_TRUE(lastCommandIs("drv", "c", UM_DRIVER_READY));
    ASSERT_TRUE(relay.frame("drv", "c", UM_DRIVER_READY, 0, ""));
    std::this_thread::sleep_for(100ms);
    for (int cmd : commands("drv", "c")) EXPECT_NE(cmd, UM_PARTNER_BOTH_READY);
}

TEST_F(ControllerTest, PartnerStopAndCloseMessages) {
    auto c = make(L"pv", false);
    startViewer(*c);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(relay.frame("pv", "d", UM_STOP_BY_SERVER, 0, ""));
    ASSERT_GE(notices.waitCode(eNoticeRemoteStopped), 0);
    EXPECT_TRUE(lastCommandIs("pv", "d", UM_REMOTEVIEWERSTOPPED));
    EXPECT_FALSE(c->HasFlag(eRemoteRoleViewer));

    ASSERT_TRUE(relay.frame("pv", "d", UM_CLOSE_CONNECT, 0, ""));
    ASSERT_GE(notices.waitCode(eNoticeDisconnected), 0);
    EXPECT_EQ(c->getConnectState(), eConnectIdle);
}

TEST_F(ControllerTest, ConnectFailureWithoutReconnection) {
    auto c = make(L"nf", false, 1);  // nothing listens on port 1
    startServer(*c);
    ASSERT_TRUE(notices.waitCount(3));
    EXPECT_EQ(notices.codes(), (std::vector<int>{eNoticeConnectFailed, eNoticeRemoteStopped, eNoticeDisconnected}));
    EXPECT_EQ(notices.all()[0].second, "connect failed.");
    EXPECT_EQ(c->getConnectState(), eConnectIdle);
}

TEST_F(ControllerTest, ADroppedChannelReconnectsWithTheRelaysSettings) {
    relay.setReply("*", "h=1&i=3&j=50");
    auto c = make(L"rc", false);
    startServer(*c);
    ASSERT_TRUE(connected());
    const std::size_t before = notices.all().size();
    relay.request(Json::Value(Json::objectValue));
    relay.drop("rc", "d");
    const int reconnecting = notices.waitCode(eNoticeReconnecting, before);
    ASSERT_GE(reconnecting, 0);
    ASSERT_TRUE(connected(reconnecting));
    EXPECT_EQ(handshakes("rc"), 2);
    EXPECT_FALSE(c->isRetrying());  // the new handshake ended the retrying
    for (auto& n : notices.all()) EXPECT_NE(n.first, eNoticeDisconnected);
}

TEST_F(ControllerTest, ReconnectionStopsAfterItsAttempts) {
    relay.setReply("*", "h=1&i=2&j=30");
    auto c = make(L"rx", false);
    startServer(*c);
    ASSERT_TRUE(connected());
    relay.setReply("*", "", "short");  // every later handshake fails
    relay.drop("rx", "d");
    ASSERT_TRUE(waitFor([&] { return handshakes("rx") == 3; }));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(handshakes("rx"), 3);  // the first connection and two attempts
    EXPECT_TRUE(c->isRetrying());    // stays so until a stop or a new connection
    c->post([raw = c.get()] { raw->StopRemote(true); });
    EXPECT_TRUE(waitFor([&] { return !c->isRetrying(); }));
}

TEST_F(ControllerTest, AuthListOfTheRelayServer) {
    struct Case {
        std::string id;
        std::string list;
        bool valid;
    };
    const std::string port = std::to_string(relay.plainPort());
    const Case cases[] = {
        {"auth-ok", "203.0.113.5|443|127.0.0.1|" + port + "|", true},
        {"auth-substring", "127.0.0.10|" + port + "|", true},  // the address test looks for a substring
        {"auth-port", "127.0.0.1|" + port + "0|", false},
        {"auth-other", "203.0.113.5|80|", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        relay.setReply(k.id, "l=" + k.list);
        const std::size_t before = notices.all().size();
        auto c = make(util::utf8ToWide(k.id), false);
        startServer(*c);
        if (k.valid) {
            EXPECT_GE(notices.waitCode(eNoticeConnected, before), 0);
        } else {
            const int refused = notices.waitCode(eNoticeAuthListFailed, before);
            ASSERT_GE(refused, 0);
            EXPECT_EQ(notices.all()[refused].second, "server info is not in auth list.");
            // The close follows: the channel goes, then the role.
            EXPECT_GE(notices.waitCode(eNoticeDisconnected, refused), 0);
            EXPECT_GE(notices.waitCode(eNoticeRemoteStopped, refused), 0);
        }
    }
}

TEST_F(ControllerTest, RepeatedInitKeepsTheConnectionUntilTheSslModeChanges) {
    auto c = make(L"ri", false);
    CmdConnectionPtr first, second, third;
    runOnLoop(*c, [&] { first = c->getCmdConnection(); });
    make(L"ri", false);
    runOnLoop(*c, [&] { second = c->getCmdConnection(); });
    EXPECT_EQ(first, second);
    registry.setSslMode(true);
    registry.setSslPort(4431);
    make(L"ri", false);
    runOnLoop(*c, [&] { third = c->getCmdConnection(); });
    EXPECT_NE(third, second);
    ASSERT_TRUE(third->m_isSSL);
    // The address goes to the connection on its own loop.
    std::promise<int> port;
    boost::asio::post(registry.getNetService(), [&] { port.set_value(third->m_nPeerPort); });
    EXPECT_EQ(port.get_future().get(), 4431);
    EXPECT_EQ(third->m_pSslContext, getClientTlsContext());  // the registry's context serves every leg
    registry.setSslMode(false);
}

TEST_F(ControllerTest, ControlTypeChangesOnlyInAConnectedSession) {
    struct Case {
        const char* id;
        bool viewer;
        const wchar_t* value;
        int controlType;  // after the change
        int sent;         // the last command the partner sees
    };
    const Case cases[] = {
        {"ct-server", false, L"2", 2, UM_CONTROL_TYPE_CHANGED},  // the serving side tells the partner's viewer
        {"ct-viewer", true, L"2", 2, UM_CONTROL_TYPE},           // the viewer tells its program and the partner
        {"ct-zero", true, L"0", 1, UM_NOTICE_REMTOTE_CORE},      // 0 (or no number) changes nothing
        {"ct-same", true, L"1", 1, UM_NOTICE_REMTOTE_CORE},
        // Only the two viewing types exist; the state number multiplies the
        // type by ten, so a large one would overflow it.
        {"ct-three", true, L"3", 1, UM_NOTICE_REMTOTE_CORE},
        {"ct-negative", true, L"-1", 1, UM_NOTICE_REMTOTE_CORE},
        {"ct-huge", false, L"300000000", 0, UM_NOTICE_REMTOTE_CORE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        auto c = announced(k.id, k.viewer);
        ASSERT_TRUE(c);
        const std::wstring value = k.value;
        runOnLoop(*c, [&] { c->SetParam(eParamControlType, value); });
        EXPECT_EQ(c->controlType(), k.controlType);
        EXPECT_TRUE(lastCommandIs(k.id, "d", k.sent));
    }
    // Not connected: nothing changes.
    auto idle = registry.getController(L"ct-idle", true);
    idle->SetActive(eRemoteRoleViewer);
    runOnLoop(*idle, [&] { idle->SetParam(eParamControlType, L"2"); });
    EXPECT_EQ(idle->controlType(), 0);
}

TEST_F(ControllerTest, TheRelaysSettingsAreExactFlags) {
    relay.setReply("flags", "d=true&k=1&h=11&i=4&j=250&g=1&m=Remote: &l=");
    auto c = make(L"flags", false);
    // The process-wide FTP server would outlive this test's network loop.
    c->post([raw = c.get()] { raw->SetParam(eParamForbidFileTransfer, L"1"); });
    startViewer(*c);
    ASSERT_TRUE(connected());
    runOnLoop(*c, [] {});
    EXPECT_FALSE(c->relaySettings().forbidupnp);
    EXPECT_FALSE(c->relaySettings().enablereconnect);
    EXPECT_EQ(c->relaySettings().reconnecttimes, 4);
    EXPECT_EQ(c->relaySettings().reconnectinterval, 250);
    EXPECT_EQ(c->relaySettings().enablefiletransfer, 1);
    EXPECT_EQ(c->relaySettings().m_strTitlePrefix, L"Remote: ");
    EXPECT_EQ(c->relaySettings().mylocalip, "127.0.0.1");
    // The relay server forbids recording: every event is refused, a stop too.
    EXPECT_EQ(c->RecordEvent(eRecordStop, L"", 10, 1, 0, 1), 10);
}

TEST_F(ControllerTest, StopByTheUserTellsThePartnerFirst) {
    struct Case {
        const char* id;
        bool viewer;
        bool role;  // a role is claimed when the stop comes
        std::vector<int> sent;
    };
    const Case cases[] = {
        {"stop-viewer", true, true, {UM_STOP_BY_VIEWER, UM_REMOTEVIEWERSTOPPED}},
        {"stop-server", false, true, {UM_STOP_BY_SERVER, UM_REMOTESERVERSTOPPED}},
        {"stop-none", false, false, {UM_STOP_BY_SERVER}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        auto c = announced(k.id, k.viewer);
        ASSERT_TRUE(c);
        runOnLoop(*c, [&] {
            if (!k.role) c->ClearFlag(eRemoteRoleViewer | eRemoteRoleServer);
            c->StopRemote(true);
        });
        ASSERT_TRUE(waitCommands(k.id, "d", 3 + k.sent.size()));
        auto all = commands(k.id, "d");
        EXPECT_EQ(std::vector<int>(all.begin() + 3, all.end()), k.sent);
    }
}

TEST_F(ControllerTest, AReleasedSessionIsStoppedThenDisconnectedAndTellsThePageNothing) {
    auto c = announced("released", false);
    ASSERT_TRUE(c);
    const std::size_t before = notices.all().size();
    clock.now += CRemoteContainer::kIdleReleaseMs + 1;
    registry.doCheckDelete();
    ASSERT_EQ(registry.size(), 0u);
    ASSERT_TRUE(lastCommandIs("released", "d", UM_CLOSE_CONNECT));
    EXPECT_EQ(commands("released", "d"),
              (std::vector<int>{UM_NOTICE_PARTNERPORT, UM_VERSION_DATE, UM_NOTICE_REMTOTE_CORE, UM_STOP_BY_SERVER,
                                UM_REMOTESERVERSTOPPED, UM_CLOSE_CONNECT}));
    ASSERT_TRUE(relay.waitMembers("released", 0));
    runOnLoop(*c, [] {});
    EXPECT_EQ(notices.all().size(), before);  // the registry no longer holds it
}

TEST_F(ControllerTest, ARepeatedInitPointsTheLiveConnectionAtTheNewServer) {
    RelayProcess second;
    auto c = make(L"moved", false);
    startServer(*c);
    ASSERT_TRUE(connected());
    CmdConnectionPtr first, kept;
    runOnLoop(*c, [&] { first = c->getCmdConnection(); });
    make(L"moved", true, second.plainPort());  // same SSL mode: the connection stays
    runOnLoop(*c, [&] { kept = c->getCmdConnection(); });
    EXPECT_EQ(kept, first);
    EXPECT_TRUE(c->isDriver());

    const std::size_t before = notices.all().size();
    c->post([raw = c.get()] { raw->DisConnect(); });
    ASSERT_GE(notices.waitCode(eNoticeDisconnected, before), 0);
    startServer(*c);
    ASSERT_TRUE(connected(before));
    EXPECT_TRUE(second.waitMembers("moved", 1));
    EXPECT_EQ(static_cast<int>(second.transcript("moved")["handshakes"].size()), 1);
    EXPECT_EQ(handshakes("moved"), 1);
}

// The connection that a change of SSL mode replaces goes quietly: its close
// must not end the session that the new one carries.
TEST_F(ControllerTest, TheReplacedConnectionsCloseLeavesTheNewSessionAlone) {
    registry.setSslMode(true);
    auto c = make(L"swap", false);
    runOnLoop(*c, [] {});
    registry.setSslMode(false);
    make(L"swap", false);
    startServer(*c);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(waitCommands("swap", "d", 2));
    runOnLoop(*c, [] {});
    flushNet();
    runOnLoop(*c, [] {});
    EXPECT_EQ(notices.codes(), std::vector<int>{eNoticeConnected});
    int state = 0;
    EXPECT_EQ(c->GetRemoteStatus(state), 2);
    EXPECT_EQ(state, eConnectConnected);

    // Replaced while up: the session's channel ends at once, and once only.
    registry.setSslMode(true);
    make(L"swap", false);
    runOnLoop(*c, [] {});
    EXPECT_EQ(c->GetRemoteStatus(state), 0);
    EXPECT_EQ(state, eConnectIdle);
    ASSERT_TRUE(relay.waitMembers("swap", 0));
    flushNet();
    runOnLoop(*c, [] {});
    EXPECT_EQ(notices.codes(), (std::vector<int>{eNoticeConnected, eNoticeDisconnected, eNoticeRemoteStopped}));
    registry.setSslMode(false);
}

// A drop of the main pair's remote end while the command channel stays up:
// only the driving side restarts, and only while attempts remain.
TEST_F(ControllerTest, AMainPairDropRestartsOnlyTheDrivingSide) {
    struct Case {
        const char* id;
        bool driver;
        const char* settings;
        bool restarts;
        int attempts;
    };
    const Case cases[] = {
        {"drop-driver", true, "h=1&i=3&j=20", true, 1},
        {"drop-other", false, "h=1&i=3&j=20", false, 1},
        {"drop-no-attempts", true, "h=1&i=0&j=20", false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        relay.setReply(k.id, k.settings);
        const std::size_t before = notices.all().size();
        auto c = make(util::utf8ToWide(k.id), k.driver);
        startServer(*c);
        ASSERT_TRUE(connected(before));
        const std::string side = k.driver ? "c" : "d";
        ASSERT_TRUE(waitCommands(k.id, side, 2));
        bool reconnecting = false, again = true;
        runOnLoop(*c, [&] {
            c->dataConnStateForTest().isLocalConnected.store(1);
            c->dataConnStateForTest().isRemoteConnected.store(1);
            reconnecting = c->onConnectDisconnected(false, false);
            again = c->onConnectDisconnected(false, true);  // the local end follows: nothing more
        });
        EXPECT_TRUE(reconnecting);
        EXPECT_FALSE(again);
        EXPECT_GE(notices.waitCode(eNoticeReconnecting, before), 0);
        ASSERT_TRUE(reconnectRan(*c));
        bool waiting = false;
        runOnLoop(*c, [&] { waiting = c->isWaitingForRemote(); });
        EXPECT_EQ(waiting, k.restarts);
        EXPECT_EQ(c->dataConnState().nRetryTimes.load(), k.attempts);
        if (k.restarts) {
            EXPECT_TRUE(lastCommandIs(k.id, side, UM_DRIVER_READY));
        }
    }
}

// The viewer's pump link closes when its program ends. A user who closes
// the viewer ends the session; the viewer that this side stopped itself, as
// a dropped command channel stops the role, leaves the reconnection going.
TEST_F(ControllerTest, AViewerExitEndsTheSessionOnlyWhenThisSideDidNotStopIt) {
    struct Case {
        const char* id;
        bool dropFirst;  // the relay drops the command channel before the exit
        bool stopped;    // the exit stops the session and tells the partner
    };
    const Case cases[] = {
        {"exit-by-user", false, true},
        {"exit-after-drop", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        // Long enough that the exit arrives while the next attempt waits.
        relay.setReply(k.id, "h=1&i=3&j=2000");
        const std::size_t before = notices.all().size();
        auto c = make(util::utf8ToWide(k.id), true);
        startViewer(*c);
        ASSERT_TRUE(connected(before));
        ASSERT_TRUE(waitCommands(k.id, "c", 3));
        c->post([raw = c.get()] { raw->OnReceiveWindowsMessageFromVnc(1000, WndMessagePump::kMsgViewerRegistered); });
        std::size_t exitAt = before;
        if (k.dropFirst) {
            ASSERT_TRUE(relay.drop(k.id, "c"));
            const int stopped = notices.waitCode(eNoticeRemoteStopped, before);
            ASSERT_GE(stopped, 0);
            exitAt = static_cast<std::size_t>(stopped) + 1;
        }
        c->post([raw = c.get()] { raw->OnReceiveWindowsMessageFromVnc(1000, WndMessagePump::kMsgViewerExit); });
        if (k.stopped) {
            ASSERT_GE(notices.waitCode(eNoticeRemoteStopped, exitAt), 0);
            EXPECT_TRUE(waitFor([&] {
                auto sent = commands(k.id, "c");
                return std::find(sent.begin(), sent.end(), UM_STOP_BY_VIEWER) != sent.end();
            }));
            EXPECT_FALSE(c->HasFlag(eRemoteRoleViewer));
            continue;
        }
        EXPECT_TRUE(connected(exitAt)) << "the dropped channel came back";
        EXPECT_EQ(handshakes(k.id), 2);
        EXPECT_TRUE(c->HasFlag(eRemoteRoleViewer));
        auto sent = commands(k.id, "c");
        EXPECT_EQ(std::find(sent.begin(), sent.end(), UM_STOP_BY_VIEWER), sent.end());
    }
}

// The main pair's ends that drop while the command channel is away start no
// reconnection then; the driver restarts the pair once the channel is back,
// and only once, whichever end drops after the return.
TEST_F(ControllerTest, AMainPairThatEndedWhileTheChannelWasAwayRestartsOnItsReturn) {
    struct Case {
        const char* id;
        bool driver;
        bool remoteEndAfterReturn;
        std::size_t restarts;  // readiness messages of the driver after the return
    };
    const Case cases[] = {
        {"away-both-ends", true, false, 1},
        {"away-one-end", true, true, 1},
        {"away-other-side", false, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        relay.setReply(k.id, "h=1&i=3&j=1500");  // the ends arrive well within the wait
        const std::size_t before = notices.all().size();
        auto c = make(util::utf8ToWide(k.id), k.driver);
        k.driver ? startViewer(*c) : startServer(*c);
        ASSERT_TRUE(connected(before));
        const std::string side = k.driver ? "c" : "d";
        ASSERT_TRUE(waitCommands(k.id, side, 3));
        runOnLoop(*c, [&] {
            c->dataConnStateForTest().isLocalConnected.store(1);
            c->dataConnStateForTest().isRemoteConnected.store(1);
        });
        ASSERT_TRUE(relay.drop(k.id, side));
        const int away = notices.waitCode(eNoticeReconnecting, before);
        ASSERT_GE(away, 0);
        bool restarted = true;
        runOnLoop(*c, [&] {
            restarted = c->onConnectDisconnected(false, true);
            if (!k.remoteEndAfterReturn) restarted = restarted || c->onConnectDisconnected(false, false);
        });
        EXPECT_FALSE(restarted);
        ASSERT_TRUE(connected(static_cast<std::size_t>(away)));
        if (k.remoteEndAfterReturn) {
            runOnLoop(*c, [&] { restarted = c->onConnectDisconnected(false, false); });
            EXPECT_FALSE(restarted) << "the other end already ended";
        }
        auto readiness = [&] {
            auto all = commands(k.id, side);
            return static_cast<std::size_t>(std::count(all.begin(), all.end(), UM_DRIVER_READY));
        };
        if (k.restarts > 0) {
            ASSERT_TRUE(waitFor([&] { return readiness() >= k.restarts; }));
        }
        ASSERT_TRUE(reconnectRan(*c));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(readiness(), k.restarts);
        EXPECT_EQ(c->isRetrying(), k.restarts > 0) << "a restart waits for the partner's answer";
    }
}

// A relay server that asks for reconnection at once (j=0) and closes every
// command connection right after its answer: the attempts come no sooner
// than half a second apart, each failure doubling the wait, and the session
// comes back once the relay behaves.
TEST_F(ControllerTest, ARelayThatClosesEveryConnectionIsNotReconnectedToWithoutPause) {
    Json::Value closing;
    closing["op"] = "reply";
    closing["key"] = "storm";
    closing["text"] = "h=1&i=5&j=0";
    closing["mode"] = "full";
    closing["close"] = true;
    ASSERT_TRUE(relay.request(closing)["ok"].asBool());
    auto c = make(L"storm", false);
    startServer(*c);
    ASSERT_TRUE(connected());
    std::this_thread::sleep_for(3s);  // a rate is measured
    const int attempts = handshakes("storm");
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 5) << "the first connection, then attempts at 0.5, 1.5 and 3.5 s";
    EXPECT_LE(notices.all().size(), 30u);

    relay.setReply("storm", "h=1&i=5&j=0");
    ASSERT_TRUE(relay.waitMembers("storm", 1, 20));  // a connection that stays
    EXPECT_TRUE(waitFor([&] { return c->getConnectState() == eConnectConnected && !c->isRetrying(); }));
    EXPECT_TRUE(c->HasFlag(eRemoteRoleServer));
}

// The per-second check comes from the registry's tick, which goes on with
// the release of idle sessions switched off.
class TimeoutTest : public ControllerTest {
protected:
    TimeoutTest() { registry.setAutoDelOldController(0); }
    RemoteControllerPtr viewing(const std::wstring& id) {
        auto c = make(id, false);
        startViewer(*c);
        EXPECT_TRUE(connected());
        return c;
    }
    // A further viewing session of the same test: connected after the others.
    RemoteControllerPtr viewingAnother(const std::wstring& id) {
        const std::size_t before = notices.all().size();
        auto c = make(id, false);
        startViewer(*c);
        EXPECT_TRUE(connected(before));
        return c;
    }
    void set(CRemoteController& c, int type, const wchar_t* value) {
        runOnLoop(c, [&c, type, value] { c.SetParam(type, value); });
    }
    void tick(CRemoteController& c, uint64_t advanceMs) {
        clock.now += advanceMs;
        registry.onTimer();
        runOnLoop(c, [] {});
    }
    // Runs what the last tick posted to the controller, and what that posted.
    static void settle(CRemoteController& c) {
        runOnLoop(c, [] {});
        runOnLoop(c, [] {});
    }
    int count(int code) {
        int n = 0;
        for (auto& x : notices.all()) n += x.first == code;
        return n;
    }
};

TEST_F(TimeoutTest, InactivityWithoutNoticeIntervalDisconnectsAtOnce) {
    auto c = viewing(L"to1");
    set(*c, eParamMaxInactiveSeconds, L"60");
    tick(*c, 0);  // the first check starts the inactivity clock
    tick(*c, 60000);
    EXPECT_EQ(count(eNoticeTimeout), 0);
    tick(*c, 1);
    const int at = notices.waitCode(eNoticeTimeout);
    ASSERT_GE(at, 0);
    EXPECT_EQ(notices.all()[at].second,
              R"({"type":1, "waitinterval":0, "msg":"remote inactive time is more than 60 seconds"})");
    EXPECT_TRUE(lastCommandIs("to1", "d", UM_CLOSE_CONNECT));
}

TEST_F(TimeoutTest, SessionLengthWaitsTheNoticeIntervalUnlessContinued) {
    auto c = viewing(L"to2");
    set(*c, eParamMaxRemoteSeconds, L"100");
    set(*c, eParamNoticeInterval, L"30");
    tick(*c, 100001);
    ASSERT_EQ(count(eNoticeTimeout), 1);
    EXPECT_EQ(notices.all().back().second,
              R"({"type":2, "waitinterval":30, "msg":"remote control time is more than 100 seconds"})");

    // The page lets it go on: the session clock restarts.
    set(*c, eParamContinueAfterTimeout, L"2");
    tick(*c, 99000);
    tick(*c, 1000);  // exactly the limit since the continuation
    EXPECT_EQ(count(eNoticeTimeout), 1);
    tick(*c, 1);
    ASSERT_EQ(count(eNoticeTimeout), 2);

    tick(*c, 30000);  // exactly the interval: still waiting
    EXPECT_EQ(c->getConnectState(), eConnectConnected);
    tick(*c, 1);
    EXPECT_EQ(c->getConnectState(), eConnectIdle);
    EXPECT_TRUE(lastCommandIs("to2", "d", UM_CLOSE_CONNECT));
}

// A limit so large that its milliseconds do not fit 64 bits means "never",
// not the few milliseconds left after the product wraps.
TEST_F(TimeoutTest, AHugeLimitNeverExpires) {
    const wchar_t* const huge = L"18446744073709552";  // x 1000 wraps to 384 ms
    struct Case {
        const char* id;
        int type;
        int noticeAfterTwoTicks;
    };
    const Case cases[] = {
        {"huge-length", eParamMaxRemoteSeconds, 0},
        {"huge-inactive", eParamMaxInactiveSeconds, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        const int before = count(eNoticeTimeout);
        auto c = viewingAnother(util::utf8ToWide(k.id));
        set(*c, k.type, huge);
        tick(*c, 0);
        tick(*c, 1000);
        EXPECT_EQ(count(eNoticeTimeout) - before, k.noticeAfterTwoTicks);
        EXPECT_EQ(c->getConnectState(), eConnectConnected);
    }
    // A huge notice interval: the page is told, and the session waits.
    auto c = viewingAnother(L"huge-interval");
    set(*c, eParamMaxRemoteSeconds, L"1");
    set(*c, eParamNoticeInterval, huge);
    tick(*c, 1001);
    const int at = notices.waitCode(eNoticeTimeout);
    ASSERT_GE(at, 0);
    tick(*c, 1000);
    EXPECT_EQ(c->getConnectState(), eConnectConnected);
}

// Each start from the page begins a session with time-outs of its own:
// what an earlier session of the controller left (a time-out that ended it,
// the clocks of its inactivity and of its length) never ends the new one.
TEST_F(TimeoutTest, ANewSessionStartsItsTimeOutsAfresh) {
    struct Case {
        const char* id;
        int type;
        const wchar_t* limit;
        uint64_t limitMs;
        bool firstTimesOut;  // else the page disconnects the first session
        uint64_t pauseMs;    // between the two sessions
        const char* notice;
    };
    const Case cases[] = {
        {"fresh-length", eParamMaxRemoteSeconds, L"100", 100000, true, 0,
         R"({"type":2, "waitinterval":0, "msg":"remote control time is more than 100 seconds"})"},
        {"fresh-inactive", eParamMaxInactiveSeconds, L"60", 60000, false, 300000,
         R"({"type":1, "waitinterval":0, "msg":"remote inactive time is more than 60 seconds"})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        auto c = viewingAnother(util::utf8ToWide(k.id));
        set(*c, eParamNoticeInterval, L"0");
        set(*c, k.type, k.limit);
        tick(*c, 0);
        std::size_t before = notices.all().size();
        if (k.firstTimesOut) {
            tick(*c, k.limitMs + 1);
            ASSERT_GE(notices.waitCode(eNoticeTimeout, before), 0);
        } else {
            c->post([raw = c.get()] { raw->DisConnect(); });
        }
        ASSERT_GE(notices.waitCode(eNoticeDisconnected, before), 0);
        clock.now += k.pauseMs;

        before = notices.all().size();
        startViewer(*c);
        ASSERT_TRUE(connected(before));
        tick(*c, 1000);
        EXPECT_EQ(c->getConnectState(), eConnectConnected);
        EXPECT_EQ(notices.waitCode(eNoticeTimeout, before, 0ms), -1);
        tick(*c, k.limitMs - 1000);  // exactly the limit since the start
        EXPECT_EQ(notices.waitCode(eNoticeTimeout, before, 0ms), -1);
        tick(*c, 1);
        const int at = notices.waitCode(eNoticeTimeout, before);
        ASSERT_GE(at, 0);
        EXPECT_EQ(notices.all()[at].second, k.notice);
        // Its channel's close is told before the next case waits for its own.
        ASSERT_GE(notices.waitCode(eNoticeDisconnected, static_cast<std::size_t>(at)), 0);
    }
}

// The system's clock set back by an hour: no interval is measured on it, so
// no session looks idle for an hour (the idle release would end it, even
// while it runs) and no time-out fires at once; the times that are reported
// follow it.
TEST_F(TimeoutTest, AWallClockSetBackEndsNothing) {
    clock.now = 1700000000000ULL;
    registry.setAutoDelOldController(1);
    auto c = viewing(L"stepped");
    set(*c, eParamMaxInactiveSeconds, L"60");
    set(*c, eParamMaxRemoteSeconds, L"100");
    set(*c, eParamNoticeInterval, L"30");
    tick(*c, 0);
    tick(*c, 1000);
    clock.wallStep -= 3600 * 1000;
    tick(*c, 11000);  // the idle check runs again
    settle(*c);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(count(eNoticeTimeout), 0);
    EXPECT_EQ(c->getConnectState(), eConnectConnected);
    EXPECT_TRUE(lastCommandIs("stepped", "d", UM_NOTICE_REMTOTE_CORE));

    std::time_t started = 0;
    runOnLoop(*c, [&] {
        c->NoticeEvent(eNoticeRemoteViewerSuccess, L"remoteviewersuccess");
        started = c->sessionStartTime();
    });
    EXPECT_EQ(static_cast<uint64_t>(started), (clock.now.load() - 3600 * 1000) / 1000);
    tick(*c, 48000);  // 60 s since the inactivity clock began
    EXPECT_EQ(count(eNoticeTimeout), 0);
    tick(*c, 1);
    ASSERT_EQ(count(eNoticeTimeout), 1);
    EXPECT_EQ(notices.all().back().second,
              R"({"type":1, "waitinterval":30, "msg":"remote inactive time is more than 60 seconds"})");
}

TEST_F(TimeoutTest, OnlyAConnectedViewerIsChecked) {
    auto c = make(L"to3", false);
    startServer(*c);
    ASSERT_TRUE(connected());
    set(*c, eParamMaxRemoteSeconds, L"1");
    set(*c, eParamNoticeInterval, L"0");
    tick(*c, 5000);
    EXPECT_EQ(count(eNoticeTimeout), 0);
}

}  // namespace

namespace {

// The command channel over TLS: the registry's context trusts the test CA,
// and the certificate must name the server as the page gave it.
TEST(ControllerTlsTest, TheRelaysCertificateIsVerified) {
    struct Case {
        const char* cert;
        const char* serverName;
        int firstNotice;
    };
    const Case cases[] = {
        {"server", "localhost", eNoticeConnected},
        {"server", "127.0.0.1", eNoticeConnected},
        // A refused handshake closes the channel: no "connected", only the close.
        {"wronghost", "localhost", eNoticeDisconnected},
        {"untrusted", "localhost", eNoticeDisconnected},
    };
    const std::string certs = KR_TEST_CERT_DIR;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.cert) + " as " + k.serverName);
        RelayProcess relay({"--tls-cert", certs + "/" + k.cert + ".pem", "--tls-key", certs + "/" + k.cert + ".key"});
        FakeClock clock;
        NoticeLog notices;
        CRemoteContainer::Options options = testOptions(clock);
        options.caFile = certs + "/ca.pem";
        ProcessRegistry registry(options);
        registry.setSslMode(true);
        registry.setSslPort(relay.tlsPort());
        auto c = registry.getController(L"tls", true);
        const std::string name = k.serverName;
        c->post([raw = c.get(), &notices, name] {
            raw->InitRemoteInfo(false, "127.0.0.1", 1, &NoticeLog::Notice, &notices, name);
            raw->StartRemote(false, false, 1, L"me", L"peer");
        });
        ASSERT_TRUE(notices.waitCount(1));
        EXPECT_EQ(notices.all()[0].first, k.firstNotice);
        registry.shutdown();
    }
}

}  // namespace
