// Data routes and data-channel events of the session controller: two
// controllers of one session joined through the test relay (its command and
// data services), the route order on the driving side, the common pairs of
// the file-transfer channel and the partner's port check.
#include "relay_session.h"

#include "FtpTestSupport.h"
#include "LauncherTestSupport.h"
#include "partner_text.h"
#include "relay_process.h"
#include "test_socket.h"

#include "data_net_event.h"
#include "ftp_server.h"
#include "local_direct_mgr.h"
#include "local_relay_mgr.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "util.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <deque>
#include <fstream>
#include <sstream>

using testkit::waitFor;

namespace {

using namespace std::chrono_literals;

// One registry, relay and FTP server for the whole program, made before the
// process-wide file-transfer listener and FTP server, so that those go first
// at exit, as they do in the agent (the registry makes the direct manager
// before itself, which goes after it).
struct World {
    World() : registry(testOptions(clock)) {}

    struct Home {
        explicit Home(const std::string& dir) { useTestHome(dir, dir, L"routes"); }
    };

    testkit::TempDir home;
    std::string logDir = home.path();
    Home log{logDir};
    FakeClock clock;
    RelayProcess relay;
    ProcessRegistry registry;
    // Controllers outlive their test: their notice logs stay too.
    std::deque<NoticeLog> notices;
    std::shared_ptr<ftp_server> ftp;
};

World& world() {
    static World w;
    static bool ready = (w.ftp = startRouteServices(w.registry), true);
    (void)ready;
    return w;
}

std::string allLogText() {
    std::string text;
    if (DIR* d = ::opendir(world().logDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::ifstream in(world().logDir + "/" + e->d_name);
            std::ostringstream ss;
            ss << in.rdbuf();
            text += ss.str();
        }
        ::closedir(d);
    }
    return text;
}

class RoutesTest : public ::testing::Test, public RelaySession {
protected:
    RoutesTest() : RelaySession(world().relay, world().registry, world().notices) {}

    bool dataLegsJoined(const std::string& relayKey) { return waitDataLegs(relayKey, 2, true); }
};

TEST(PartnerText, RelayTextIsReadByItsForm) {
    struct Case {
        std::string text;
        bool ok;
        std::string key;
        unsigned my, partner;
        bool newForm;
    };
    const std::vector<Case> cases = {
        {"identifier=K1&my_pairid=3&partner_pairid=4", true, "K1", 3, 4, true},
        // The key runs up to the last "&my_pairid=": "&" and "=" inside it stay.
        {"identifier=a&b=c&my_pairid=9&my_pairid=0&partner_pairid=7", true, "a&b=c&my_pairid=9", 1, 7, true},
        {"1000c_18031500ses###########################89abcdef0123456789abcdef012345", true,
         "1000c_18031500ses###########################89abcdef0123456789abcdef012345", 1, 1, false},
        {"identifier=K&my_pairid=2&partner_pairid=", false, "", 0, 0, false},
        {"identifier=K&my_pairid=2", false, "", 0, 0, false},
        {"identifier=K&my_pairid=4294967297&partner_pairid=1", false, "", 0, 0, false},
        {"identifier=K&my_pairid=+2&partner_pairid=1", false, "", 0, 0, false},
        {"identifier=&my_pairid=2&partner_pairid=1", false, "", 0, 0, false},
        {"", false, "", 0, 0, false},
        {std::string(300, 'k'), false, "", 0, 0, false},
    };
    for (const auto& c : cases) {
        partner_text::RelayText read;
        ASSERT_EQ(partner_text::readRelayText(c.text, read), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(read.key, c.key);
        EXPECT_EQ(read.my_pairid, c.my);
        EXPECT_EQ(read.partner_pairid, c.partner);
        EXPECT_EQ(read.newForm, c.newForm);
    }

    partner_text::Params p("a=0&b=99999999999&c=-3&d=70000&e=21000&f=abc");
    EXPECT_EQ(p.pairId("a"), 1u);
    EXPECT_EQ(p.rawPairId("a"), 0u);
    EXPECT_EQ(p.pairId("missing"), 1u);
    EXPECT_EQ(p.pairId("b"), partner_text::kNoPair);  // never wraps onto an existing pair
    EXPECT_EQ(p.pairId("c"), partner_text::kNoPair);
    EXPECT_EQ(p.port("d"), 0);
    EXPECT_EQ(p.port("e"), 21000);
    EXPECT_EQ(p.number("b"), 0);
    EXPECT_EQ(p.number("f"), 0);
}

// 7998 from the driver, joined by the partner through the relay's data service.
TEST_F(RoutesTest, RelayRouteTextFollowsThePartnersVersionAndIsJoinedByItsForm) {
    struct Case {
        const char* name;
        int driverKnows;    // the driver's partnerVersionDate
        int followerKnows;  // the follower's
        bool newForm;
    };
    const Case cases[] = {
        {"rt-new", 20220831, 20220831, true},
        // The follower reconnected alone and has not heard 8048 again.
        {"rt-unknown", 20220831, 0, true},
        {"rt-old", 20220830, 20220831, false},
        {"rt-none", 0, 20220831, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openSession(c.name, "c=1&d=1");
        runOnLoop(*a, [&] { a->partnerPortsForTest().partnerVersionDate = c.driverKnows; });
        runOnLoop(*b, [&] { b->partnerPortsForTest().partnerVersionDate = c.followerKnows; });
        runOnLoop(*a, [&] { a->StartDataConnect(1, 1); });
        ASSERT_TRUE(waitFrame("c", UM_NOTICE_DATA_CONN));
        const std::string text = frames("c", {UM_NOTICE_DATA_CONN})[0].data;
        const std::string relayKey = relayKeyOf(text);
        EXPECT_EQ(relayKey.size(), 64u);
        if (c.newForm) {
            EXPECT_EQ(text, "identifier=" + relayKey + "&my_pairid=1&partner_pairid=1");
        } else {
            EXPECT_EQ(text, relayKey);
        }
        EXPECT_TRUE(dataLegsJoined(relayKey));
        EXPECT_TRUE(waitFor([&] { return routeKind(*a) == 16 && routeKind(*b) == 16; }));

        const std::string logs = allLogText();
        EXPECT_EQ(logs.find(relayKey), std::string::npos) << "relay key in the log";
        EXPECT_NE(logs.find(util::md5Hex(relayKey)), std::string::npos);
    }
}

// The partner's texts reach the log as a bounded prefix with their length.
TEST_F(RoutesTest, APartnersLongTextIsLoggedAsABoundedPrefix) {
    openSession("rt-long", "c=1&d=1");
    const std::string text = std::string(12000, 'w') + "tail-of-the-partners-text";
    ASSERT_TRUE(relay.frame(key, "d", 8999, 0, text));
    EXPECT_TRUE(waitFor([&] { return allLogText().find(" len=12025|") != std::string::npos; }));
    const std::string logs = allLogText();
    EXPECT_EQ(logs.find("tail-of-the-partners-text"), std::string::npos);
    EXPECT_NE(logs.find(std::string(256, 'w') + "..."), std::string::npos);
}

// A 7998 that names no pair of ours, or is not understood, changes nothing.
TEST_F(RoutesTest, ARelayTextWithoutAPairJoinsNothing) {
    openSession("rt-bad", "c=1&d=1&g=1");
    const std::string badKey(64, 'q');
    for (const std::string& text : {"identifier=" + badKey + "&my_pairid=7&partner_pairid=1",
                                    "identifier=" + badKey + "&my_pairid=x&partner_pairid=1"}) {
        ASSERT_TRUE(relay.frame(key, "d", UM_NOTICE_DATA_CONN, 0, text));
    }
    // The driver never joins a relay route it did not ask for.
    ASSERT_TRUE(relay.frame(key, "c", UM_NOTICE_DATA_CONN, 0, badKey));
    // Markers answered by each side after it handled the texts above.
    const std::string marker = "dstport=" + std::to_string(world().ftp->m_port) + "&partner_pairid=9";
    ASSERT_TRUE(relay.frame(key, "d", UM_COMMON_PAIR, 0, marker));
    ASSERT_TRUE(relay.frame(key, "c", UM_COMMON_PAIR, 0, marker));
    ASSERT_TRUE(waitFrame("d", UM_COMMON_PAIR_ANSWER) && waitFrame("c", UM_COMMON_PAIR_ANSWER));
    Json::Value req;
    req["op"] = "data_legs";
    req["key"] = badKey;
    EXPECT_EQ(relay.request(req)["legs"].size(), 0u);
    EXPECT_EQ(routeKind(*a), 0);
    EXPECT_EQ(routeKind(*b), 0);
}

// The driver's walk over the route kinds, seen in the messages it sends.
TEST_F(RoutesTest, RouteOrderFollowsCountsForbidsAndThePartnersSupport) {
    struct Case {
        const char* name;
        std::map<int, int> counts;
        int supportDirect, supportUpnp;
        bool forbidDirect, forbidUpnp;
        std::vector<std::pair<int, unsigned>> messages;  // up to a listen or the relay
        std::map<int, int> countsAfter;
    };
    const std::pair<int, unsigned> listenLan{UM_NOTICE_INNER_TCPCONN, 1}, connectLan{UM_NOTICE_INNER_TCPCONN, 0},
        connectPublic{UM_NOTICE_PUBLICIP_TCPCONN, 0}, relayRoute{UM_NOTICE_DATA_CONN, 0};
    const Case cases[] = {
        {"ro-fresh", {}, 0, 0, false, false, {listenLan}, {}},
        {"ro-14", {{1, 14}}, 0, 0, false, false, {listenLan}, {{1, 14}}},
        {"ro-15", {{1, 15}}, 1, 0, false, false, {connectLan, relayRoute}, {{1, 15}, {2, 1000}}},
        {"ro-nodirect", {{1, 15}}, 0, 0, false, false, {relayRoute}, {{2, 0}}},
        {"ro-upnp", {{1, 15}, {2, 15}}, 1, 1, false, false, {connectPublic, relayRoute}, {{8, 1000}}},
        {"ro-8at15", {{1, 15}, {2, 15}, {8, 15}}, 1, 1, false, false, {relayRoute}, {}},
        {"ro-forbidden", {}, 1, 1, true, true, {relayRoute}, {{1, 0}, {2, 0}}},
    };
    const int closedPort = [] {
        TestListener l;
        return l.port();
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        key = c.name;
        // This machine's public address is its own: the LAN may be tried.
        relay.setReply(key, "a=127.0.0.1&b=127.0.0.1");
        a = open(key, true);
        connect(*a);
        ASSERT_TRUE(waitFor([&] { return a->getConnectState() == eConnectConnected; }));
        runOnLoop(*a, [&] {
            a->setWaitingForRemoteForTest();  // the driver asked for readiness
            for (auto& kc : c.counts) a->routeStateForTest().m_connErrorCount[kc.first] = kc.second;
            PartnerPorts& partner = a->partnerPortsForTest();
            partner.partnersupportdirect = c.supportDirect;
            partner.partnersupportupnp = c.supportUpnp;
            a->relaySettingsForTest().forbiddirect = c.forbidDirect;
            a->relaySettingsForTest().forbidupnp = c.forbidUpnp;
            partner.partnerlocalip = "127.0.0.1";
            partner.partnerlocalport = partner.partnerpublicport = closedPort;
        });
        ASSERT_TRUE(relay.frame(key, "c", UM_PARTNER_BOTH_READY, 0, ""));
        const std::initializer_list<int> routes = {UM_NOTICE_INNER_TCPCONN, UM_NOTICE_PUBLICIP_TCPCONN,
                                                   UM_NOTICE_DATA_CONN};
        ASSERT_TRUE(waitFor([&] { return frames("c", routes).size() >= c.messages.size(); }));
        std::this_thread::sleep_for(100ms);  // nothing follows a listen or the relay
        std::vector<std::pair<int, unsigned>> sent;
        for (auto& f : frames("c", routes)) sent.emplace_back(f.cmd, f.lparam);
        EXPECT_EQ(sent, c.messages);
        if (c.messages[0] == listenLan) {
            EXPECT_EQ(frames("c", routes)[0].data,
                      "partnerlocalport=" + std::to_string(local_direct_mgr::getInstance().getLocalPort()) +
                          "&partneridentityid=" + std::to_string(a->getControllerId()) +
                          "&partnerlocalssl=0&my_pairid=1&partner_pairid=1");
        }
        auto counts = onLoop(*a, [&] { return a->routeState().m_connErrorCount; });
        for (auto& kc : c.countsAfter) EXPECT_EQ(counts[kc.first], kc.second) << "kind " << kc.first;
    }
}

// The partner could not reach the driver's listener: the driver forbids its
// listening kind and goes on to the relay.
TEST_F(RoutesTest, APartnerThatCannotConnectMakesTheDriverForbidItsListen) {
    // Different public addresses: neither side offers the LAN on its own.
    openSession("pf", "a=10.9.9.9&b=10.9.9.8");
    const int closedPort = [] {
        TestListener l;
        return l.port();
    }();
    runOnLoop(*b, [&] { b->partnerPortsForTest().partnerlocalip = "127.0.0.1"; });
    runOnLoop(*a, [&] { a->mainPair()->m_nRouteKind = 1; });  // the driver listens on the LAN
    // As the driver's 8039 would ask, but pointing at a port where nothing listens.
    ASSERT_TRUE(relay.frame(key, "d", UM_NOTICE_INNER_TCPCONN, 1,
                            "partnerlocalport=" + std::to_string(closedPort) +
                                "&partneridentityid=" + std::to_string(a->getControllerId()) +
                                "&partnerlocalssl=0&my_pairid=1&partner_pairid=1"));
    ASSERT_TRUE(waitFrame("d", UM_DIRECT_CONN_RESULT));
    EXPECT_EQ(frames("d", {UM_DIRECT_CONN_RESULT})[0].data, "forupnp=0&forconn=0&my_pairid=1&partner_pairid=1");
    ASSERT_TRUE(waitFrame("c", UM_NOTICE_DATA_CONN));
    EXPECT_EQ(onLoop(*a, [&] { return a->routeState().errorCount(1); }), 1000);
    EXPECT_TRUE(waitFor([&] { return routeKind(*a) == 16 && routeKind(*b) == 16; }));
}

// The partner's 8046 makes a common pair only towards our FTP server.
TEST_F(RoutesTest, ACommonPairIsMadeOnlyForTheFtpServersPorts) {
    openSession("cp", "c=1&d=1&g=1");
    const int controlPort = world().ftp->m_port;
    ftptest::FtpClient client(controlPort);
    client.login();
    const int passivePort = client.passive();
    ASSERT_GT(passivePort, 0);
    TestListener unrelated;

    struct Case {
        const char* name;
        int port;
        bool made;
    };
    const Case cases[] = {
        {"unrelated listener", unrelated.port(), false},
        {"control port", controlPort, true},
        {"port 0", 0, false},
        {"open passive port", passivePort, true},
    };
    unsigned partnerPair = 40;
    int expectedId = 2;
    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++partnerPair;
        ASSERT_TRUE(relay.frame(key, "d", UM_COMMON_PAIR, 0,
                                "dstport=" + std::to_string(c.port) + "&partner_pairid=" + std::to_string(partnerPair)));
        // A marker that is always answered: every earlier 8046 has been handled.
        ASSERT_TRUE(relay.frame(key, "d", UM_COMMON_PAIR, 0,
                                "dstport=" + std::to_string(controlPort) + "&partner_pairid=99"));
        answers += c.made ? 2 : 1;
        ASSERT_TRUE(waitFrame("d", UM_COMMON_PAIR_ANSWER, answers));
        auto sent = frames("d", {UM_COMMON_PAIR_ANSWER});
        if (c.made) {
            EXPECT_EQ(sent[answers - 2].data,
                      "my_pairid=" + std::to_string(partnerPair) + "&partner_pairid=" + std::to_string(expectedId));
            LocalRelayPairPtr pair = pairOf(*b, expectedId);
            ASSERT_TRUE(pair);
            char name[32];
            std::snprintf(name, sizeof(name), "1common%03d-%05d", expectedId, b->getControllerId());
            EXPECT_EQ(pair->m_strTag, name);
            EXPECT_TRUE(pair->islocalportexist);
            EXPECT_EQ(pair->m_nLocalPort.load(), c.port);
            EXPECT_EQ(pair->partner_pairid.load(), partnerPair);
            ++expectedId;
        }
        EXPECT_EQ(sent.back().data, "my_pairid=99&partner_pairid=" + std::to_string(expectedId));
        ++expectedId;
    }
    // The passive port is refused again once its session has gone.
    client.command("QUIT");
    EXPECT_TRUE(waitFor([&] { return !world().ftp->servesPort(passivePort); }));
    EXPECT_TRUE(world().ftp->servesPort(controlPort));
}

// A file-transfer channel from the opening side's program reaches the
// partner's FTP server through two common pairs and the relay.
TEST_F(RoutesTest, AFileTransferChannelReachesThePartnersFtpServer) {
    openSession("ft", "c=1&d=1&g=1");
    const int ftpPort = world().ftp->m_port;
    TestSocket program = TestSocket::connectTo(local_relay_mgr::getInstance().port());
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.sendAll(commonCmdText(a->getControllerId(), ftpPort)));

    ASSERT_TRUE(waitFrame("c", UM_COMMON_PAIR));
    EXPECT_EQ(frames("c", {UM_COMMON_PAIR})[0].data, "dstport=" + std::to_string(ftpPort) + "&partner_pairid=2");
    LocalRelayPairPtr opening = pairOf(*a, 2);
    ASSERT_TRUE(opening);
    char name[32];
    std::snprintf(name, sizeof(name), "0common%03d-%05d", 2, a->getControllerId());
    EXPECT_EQ(opening->m_strTag, name);
    EXPECT_TRUE(opening->localfromexternal);

    // The common pair takes the timed relay key.
    ASSERT_TRUE(waitFrame("c", UM_NOTICE_DATA_CONN));
    const std::string text = frames("c", {UM_NOTICE_DATA_CONN})[0].data;
    EXPECT_EQ(text.rfind("identifier=2", 0), 0u) << text;
    EXPECT_NE(text.find("&my_pairid=2&partner_pairid=2"), std::string::npos);

    EXPECT_EQ(program.recvExact(4, 10000), "220 ");
    std::string rest;
    while (rest.find("\r\n") == std::string::npos) {
        std::string more = program.recvExact(1, 5000);
        if (more.empty()) break;
        rest += more;
    }
    ASSERT_TRUE(program.sendAll("USER anonymous\r\n"));
    EXPECT_EQ(program.recvExact(4, 10000), "331 ");
    EXPECT_EQ(routeKind(*a), 0);  // common pairs leave the main pair's route alone

    // The program goes: both sides drop their common pair.
    program.close();
    EXPECT_TRUE(waitFor([&] { return !pairOf(*a, 2) && !pairOf(*b, 2); }));
    EXPECT_TRUE(pairOf(*a, 1) && pairOf(*b, 1));
}

// The main pair's bytes cross from the viewer side's program to the server
// side's program and back, and the end of the channel is counted once.
TEST_F(RoutesTest, MainPairBytesCrossThroughTheRelay) {
    openSession("mp", "c=1&d=1");
    runOnLoop(*a, [&] { a->StartDataConnect(1, 1); });
    ASSERT_TRUE(waitFor([&] { return routeKind(*a) == 16 && routeKind(*b) == 16; }));

    // The sibling programs' ends, as the viewer and server starts make them.
    TestListener screenServer;
    const int viewerPort = onLoop(*a, [&] {
        return a->mainPair()->startLocal("127.0.0.1", 0, true) ? a->mainPair()->m_nLocalPort.load() : 0;
    });
    ASSERT_GT(viewerPort, 0);
    ASSERT_TRUE(onLoop(*b, [&] { return b->mainPair()->startLocal("127.0.0.1", screenServer.port(), false); }));
    TestSocket viewer = TestSocket::connectTo(viewerPort);
    TestSocket server = screenServer.accept();
    ASSERT_TRUE(viewer.valid() && server.valid());
    EXPECT_TRUE(crossesIntactBothWays(viewer, server, 3 * 1024 * 1024 + 17));

    // Only the server side's own connect to its program is a success notice.
    NoticeLog& serverNotices = *logs[b.get()];
    const int success = serverNotices.waitCode(eNoticeRemoteSuccess);
    ASSERT_GE(success, 0);
    EXPECT_EQ(serverNotices.all()[success].second, "remotesuccess| conntype=transfer| secure=origin|");
    EXPECT_EQ(logs[a.get()]->waitCode(eNoticeRemoteSuccess, 0, 200ms), -1);
    EXPECT_TRUE(waitFor([&] { return a->dataConnState().isLocalConnected.load() == 1; }));

    // A channel drop while a role is active counts once against the route,
    // though both legs report their end.
    runOnLoop(*a, [&] { a->SetActive(eRemoteRoleViewer); });
    viewer.reset();
    server.close();
    EXPECT_TRUE(waitFor([&] { return onLoop(*a, [&] { return a->routeState().errorCount(16); }) >= 1; }));
    Json::Value closed;
    closed["op"] = "wait_data_closed";
    closed["key"] = relayKeyOf(frames("c", {UM_NOTICE_DATA_CONN})[0].data);
    closed["count"] = 2;
    EXPECT_TRUE(relay.request(closed)["ok"].asBool());
    EXPECT_TRUE(waitFor([&] { return !a->mainPair()->isLocalConnected(0); }));
    runOnLoop(*a, [] {});  // the legs' last reports
    EXPECT_EQ(onLoop(*a, [&] { return a->routeState().errorCount(16); }), 1);
    runOnLoop(*a, [&] { a->ClearFlag(eRemoteRoleViewer); });
}

// Events of the data legs that only concern the controller.
TEST_F(RoutesTest, DataEventsOfTheLegs) {
    openSession("ev", "c=1&d=1");
    NoticeLog& notices = *logs[b.get()];
    struct Case {
        const char* name;
        bool isFromLocal;
        unsigned long lParam;
        const char* text;
        bool localServerFailed;
    };
    const Case cases[] = {
        {"a common pair's local leg", true, 0, "1", false},
        {"an accepted leg", true, 1, "0", false},
        {"a remote leg", false, 0, "0", false},
        {"the server side's own local leg", true, 0, "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = notices.all().size();
        runOnLoop(*b, [&] { b->OnDataNetEvent(c.isFromLocal, DATA_EVENT_LOCAL_CONNECT_FAILED, c.lParam, c.text); });
        runOnLoop(*b, [] {});
        const auto all = notices.all();
        const bool noticed = all.size() > before && all[before].first == eNoticeConnectLocalServerFailed;
        EXPECT_EQ(noticed, c.localServerFailed);
        if (noticed) {
            EXPECT_EQ(all[before].second, "eConnectLocalServerFailed| connect local serverfailed.");
        }
    }

    // A direct connecting leg got its reply: the partner hears it with the ids swapped.
    runOnLoop(*a, [&] { a->OnDataNetEvent(false, DATA_EVENT_DIRECT_WAIT_LOCAL, 0, "my_pairid=1&partner_pairid=5"); });
    ASSERT_TRUE(waitFrame("c", UM_NOTICE_STARTCORE_FROM_DIRECT));
    EXPECT_EQ(frames("c", {UM_NOTICE_STARTCORE_FROM_DIRECT})[0].data, "my_pairid=5&partner_pairid=1");

    // Ends and establishments naming pairs that do not exist change nothing.
    runOnLoop(*a, [&] {
        a->OnDataNetEvent(false, DATA_EVENT_CONNECT_DISCONNECTED, 0, "my_pairid=9&partner_pairid=1&forcommon=1");
        a->OnDataNetEvent(false, DATA_EVENT_CONNECT_DISCONNECTED, 0, "my_pairid=1&partner_pairid=1&forcommon=1");
        a->OnDataNetEvent(false, DATA_EVENT_WAIT_LOCAL, 0, "my_pairid=9&partner_pairid=1");
    });
    EXPECT_TRUE(pairOf(*a, 1));
    EXPECT_EQ(onLoop(*a, [&] { return a->routeState().m_relayPairs.size(); }), 1u);
    EXPECT_EQ(routeKind(*a), 0);
}

// The main pair end to end: a viewer and a serving side started by their
// pages, their route through the relay, and the two sibling programs (fakes)
// whose bytes cross: the screen server's banner and an echoed stream, checked
// by digest at the viewer.
TEST_F(RoutesTest, ASessionsSiblingProgramsTalkThroughTheRelay) {
    const std::size_t echoBytes = 2 * 1024 * 1024 + 5;
    launcher_test::FakeEnv fakes;
    fakes.set("FAKE_TAMBLOR_ECHO", std::to_string(echoBytes));
    openSession("e2e", "c=1&d=1");
    NoticeLog& viewerNotices = *logs[a.get()];
    NoticeLog& serverNotices = *logs[b.get()];
    runOnLoop(*b, [&] { b->StartRemote(false, false, 1, L"server", L"viewer"); });
    runOnLoop(*a, [&] { a->StartRemote(true, true, 1, L"viewer", L"server"); });

    const int shown = viewerNotices.waitCode(eNoticeRemoteViewerSuccess, 0, 60s);
    ASSERT_GE(shown, 0);
    EXPECT_EQ(viewerNotices.all()[shown].second, "remoteviewersuccess| conntype=transfer| secure=origin");
    const int served = serverNotices.waitCode(eNoticeRemoteSuccess, 0, 20s);
    ASSERT_GE(served, 0);
    EXPECT_EQ(serverNotices.all()[served].second, "remotesuccess| conntype=transfer| secure=origin|");

    StreamDigest expected;
    std::string pattern(echoBytes, '\0');
    for (std::size_t i = 0; i < echoBytes; ++i) pattern[i] = static_cast<char>((i * 131 + 7) % 256);
    expected.update(pattern.data(), pattern.size());
    const std::string line = "echo sha256=" + expected.hex() + " match=1";
    EXPECT_TRUE(waitFor([&] { return fakes.hasLine("tamblor", "recv RFB 003.008"); }, 30s));
    EXPECT_TRUE(waitFor([&] { return fakes.hasLine("tamblor", line); }, 60s)) << line;
    runOnLoop(*a, [&] { a->StopRemote(true); });
    runOnLoop(*b, [&] { b->StopRemote(true); });
}

}  // namespace
