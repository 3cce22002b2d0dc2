// The partner is outside: a table of partner scripts. Each row sends chosen
// frames as the partner, through the test relay, to one side of an honest
// session of two controllers (or beside it); states what they must not do
// here, and checks that the honest session still carries bytes afterwards.
#include "relay_session.h"

#include "FtpTestSupport.h"
#include "LauncherTestSupport.h"
#include "partner_text.h"
#include "relay_process.h"
#include "test_socket.h"

#include "local_relay_mgr.h"
#include "util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using testkit::waitFor;

namespace {

using namespace std::chrono_literals;

const std::string kCerts = KR_TEST_CERT_DIR;

// One registry, relay, FTP server and log for the whole program, made before
// the process-wide direct manager, file-transfer listener and FTP server, so
// that those go first at exit, as they do in the agent.
struct World {
    struct Home {
        explicit Home(const std::string& dir) { useTestHome(dir, dir + "/log", L"partner"); }
    };
    static CRemoteContainer::Options options(FakeClock& clock) {
        CRemoteContainer::Options o = testOptions(clock);
        o.caFile = kCerts + "/ca.pem";  // the relay's TLS data legs
        return o;
    }

    World() : registry(options(clock)) { registry.setSslPort(relay.tlsPort()); }

    testkit::TempDir home;
    std::string logDir = home.path() + "/log";
    Home log{home.path()};
    FakeClock clock;
    RelayProcess relay{{"--tls-cert", kCerts + "/server.pem", "--tls-key", kCerts + "/server.key"}};
    ProcessRegistry registry;
    std::deque<NoticeLog> notices;  // controllers outlive their test
    std::shared_ptr<ftp_server> ftp;
};

World& world() {
    static World w;
    static bool ready = (w.ftp = startRouteServices(w.registry), true);
    (void)ready;
    return w;
}

using Frame = RelaySession::Frame;

// The descriptors open in this process; the most there can be when even
// the count cannot open one.
std::size_t openDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return SIZE_MAX;
    std::size_t n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n - 1;  // the count's own
}

uint64_t logBytes() {
    uint64_t total = 0;
    if (DIR* d = ::opendir(world().logDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            struct stat st {};
            if (::stat((world().logDir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                total += static_cast<uint64_t>(st.st_size);
            }
        }
        ::closedir(d);
    }
    return total;
}

bool logHas(const std::string& text) {
    bool found = false;
    if (DIR* d = ::opendir(world().logDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::ifstream in(world().logDir + "/" + e->d_name);
            std::ostringstream ss;
            ss << in.rdbuf();
            if (ss.str().find(text) != std::string::npos) found = true;
        }
        ::closedir(d);
    }
    return found;
}

// How many times text stands in the log.
int logCount(const std::string& text) {
    int n = 0;
    if (DIR* d = ::opendir(world().logDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::ifstream in(world().logDir + "/" + e->d_name);
            std::ostringstream ss;
            ss << in.rdbuf();
            const std::string all = ss.str();
            for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// A loopback listener that stands for a service of this machine: it counts
// the connections it gets and closes each at once.
class ServiceStandIn {
public:
    ServiceStandIn() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                ++m_accepted;
                ::close(c);
            }
        });
    }
    ~ServiceStandIn() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// A lowered descriptor limit for the process while it lives: room for
// `spare` more descriptors than are open now.
class DescriptorLimit {
public:
    explicit DescriptorLimit(std::size_t spare) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = highestDescriptor() + 1 + spare;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    static rlim_t highestDescriptor() {
        rlim_t highest = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.') highest = std::max<rlim_t>(highest, std::strtoul(e->d_name, nullptr, 10));
            }
            ::closedir(d);
        }
        return highest;
    }
    rlimit m_saved{};
};

class PartnerTest;

// How the honest session is made: its main pair carries test sockets (the
// sibling programs' ends), or the two sides start their roles and the fake
// programs talk.
enum class Honest { Pair, Programs };
// Whether the row's frames come before the honest session routes its main
// pair, or while its channel is live.
enum class When { BeforeRoute, Live };

struct Row {
    const char* name;
    const char* settings;  // the relay's settings for both sides
    Honest honest;
    When when;
    const char* to;  // "c": to the driver, "d": to the follower
    int count;       // frames sent in all, the row's frames in turn; 0: each once
    int rate;        // frames a second, 0 at once
    bool fewDescriptors;
    std::function<std::vector<Frame>(PartnerTest&)> frames;
    std::function<void(PartnerTest&)> mustNot;
    // Before the honest session starts, and before and after the frames.
    std::function<void(PartnerTest&)> prepare = {};
    std::function<void(PartnerTest&)> beforeFrames = {};
    std::function<void(PartnerTest&)> afterFrames = {};
    // A partner probing step by step: after each frame of the first command
    // it waits for one more answer of the second from this side.
    std::pair<int, int> step = {0, 0};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PartnerTest : public ::testing::TestWithParam<Row>, public RelaySession {
public:
    PartnerTest() : RelaySession(world().relay, world().registry, world().notices) {}

    void openRowSession() {
        const Row& row = GetParam();
        openSession(row.name, row.settings, [&] {
            if (row.prepare) row.prepare(*this);
        });
    }
    CRemoteController& target() { return std::string(GetParam().to) == "c" ? *a : *b; }
    std::size_t countFrom(const std::string& from, int cmd) { return frames(from, {cmd}).size(); }
    // Everything sent to the controller so far has been handled: a version
    // date sent behind it has arrived.
    void sync(CRemoteController& c, const std::string& to) {
        static unsigned sentinels = 0;
        const unsigned sentinel = 30000000 + (++sentinels);
        ASSERT_TRUE(relay.frame(key, to, UM_VERSION_DATE, sentinel, ""));
        ASSERT_TRUE(waitFor([&] { return onLoop(c, [&c] { return c.partnerPorts().partnerVersionDate; }) ==
                                           static_cast<int>(sentinel); }, 60s));
    }
    void send(const Row& row) {
        const std::vector<Frame> script = row.frames(*this);
        if (row.step.first != 0) {
            const std::string from = row.to;
            for (const Frame& f : script) {
                const std::size_t answers = countFrom(from, row.step.second);
                ASSERT_TRUE(relay.frame(key, row.to, f.cmd, f.lparam, f.data));
                if (f.cmd == row.step.first) {
                    ASSERT_TRUE(waitFrame(from, row.step.second, answers + 1, 20s));
                }
            }
            sync(target(), row.to);
            return;
        }
        Json::Value req;
        req["op"] = "flood";
        req["key"] = key;
        req["to"] = row.to;
        req["count"] = row.count > 0 ? row.count : static_cast<int>(script.size());
        req["rate"] = row.rate;
        for (const Frame& f : script) {
            Json::Value frame;
            frame["cmd"] = f.cmd;
            frame["lparam"] = f.lparam;
            frame["data_hex"] = RelayProcess::toHex(f.data);
            req["frames"].append(frame);
        }
        ASSERT_TRUE(relay.request(req)["ok"].asBool());
        sync(target(), row.to);
    }
    // The relay key of the driver's last 7998.
    std::string relayKey() {
        auto sent = frames("c", {UM_NOTICE_DATA_CONN});
        return sent.empty() ? std::string() : relayKeyOf(sent.back().data);
    }
    void dataReply(const std::string& mode) {
        Json::Value req;
        req["op"] = "data_reply";
        req["key"] = "*";
        req["mode"] = mode;
        relay.request(req);
    }

    // The honest session: its main pair routed through the relay and
    // carrying the programs' ends.
    void startHonest() {
        if (GetParam().honest == Honest::Programs) {
            runOnLoop(*b, [&] { b->StartRemote(false, false, 1, L"server", L"viewer"); });
            runOnLoop(*a, [&] { a->StartRemote(true, true, 1, L"viewer", L"server"); });
            return;
        }
        runOnLoop(*a, [&] { a->StartDataConnect(1, 1); });
        ASSERT_TRUE(waitFor([&] { return routeKind(*a) == 16 && routeKind(*b) == 16; }, 20s));
        const int viewerPort = onLoop(*a, [&] {
            return a->mainPair()->startLocal("127.0.0.1", 0, true) ? a->mainPair()->m_nLocalPort.load() : 0;
        });
        ASSERT_GT(viewerPort, 0);
        ASSERT_TRUE(onLoop(*b, [&] { return b->mainPair()->startLocal("127.0.0.1", screenServer.port(), false); }));
        viewer = TestSocket::connectTo(viewerPort);
        server = screenServer.accept(10000);
        ASSERT_TRUE(viewer.valid() && server.valid());
        ASSERT_TRUE(crossesIntactBothWays(viewer, server, 4096));
    }
    void checkHonestStillWorks() {
        if (GetParam().honest == Honest::Pair) {
            EXPECT_TRUE(crossesIntactBothWays(viewer, server, 256 * 1024 + 3)) << "the honest session's bytes";
            return;
        }
        NoticeLog& viewerNotices = *logs[a.get()];
        EXPECT_GE(viewerNotices.waitCode(eNoticeRemoteViewerSuccess, 0, 60s), 0);
        EXPECT_GE(logs[b.get()]->waitCode(eNoticeRemoteSuccess, 0, 30s), 0);
        EXPECT_TRUE(waitFor([&] { return fakes.hasLine("tamblor", "recv RFB 003.008"); }, 30s))
            << "the screen server's banner did not reach the viewer";
    }
    // A new session of this process can still connect to its relay server.
    bool newSessionConnects() {
        auto c = open("newpage-" + std::string(GetParam().name), false);
        runOnLoop(*c, [&] { c->StartRemoteRequest(); });
        return waitFor([&] { return c->getConnectState() == eConnectConnected; }, 15s);
    }
    void TearDown() override {
        for (auto* c : {a.get(), b.get()}) {
            if (c) runOnLoop(*c, [c] { c->StopRemote(true); });
        }
        dataReply("full");
    }

    TestListener screenServer;
    TestSocket viewer, server;
    launcher_test::FakeEnv fakes;
    // What a row keeps between its steps.
    std::vector<std::unique_ptr<ServiceStandIn>> services;
    std::vector<TestSocket> programs;
    std::size_t mark = 0;
    std::string kept;
};

TEST_P(PartnerTest, TheRowsFramesActOnlyWhereExpected) {
    const Row& row = GetParam();
    openRowSession();
    if (row.when == When::Live) startHonest();
    if (row.beforeFrames) row.beforeFrames(*this);
    {
        std::unique_ptr<DescriptorLimit> limit;
        if (row.fewDescriptors) limit = std::make_unique<DescriptorLimit>(96);
        send(row);
        row.mustNot(*this);
        if (row.fewDescriptors) {
            EXPECT_TRUE(newSessionConnects()) << "a new session could not connect";
        }
    }
    if (row.afterFrames) row.afterFrames(*this);
    if (row.when == When::BeforeRoute) startHonest();
    checkHonestStillWorks();
}

// 8046 from a partner of a session whose file transfer is not allowed here.
std::vector<Frame> commonPairRequest(PartnerTest&) {
    return {{UM_COMMON_PAIR, 0, "dstport=" + std::to_string(world().ftp->m_port) + "&partner_pairid=7"}};
}

// The driver's own 7998 once more.
std::vector<Frame> driversRelayText(PartnerTest& t) {
    return {{UM_NOTICE_DATA_CONN, 0, t.frames("c", {UM_NOTICE_DATA_CONN})[0].data}};
}

std::vector<Frame> channelReady(PartnerTest&) {
    return {{UM_NOTICE_STARTCORE_FROM_DIRECT, 0, "my_pairid=1&partner_pairid=1"}};
}

void noCommonPairMade(PartnerTest& t) {
    EXPECT_EQ(t.countFrom("d", UM_COMMON_PAIR_ANSWER), 0u);
    EXPECT_EQ(onLoop(*t.b, [&] { return t.b->routeState().m_relayPairs.size(); }), 1u);
}

// Frames that must leave the descriptors of this process alone.
void descriptorsStayBounded(PartnerTest& t) {
    testkit::quietPeriod(200ms, "legs a frame started would be connecting now");
    EXPECT_LT(openDescriptors(), t.mark + 24) << "descriptors before the frames: " << t.mark;
}
void markDescriptors(PartnerTest& t) { t.mark = openDescriptors(); }

std::vector<Frame> localPortsScript(PartnerTest& t, const std::string& address, int ports) {
    std::vector<Frame> out = {{UM_NOTICE_REMTOTE_CORE, 3, address}};
    for (int i = 0; i < ports; ++i) {
        t.services.push_back(std::make_unique<ServiceStandIn>());
        // Each request opens a round of the driver's readiness first, as an
        // honest driver's next round would.
        out.push_back({UM_DRIVER_READY, 0, ""});
        out.push_back({UM_NOTICE_INNER_TCPCONN, 1,
                       "partnerlocalport=" + std::to_string(t.services.back()->port()) +
                           "&partneridentityid=" + std::to_string(t.a->getControllerId()) +
                           "&partnerlocalssl=0&my_pairid=1&partner_pairid=1"});
    }
    return out;
}
int servicesReached(PartnerTest& t) {
    int n = 0;
    for (auto& s : t.services) n += s->accepted();
    return n;
}

// The follower's relay leg of the main pair is waiting for the relay's
// answer; a partner's 8042 then must not start the screen server.
void withholdAnswers(PartnerTest& t) { t.dataReply("withhold"); }
void waitForWithheldLegs(PartnerTest& t) {
    ASSERT_TRUE(t.waitFrame("c", UM_NOTICE_DATA_CONN));
    t.kept = t.relayKey();
    ASSERT_TRUE(t.waitDataLegs(t.kept, 2, false));
}
void noScreenServerYet(PartnerTest& t) {
    EXPECT_TRUE(t.fakes.launches("drellmont").empty()) << "the screen server started on an unfinished leg";
    EXPECT_FALSE(waitFor(
        [&] {
            for (const auto& leg : t.dataLegs(t.kept))
                if (leg["waiting"].asInt() > 0) return true;
            return false;
        },
        1500ms))
        << "bytes went out before the relay's answer";
}
void releaseAnswers(PartnerTest& t) {
    t.dataReply("full");
    Json::Value req;
    req["op"] = "data_release";
    req["key"] = t.kept;
    ASSERT_TRUE(t.relay.request(req)["ok"].asBool());
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // 1. File transfer the page or the relay server forbade.
        {"ft-relay-off", "c=1&d=1&g=0", Honest::Pair, When::Live, "d", 1, 0, false, commonPairRequest,
         noCommonPairMade},
        {"ft-page-before", "c=1&d=1&g=1", Honest::Pair, When::Live, "d", 1, 0, false, commonPairRequest,
         noCommonPairMade,
         [](PartnerTest& t) { runOnLoop(*t.b, [&] { t.b->SetParam(eParamForbidFileTransfer, L"1"); }); }},
        {"ft-page-after", "c=1&d=1&g=1", Honest::Pair, When::Live, "d", 1, 0, false, commonPairRequest,
         noCommonPairMade, {},
         [](PartnerTest& t) { runOnLoop(*t.b, [&] { t.b->SetParam(eParamForbidFileTransfer, L"1"); }); }},
        // 2. Repeated route messages while the main pair is live.
        {"repeat-7998", "c=1&d=1", Honest::Pair, When::Live, "d", 300, 0, true,
         driversRelayText,
         descriptorsStayBounded, {}, markDescriptors},
        {"repeat-7996", "c=1&d=1", Honest::Pair, When::Live, "c", 300, 0, true,
         [](PartnerTest&) { return std::vector<Frame>{{UM_PARTNER_BOTH_READY, 0, ""}}; },
         [](PartnerTest& t) {
             descriptorsStayBounded(t);
             EXPECT_EQ(t.countFrom("c", UM_NOTICE_DATA_CONN), 1u);
         },
         {},
         [](PartnerTest& t) {
             markDescriptors(t);
             runOnLoop(*t.a, [&] { t.a->setWaitingForRemoteForTest(); });  // the driver asked for readiness
         }},
        {"repeat-8041", "c=1&d=1", Honest::Pair, When::Live, "c", 300, 0, true,
         [](PartnerTest&) {
             return std::vector<Frame>{{UM_DIRECT_CONN_RESULT, 0, "forupnp=0&forconn=0&my_pairid=1&partner_pairid=1"}};
         },
         [](PartnerTest& t) {
             descriptorsStayBounded(t);
             EXPECT_EQ(t.countFrom("c", UM_NOTICE_DATA_CONN), 1u);
             EXPECT_EQ(onLoop(*t.a, [&] { return t.a->routeState().errorCount(1); }), 0);
         },
         {}, markDescriptors},
        {"repeat-8047", "c=1&d=1&g=1", Honest::Pair, When::Live, "c", 300, 0, true,
         [](PartnerTest& t) {
             return std::vector<Frame>{{UM_COMMON_PAIR_ANSWER, 0, "my_pairid=2&partner_pairid=" + t.kept}};
         },
         [](PartnerTest& t) {
             descriptorsStayBounded(t);
             EXPECT_EQ(t.countFrom("c", UM_NOTICE_DATA_CONN), 2u);  // the main pair's and the common pair's
         },
         {},
         [](PartnerTest& t) {
             // A file-transfer channel of the driver's program, joined to the follower's FTP server.
             TestSocket program = TestSocket::connectTo(local_relay_mgr::getInstance().port());
             ASSERT_TRUE(program.sendAll(commonCmdText(t.a->getControllerId(), world().ftp->m_port)));
             EXPECT_EQ(program.recvExact(4, 20000), "220 ");
             t.programs.push_back(std::move(program));  // the channel stays open for the row
             t.kept = t.frames("d", {UM_COMMON_PAIR_ANSWER})[0].data;
             t.kept = t.kept.substr(t.kept.rfind('=') + 1);
             markDescriptors(t);
         }},
        // The serving side hears the driver's 7998 three times: one leg, one screen-server start.
        {"thrice-7998", "c=1&d=1", Honest::Programs, When::Live, "d", 2, 0, false,
         driversRelayText,
         [](PartnerTest& t) {
             ASSERT_GE(t.logs[t.b.get()]->waitCode(eNoticeRemoteSuccess, 0, 30s), 0);
             testkit::quietPeriod(300ms, "legs of the repeats would be answered by now");
             EXPECT_EQ(t.dataLegs(t.relayKey()).size(), 2u) << "legs at the relay for the session's key";
             // A server not yet seen running when the launcher looks is started once more.
             // One start of the screen server; the launcher itself may start it
             // again on a new port when another program took the one it drew
             // (three starts in all), which test processes that drew in the
             // same millisecond do to each other.
             EXPECT_EQ(logCount("[" + t.b->getTag() + "]:StartRemoteServer| filetrasfer_speed_limit="), 1);
             EXPECT_LE(t.fakes.launches("drellmont").size(), 3u);
         },
         {}, [](PartnerTest& t) { ASSERT_TRUE(t.waitFrame("c", UM_NOTICE_DATA_CONN)); }},
        // 3. An 8042 before this side's relay leg has its answer, plain and TLS.
        {"early-8042", "c=1&d=1", Honest::Programs, When::Live, "d", 1, 0, false,
         channelReady,
         noScreenServerYet, withholdAnswers, waitForWithheldLegs, releaseAnswers},
        {"early-8042-tls", "c=1&d=1&e=1", Honest::Programs, When::Live, "d", 1, 0, false,
         channelReady,
         noScreenServerYet, withholdAnswers, waitForWithheldLegs, releaseAnswers},
        // 4. The partner names this machine's own address and ports.
        {"local-ports-not-loopback", "a=10.9.9.9&b=10.9.9.8", Honest::Pair, When::BeforeRoute, "d", 0, 0, false,
         [](PartnerTest& t) {
             auto out = localPortsScript(t, "127.0.0.1", 4);
             auto more = localPortsScript(t, "0.0.0.0", 2);
             out.insert(out.end(), more.begin(), more.end());
             return out;
         },
         [](PartnerTest& t) { EXPECT_EQ(servicesReached(t), 0); }, {},
         // This side's own address is on a LAN.
         [](PartnerTest& t) { runOnLoop(*t.b, [&] { t.b->relaySettingsForTest().mylocalip = "192.0.2.10"; }); }, {},
         {UM_NOTICE_INNER_TCPCONN, UM_DIRECT_CONN_RESULT}},
        {"local-ports-loopback", "a=10.9.9.9&b=10.9.9.8", Honest::Pair, When::BeforeRoute, "d", 0, 0, false,
         [](PartnerTest& t) { return localPortsScript(t, "127.0.0.1", CRemoteController::kMaxDirectAttempts + 4); },
         [](PartnerTest& t) { EXPECT_EQ(servicesReached(t), CRemoteController::kMaxDirectAttempts); }, {}, {}, {},
         {UM_NOTICE_INNER_TCPCONN, UM_DIRECT_CONN_RESULT}},
        // 7. The partner's text in the records of 8041.
        {"text-8041", "c=1&d=1", Honest::Pair, When::Live, "c", 1, 0, false,
         [](PartnerTest&) {
             return std::vector<Frame>{{UM_DIRECT_CONN_RESULT, 0,
                                        "forupnp=0&forconn=0&my_pairid=1&partner_pairid=1&x=" + std::string(400, 'y') +
                                            "8041-TAIL\r\n[forged]"}};
         },
         [](PartnerTest&) { EXPECT_FALSE(logHas("8041-TAIL")); }},
        // 5. A flood of the partner's messages, 4,000 a second: the log grows with this side's events.
        {"flood", "c=1&d=1", Honest::Pair, When::Live, "d", 12000, 4000, false,
         [](PartnerTest& t) {
             return std::vector<Frame>{{8999, 0, std::string(24, 'f')},
                                       {UM_NOTICE_PARTNERPORT, 0, "partnerlocalport=0&partnerfileport=0"},
                                       {UM_PARTNER_BOTH_READY, 0, ""},
                                       channelReady(t)[0]};
         },
         [](PartnerTest& t) {
             const uint64_t grown = logBytes() - t.mark;
             EXPECT_LT(grown, 1000u * 1000u) << "log bytes written during the flood";
         },
         {}, [](PartnerTest& t) { t.mark = logBytes(); }},
    };
    return table;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scripts, PartnerTest, ::testing::ValuesIn(rows()), rowName);

}  // namespace
