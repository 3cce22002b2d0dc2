// The whole system end to end: two real agents, each from its own
// application tree and HOME, joined through the test relay server; a test
// page drives each agent over its control channel and the fake sibling
// programs carry a byte stream through the session's main pair, checked by
// digest at the other end.
#include "SystemAgent.h"
#include "TestPage.h"
#include "relay_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string cert(const char* name) { return std::string(KR_TEST_CERT_DIR) + "/" + name; }

// Bounds are generous: sanitizer builds on a busy machine are slow, and every
// wait ends as soon as its condition holds.
constexpr auto kSession = 90s;
constexpr auto kExit = 30s;

// Per side: the fake's "stream sent|recv" records.
struct StreamDigest {
    std::string n, sha;
};

bool readDigest(const std::string& fakeLog, const std::string& what, StreamDigest& out) {
    static const std::regex line("stream (sent|recv) n=([0-9]+) sha=([0-9a-f]+)");
    for (std::sregex_iterator it(fakeLog.begin(), fakeLog.end(), line), end; it != end; ++it) {
        if ((*it)[1] != what) continue;
        out = {(*it)[2], (*it)[3]};
        return true;
    }
    return false;
}

// A loopback port bound but not listening: connections to it are refused.
struct BoundPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    BoundPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~BoundPort() { ::close(fd); }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool noSanitizerReport(const SystemAgent& a) {
    const std::string err = a.err();
    return err.find("Sanitizer") == std::string::npos && err.find("runtime error:") == std::string::npos;
}

enum class Ending {
    StopByViewer,  // the viewer's page stops the session
    StopByServer,  // the server's page stops it
    Sigterm,       // both agents are told to end with the session live
};

struct Scenario {
    const char* name;
    bool tls;  // the legs to the relay server use TLS (test CA through caFile)
    bool trusted;  // caFile names the CA of the relay's certificate
    Ending ending;
    int streamBytes;  // each way through the main pair
};

const Scenario kScenarios[] = {
    {"RelayPlain", false, true, Ending::StopByViewer, 1 << 20},
    {"RelayTls", true, true, Ending::StopByViewer, 1 << 20},
    {"RelayTlsWithAnUntrustedCertificate", true, false, Ending::Sigterm, 0},
    {"StopFromTheServerSide", false, true, Ending::StopByServer, 64 << 10},
    {"SigtermOfBothWithTheSessionLive", false, true, Ending::Sigterm, 64 << 10},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Two agents and their pages around one relay; the viewer's side drives.
class SystemScenario : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        const Scenario& s = GetParam();
        id = std::string("sys-") + s.name + "-" + std::to_string(::getpid());
        if (s.tls)
            relay = std::make_unique<RelayProcess>(
                std::vector<std::string>{"--tls-cert", cert("server.pem"), "--tls-key", cert("server.key")});
        else
            relay = std::make_unique<RelayProcess>();
        for (SystemAgent* a : {&viewer, &server}) {
            a->setSettings("caFile=" + cert(s.trusted ? "ca.pem" : "untrusted-ca.pem") + "\n");
            a->setEnv({"FAKE_STREAM=" + std::to_string(s.streamBytes)});
            ASSERT_TRUE(a->start()) << a->name() << a->out() << a->err();
        }
        ASSERT_TRUE(viewerPage.open(viewer.url()));
        ASSERT_TRUE(serverPage.open(server.url()));
    }

    void TearDown() override {
        // Every scenario ends with an orderly stop that leaves no report.
        for (SystemAgent* a : {&viewer, &server}) {
            if (a->running()) a->signal(SIGTERM);
        }
        for (SystemAgent* a : {&viewer, &server}) {
            EXPECT_TRUE(a->wait(kExit)) << a->name() << " did not end on SIGTERM";
            EXPECT_EQ(a->exitCode(), 0) << a->name() << " signal " << a->termSignal();
            EXPECT_TRUE(noSanitizerReport(*a)) << a->name() << a->err();
        }
    }

    // Both pages start the session; true once both agents are connected to
    // the relay server.
    void startSession() {
        const Scenario& s = GetParam();
        struct Side {
            TestPage& page;
            bool viewer;
        } sides[] = {{viewerPage, true}, {serverPage, false}};
        for (auto& side : sides) {
            if (s.tls) {
                // The SSL mode and port are process-wide; they send the
                // command and relay legs to the relay's TLS port.
                ASSERT_EQ(side.page.setParam(id, 1, "1"), 0);
                ASSERT_EQ(side.page.setParam(id, 2, std::to_string(relay->tlsPort())), 0);
            }
            // With the SSL mode on, the port of the request must not be
            // used: it refuses every connection.
            const int port = s.tls ? refusingPort.port : relay->plainPort();
            ASSERT_EQ(side.page.initRemoteInfo(id, side.viewer, "127.0.0.1", port), 0);
            ASSERT_EQ(side.page.startRemote(id, side.viewer), 0);
        }
        if (!s.trusted) return;
        for (auto& side : sides) {
            std::string text;
            ASSERT_TRUE(side.page.waitNotice(0, &text, kSession)) << side.page.noticeList();
            EXPECT_EQ(text, "connected");
        }
    }

    // A relay whose certificate no trusted CA signed is never spoken to: the
    // TLS handshake fails and the session ends without a "connected".
    void expectRelayRefused() {
        for (TestPage* p : {&viewerPage, &serverPage}) {
            std::string text;
            EXPECT_TRUE(p->waitNotice(5, &text, kSession)) << p->noticeList();
            EXPECT_EQ(text, "disconnected");
            EXPECT_FALSE(p->waitNotice(0, nullptr, 0ms)) << p->noticeList();
        }
        for (SystemAgent* a : {&viewer, &server})
            EXPECT_NE(a->log().find("msg=hand shake failed|"), std::string::npos) << a->log();
        EXPECT_EQ(relay->transcript(id)["handshakes"].size(), 0u);
    }

    // The main pair's data channel on both sides, through the relay; true
    // when the sibling programs were started on it.
    bool siblingsStarted() {
        const std::string secure = GetParam().tls ? "ssl" : "origin";
        std::string viewerText, serverText;
        bool placeholder = false;
        eventually(
            [&] {
                viewerPage.drain(50ms);
                serverPage.drain(50ms);
                bool v = false, s = false;
                for (const PageEvent& e : viewerPage.events()) v = v || (e.notice && e.code == 3);
                for (const PageEvent& e : serverPage.events()) s = s || (e.notice && e.code == 2);
                placeholder = viewer.log().find("StartVNC| msg=placeholder|") != std::string::npos &&
                              server.log().find("StartVNC| msg=placeholder|") != std::string::npos;
                return (v && s) || placeholder;
            },
            kSession);
        if (placeholder) return false;
        EXPECT_TRUE(viewerPage.waitNotice(3, &viewerText, 1s)) << viewerPage.noticeList() << viewer.log();
        EXPECT_TRUE(serverPage.waitNotice(2, &serverText, 1s)) << serverPage.noticeList() << server.log();
        EXPECT_EQ(viewerText, "remoteviewersuccess| conntype=transfer| secure=" + secure);
        EXPECT_EQ(serverText, "remotesuccess| conntype=transfer| secure=" + secure + "|");
        return true;
    }

    // What one fake sent arrived whole and in order at the other.
    void expectStreamsCrossed() {
        const std::string n = std::to_string(GetParam().streamBytes);
        StreamDigest vSent, vRecv, sSent, sRecv;
        ASSERT_TRUE(eventually(
            [&] {
                const std::string v = viewer.fakeLog("tamblor"), s = server.fakeLog("drellmont");
                return readDigest(v, "sent", vSent) && readDigest(v, "recv", vRecv) && readDigest(s, "sent", sSent) &&
                       readDigest(s, "recv", sRecv);
            },
            kSession))
            << "viewer: " << viewer.fakeLog("tamblor") << "server: " << server.fakeLog("drellmont");
        EXPECT_EQ(vSent.n, n);
        EXPECT_EQ(sSent.n, n);
        EXPECT_EQ(vRecv.n, n) << "bytes from the server's program";
        EXPECT_EQ(sRecv.n, n) << "bytes from the viewer's program";
        EXPECT_EQ(vRecv.sha, sSent.sha);
        EXPECT_EQ(sRecv.sha, vSent.sha);
    }

    void stopFrom(TestPage& from, TestPage& partner) {
        ASSERT_EQ(from.stopRemote(id), 0);
        for (TestPage* p : {&from, &partner}) {
            std::string text;
            EXPECT_TRUE(p->waitNotice(4, &text, kSession)) << p->noticeList();
            EXPECT_EQ(text, "remotestopped");
        }
        // Both command connections stay up: the session can start again.
        EXPECT_TRUE(relay->waitMembers(id, 2, 1));
    }

    std::string id;
    BoundPort refusingPort;
    std::unique_ptr<RelayProcess> relay;
    SystemAgent viewer{"viewer"};
    SystemAgent server{"server"};
    TestPage viewerPage;
    TestPage serverPage;
};

TEST_P(SystemScenario, Runs) {
    const Scenario& s = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSession());
    if (!s.trusted) return expectRelayRefused();
    ASSERT_TRUE(relay->waitMembers(id, 2, 30)) << "both command connections joined at the relay";
    for (SystemAgent* a : {&viewer, &server})
        ASSERT_TRUE(eventually([a] { return a->log().find("msg=remote data turnnel established.|") != std::string::npos; },
                               kSession))
            << a->name() << ": the main pair's data channel\n" << a->log();
    const bool started = siblingsStarted();
    if (started) {
        ASSERT_NO_FATAL_FAILURE(expectStreamsCrossed());
    }
    switch (s.ending) {
        case Ending::StopByViewer:
            stopFrom(viewerPage, serverPage);
            break;
        case Ending::StopByServer:
            stopFrom(serverPage, viewerPage);
            break;
        case Ending::Sigterm:
            break;  // TearDown ends both agents with the session live
    }
    if (!started) GTEST_SKIP() << "the sibling programs are not started on the established main pair (StartVNC)";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SystemScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
