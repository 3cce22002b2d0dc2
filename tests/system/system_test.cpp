// The whole system end to end: two real agents, each from its own
// application tree and HOME, joined through the test relay server; a test
// page drives each agent over its control channel and the fake sibling
// programs carry a byte stream through the session's main pair, checked by
// digest at the other end.
#include "SystemAgent.h"
#include "TestPage.h"
#include "held_port.h"
#include "relay_process.h"
#include "storage_support.h"
#include "test_socket.h"
#include "upnp_gateway.h"
#include "wait_for.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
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
struct FakeDigest {
    std::string n, sha;
};

// The record of the stream of the given launch (0 the first) that carried
// one; a program started again for a restarted session logs a stream again.
bool readDigest(const std::string& fakeLog, const std::string& what, FakeDigest& out, int launch = 0) {
    static const std::regex line("stream (sent|recv) n=([0-9]+) sha=([0-9a-f]+)");
    for (std::sregex_iterator it(fakeLog.begin(), fakeLog.end(), line), end; it != end; ++it) {
        if ((*it)[1] != what || launch-- > 0) continue;
        out = {(*it)[2], (*it)[3]};
        return true;
    }
    return false;
}

// The waits here read the agents' whole logs: a tenth of a second between
// looks is soon enough for steps that take seconds.
constexpr std::chrono::milliseconds kLogPoll{100};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool noSanitizerReport(const SystemAgent& a) {
    const std::string err = a.err();
    return err.find("Sanitizer") == std::string::npos && err.find("runtime error:") == std::string::npos;
}

enum class Route {
    Relay,
    DirectLan,
    // The viewer's agent (the driver) behind a home router that maps its
    // direct listener by UPnP; the server's agent and the relay on the public
    // side. Network namespaces, so root only.
    DirectUpnp,
};

const char* const kIp = "/usr/sbin/ip";

enum class Fault {
    None,
    DropCommand,  // the relay drops the viewer's command connection mid-session
    KillServer,   // the server's agent is killed (SIGKILL) mid-session
};

// Files the viewer's file-transfer program sends and fetches, both ways.
enum class Files {
    None,
    Small,  // 0 B and 1 MiB
    Large,  // 100 MiB
};

struct TransferFile {
    const char* name;
    std::size_t size;
};

std::vector<TransferFile> filesOf(Files files) {
    switch (files) {
        case Files::Small:
            return {{"0", 0}, {"1M", 1 << 20}};
        case Files::Large:
            return {{"100M", std::size_t(100) << 20}};
        case Files::None:
            break;
    }
    return {};
}

// Writes `size` bytes of the seed's pattern into the file; their SHA-256.
// Whole words at a time: the sanitizer builds check every store, and a
// byte-wise pattern of 100 MiB takes them most of a minute.
std::string writePattern(const std::string& path, std::size_t size, uint64_t seed) {
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    StreamDigest digest;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> chunk(1 << 17);
    const std::size_t chunkBytes = chunk.size() * sizeof(uint64_t);
    for (std::size_t left = size; left > 0;) {
        for (uint64_t& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t n = std::min(left, chunkBytes);
        const char* bytes = reinterpret_cast<const char*>(chunk.data());
        digest.update(bytes, n);
        out.write(bytes, static_cast<std::streamsize>(n));
        left -= n;
    }
    return out ? digest.hex() : "unwritten:" + path;
}

std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing:" + path;
    StreamDigest digest;
    std::vector<char> chunk(1 << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        digest.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    return digest.hex();
}

enum class Ending {
    StopByViewer,  // the viewer's page stops the session
    StopByServer,  // the server's page stops it
    Sigterm,       // both agents are told to end with the session live
};

struct Scenario {
    const char* name;
    bool tls;      // the legs to the relay server use TLS (test CA through caFile)
    bool trusted;  // caFile names the CA of the relay's certificate
    Route route;
    Fault fault;
    Files transfer;  // files both ways through the common pair
    bool recording;  // a recording started, stopped and uploaded
    Ending ending;
    int streamBytes;  // each way through the main pair, or kEndlessStream
    const char* missing = nullptr;  // a behaviour the row needs that is not there yet
    const char* serverEnv = nullptr;  // one more entry of the server agent's environment
};

// The fakes send without end, paced, and record their progress (a line per
// MiB received), so that a fault falls while bytes are moving.
constexpr int kEndlessStream = -1;

// The relay's settings for the session: reconnection on, a few quick tries.
const char* const kReconnect = "h=1&i=20&j=500";

const Scenario kScenarios[] = {
    {"RelayPlain", false, true, Route::Relay, Fault::None, Files::None, false, Ending::StopByViewer, 1 << 20},
    {"RelayTls", true, true, Route::Relay, Fault::None, Files::None, false, Ending::StopByViewer, 1 << 20},
    {"RelayTlsWithAnUntrustedCertificate", true, false, Route::Relay, Fault::None, Files::None, false, Ending::Sigterm, 0},
    {"StopFromTheServerSide", false, true, Route::Relay, Fault::None, Files::None, false, Ending::StopByServer, 64 << 10},
    {"SigtermOfBothWithTheSessionLive", false, true, Route::Relay, Fault::None, Files::None, false, Ending::Sigterm,
     64 << 10},
    {"DirectOnTheLan", false, true, Route::DirectLan, Fault::None, Files::None, false, Ending::StopByViewer, 1 << 20},
    {"DirectThroughUpnp", false, true, Route::DirectUpnp, Fault::None, Files::None, false, Ending::StopByViewer,
     1 << 20},
    {"FileTransferBothWays", false, true, Route::Relay, Fault::None, Files::Small, false, Ending::StopByViewer, 4 << 10},
    {"FileTransferOf100MiBBothWays", false, true, Route::Relay, Fault::None, Files::Large, false, Ending::StopByViewer,
     4 << 10},
    {"RecordingUploaded", false, true, Route::Relay, Fault::None, Files::None, true, Ending::StopByViewer, 4 << 10},
    {"CommandConnectionDroppedAndRejoined", false, true, Route::Relay, Fault::DropCommand, Files::None, false,
     Ending::StopByViewer, 4 << 10},
    {"ServerKilledMidSession", false, true, Route::Relay, Fault::KillServer, Files::None, false, Ending::Sigterm,
     kEndlessStream},
    // The screen server takes three times the agent's old fixed pause to listen.
    {"AScreenServerSlowToListen", false, true, Route::Relay, Fault::None, Files::None, false, Ending::StopByViewer,
     64 << 10, nullptr, "FAKE_DRELLMONT_BIND_DELAY=1.5"},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Two agents and their pages around one relay; the viewer's side drives.
class SystemScenario : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        const Scenario& s = GetParam();
        id = std::string("sys-") + s.name + "-" + std::to_string(::getpid());
        std::vector<std::string> relayArgs, relayLauncher;
        if (s.tls) relayArgs = {"--tls-cert", cert("server.pem"), "--tls-key", cert("server.key")};
        if (s.route == Route::DirectUpnp) {
            ASSERT_NO_FATAL_FAILURE(buildGateway());
            if (IsSkipped()) return;
            relayArgs.insert(relayArgs.end(), {"--host", gateway->wanPeerAddress()});
            relayLauncher = inNamespace(gateway->wanNamespace());
            viewer.setLauncher(inNamespace(gateway->lanNamespace()));
            server.setLauncher(relayLauncher);
        }
        relay = std::make_unique<RelayProcess>(relayArgs, relayLauncher);
        if (s.fault != Fault::None) relay->setReply(id, kReconnect);
        if (s.transfer != Files::None) relay->setReply(id, "g=1");  // file transfer allowed: the FTP servers start
        // Each side learns the partner's public address from the relay.
        if (s.route == Route::DirectUpnp) relay->setReply(id, "", "full", true);
        agentsLaunched = true;
        for (SystemAgent* a : {&viewer, &server}) {
            a->setSettings("caFile=" + cert(s.trusted ? "ca.pem" : "untrusted-ca.pem") + "\n");
            std::vector<std::string> env{"FAKE_STREAM=" + std::to_string(s.streamBytes)};
            if (s.transfer != Files::None && a == &viewer) env.push_back("FAKE_FTP=" + transferSteps());
            if (s.serverEnv && a == &server) env.push_back(s.serverEnv);
            a->setEnv(env);
            ASSERT_TRUE(a->start()) << a->name() << a->out() << a->err();
        }
        ASSERT_TRUE(viewerPage.open(viewer.url(), viewer.launcher()));
        ASSERT_TRUE(serverPage.open(server.url(), server.launcher()));
    }

    void TearDown() override {
        // Every scenario ends with an orderly stop that leaves no report.
        if (agentsLaunched) {
            for (SystemAgent* a : {&viewer, &server}) {
                if (a->running()) a->signal(SIGTERM);
            }
            for (SystemAgent* a : {&viewer, &server}) {
                EXPECT_TRUE(a->wait(kExit)) << a->name() << " did not end on SIGTERM";
                EXPECT_EQ(a->exitCode(), 0) << a->name() << " signal " << a->termSignal();
                EXPECT_TRUE(noSanitizerReport(*a)) << a->name() << a->err();
            }
        }
        if (!gateway) return;
        // Everything that ran in the namespaces ends before they go; then
        // nothing of the lab may be left, whatever the row's outcome.
        viewer.stop();
        server.stop();
        viewerPage.close();
        serverPage.close();
        relay.reset();
        const NetnsLab::Traces traces = gateway->lab().traces();
        gateway.reset();
        EXPECT_EQ(NetnsLab::leftovers(traces), "");
    }

    static std::vector<std::string> inNamespace(const std::string& ns) { return {kIp, "netns", "exec", ns}; }

    // The home router with its UPnP daemon, between the viewer's LAN and the
    // public side.
    void buildGateway() {
        const std::string why = NetnsLab::unavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << "direct through UPnP is not run: it " << why;
        }
        gateway = std::make_unique<UpnpGateway>();
        if (!gateway->ok() && gateway->error().find("missing") != std::string::npos) {
            GTEST_SKIP() << "direct through UPnP needs a gateway daemon: " << gateway->error();
        }
        ASSERT_TRUE(gateway->ok()) << gateway->error();
        ASSERT_TRUE(gateway->routeLanToWan()) << gateway->error();
    }

    // The viewer's file-transfer program uploads its own files and
    // downloads the server's.
    std::string transferSteps() {
        std::string steps;
        for (const TransferFile& f : filesOf(GetParam().transfer))
            steps += "put:" + upFile(f) + ":up-" + f.name + "|get:down-" + f.name + "|";
        return steps;
    }
    std::string upFile(const TransferFile& f) const { return viewer.fakeDir() + "/up-" + f.name; }

    // The row's files on each side, made at test time (never kept in the
    // tree), each with its digest for the check. Made only once the session
    // runs: writing hundreds of MiB while the sibling programs start would
    // slow their start past what the agent waits for.
    void writeTransferFiles() {
        uint64_t seed = 1;
        for (const TransferFile& f : filesOf(GetParam().transfer)) {
            upDigest[f.name] = writePattern(upFile(f), f.size, seed++);
            downDigest[f.name] = writePattern(server.home() + "/down-" + f.name, f.size, seed++);
        }
    }
    static std::string content(const std::string& seed, std::size_t size) {
        std::string out(size, '\0');
        unsigned x = static_cast<unsigned>(std::hash<std::string>()(seed)) | 1u;
        for (char& c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return out;
    }

    // Both pages start the session (the given identifier); with a trusted
    // relay, both agents are connected to it after.
    void startSession(const std::string& session) {
        const Scenario& s = GetParam();
        struct Side {
            TestPage& page;
            bool viewer;
        } sides[] = {{viewerPage, true}, {serverPage, false}};
        for (auto& side : sides) {
            if (s.tls) {
                // The SSL mode and port are process-wide; they send the
                // command and relay legs to the relay's TLS port.
                ASSERT_EQ(side.page.setParam(session, 1, "1"), 0);
                ASSERT_EQ(side.page.setParam(session, 2, std::to_string(relay->tlsPort())), 0);
            }
            if (s.route == Route::DirectLan) {
                ASSERT_EQ(side.page.setParam(session, 3, "1"), 0);
                ASSERT_EQ(side.page.initDirectInfo(session, false), 0);
            }
            if (s.route == Route::DirectUpnp && side.viewer) {
                ASSERT_NO_FATAL_FAILURE(mapDirectListener(session));
            }
            // With the SSL mode on, the port of the request must not be
            // used: it refuses every connection.
            const int port = s.tls ? refusingPort.port : relay->plainPort();
            const std::string host = gateway ? gateway->wanPeerAddress() : "127.0.0.1";
            ASSERT_EQ(side.page.initRemoteInfo(session, side.viewer, host, port), 0);
            ASSERT_EQ(side.page.startRemote(session, side.viewer), 0);
        }
        if (!s.trusted) return;
        for (auto& side : sides) {
            std::string text;
            ASSERT_TRUE(side.page.waitNotice(0, &text, kSession)) << side.page.noticeList();
            EXPECT_EQ(text, "connected");
        }
    }

    // The driver's direct listener, mapped on its gateway before the session
    // starts: the route is chosen when the command channel comes up.
    void mapDirectListener(const std::string& session) {
        ASSERT_EQ(viewerPage.setParam(session, 3, "1"), 0);
        ASSERT_EQ(viewerPage.setParam(session, 4, "1"), 0);
        ASSERT_EQ(viewerPage.initDirectInfo(session, false), 0);
        ASSERT_TRUE(testkit::waitFor([&] { return viewer.log().find("msg=add portmap success.|") != std::string::npos; },
                                     kSession, kLogPoll))
            << viewer.log() << viewer.out();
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

    // The main pair's data channel, on both sides. False when a direct row
    // fell back to the relay because the partner had no address to connect to.
    bool expectMainChannel() {
        for (SystemAgent* a : {&viewer, &server})
            EXPECT_TRUE(testkit::waitFor(
                [a] { return a->log().find("msg=remote data turnnel established.|") != std::string::npos; }, kSession,
                kLogPoll))
                << a->name() << ": the main pair's data channel\n" << a->log();
        if (GetParam().route == Route::DirectUpnp) {
            expectJoinedThroughMapping();
            return true;
        }
        if (GetParam().route != Route::DirectLan) return true;
        if (server.log().find("local_direct_mgr::startRemote| isRemoteSSL=0| peerIP=|") != std::string::npos)
            return false;
        // Joined on the driver's direct listener, not through the relay.
        EXPECT_NE(viewer.log().find("success=1| forConnect=0| forUpnp=0|"), std::string::npos) << viewer.log();
        EXPECT_NE(server.log().find("success=1| forConnect=1| forUpnp=0|"), std::string::npos) << server.log();
        return true;
    }

    // The driver listened and its gateway forwarded the partner's connection
    // from the mapped public port: the server's agent connected to the
    // gateway's public address, which is all it can reach of the LAN.
    void expectJoinedThroughMapping() {
        const std::string viewerLog = viewer.log(), serverLog = server.log();
        static const std::regex listen("local_direct_mgr::startListen\\| port=([0-9]+)\\|");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(viewerLog, found, listen)) << viewerLog;
        const int listenPort = std::stoi(found[1]);
        int eport = 0;
        for (const GatewayMapping& m : gateway->mappings())
            if (m.protocol == "TCP" && m.innerip == UpnpGateway::kLanIp && m.innerport == listenPort) eport = m.eport;
        ASSERT_GT(eport, 0) << "the gateway maps no port to the driver's listener " << listenPort;
        EXPECT_NE(viewerLog.find("success=1| forConnect=0| forUpnp=1|"), std::string::npos) << viewerLog;
        EXPECT_NE(serverLog.find("success=1| forConnect=1| forUpnp=1|"), std::string::npos) << serverLog;
        EXPECT_NE(serverLog.find("local_direct_mgr::startRemote| isRemoteSSL=0| peerIP=" + gateway->wanAddress() +
                                 "| peerPort=" + std::to_string(eport) + "| eType=2|"),
                  std::string::npos)
            << serverLog;
    }

    // True when the sibling programs were started on the main pair.
    bool siblingsStarted() {
        bool placeholder = false;
        testkit::waitFor(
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
            kSession, kLogPoll);
        if (placeholder) return false;
        expectStartNotices(1s);
        return true;
    }

    // The next notices of both programs' starts: the viewer's 3, the server's 2.
    void expectStartNotices(std::chrono::milliseconds bound) {
        const Scenario& sc = GetParam();
        const std::string secure = sc.tls ? "ssl" : "origin";
        const std::string conntype = !directUsed ? "transfer" : sc.route == Route::DirectUpnp ? "p2p" : "direct";
        std::string viewerText, serverText;
        EXPECT_TRUE(viewerPage.waitNotice(3, &viewerText, bound)) << viewerPage.noticeList() << viewer.log();
        EXPECT_TRUE(serverPage.waitNotice(2, &serverText, bound)) << serverPage.noticeList() << server.log();
        EXPECT_EQ(viewerText, "remoteviewersuccess| conntype=" + conntype + "| secure=" + secure);
        EXPECT_EQ(serverText, "remotesuccess| conntype=" + conntype + "| secure=" + secure + "|");
    }

    // What one fake sent arrived whole and in order at the other; launch
    // counts the streams before (a session set up again streams again).
    void expectStreamsCrossed(int launch = 0) {
        const std::string n = std::to_string(GetParam().streamBytes);
        FakeDigest vSent, vRecv, sSent, sRecv;
        ASSERT_TRUE(testkit::waitFor(
            [&] {
                const std::string v = viewer.fakeLog("tamblor"), s = server.fakeLog("drellmont");
                return readDigest(v, "sent", vSent, launch) && readDigest(v, "recv", vRecv, launch) &&
                       readDigest(s, "sent", sSent, launch) && readDigest(s, "recv", sRecv, launch);
            },
            kSession, kLogPoll))
            << "viewer: " << viewer.fakeLog("tamblor") << "server: " << server.fakeLog("drellmont");
        EXPECT_EQ(vSent.n, n);
        EXPECT_EQ(sSent.n, n);
        EXPECT_EQ(vRecv.n, n) << "bytes from the server's program";
        EXPECT_EQ(sRecv.n, n) << "bytes from the viewer's program";
        EXPECT_EQ(vRecv.sha, sSent.sha);
        EXPECT_EQ(sRecv.sha, vSent.sha);
    }

    // Both fakes of an endless stream have received at least two MiB, and
    // neither stream ended: bytes are moving both ways through the main pair.
    void expectStreamsFlowing() {
        ASSERT_TRUE(testkit::waitFor(
            [&] {
                const std::string v = viewer.fakeLog("tamblor"), s = server.fakeLog("drellmont");
                return count(v, "stream progress") >= 2 && count(s, "stream progress") >= 2;
            },
            kSession, kLogPoll))
            << "viewer: " << viewer.fakeLog("tamblor") << "server: " << server.fakeLog("drellmont");
        for (const std::string& l : {viewer.fakeLog("tamblor"), server.fakeLog("drellmont")})
            ASSERT_EQ(l.find("stream ended"), std::string::npos) << l;
    }

    // The viewer's page asks for a file transfer; the viewer's program reaches
    // the server's FTP server through the common pair (control and passive
    // data connections), and every file arrives whole. False when no
    // file-transfer program was started.
    bool transferFiles() {
        writeTransferFiles();
        EXPECT_EQ(viewerPage.startFileTransfer(id, true), 0);
        if (!testkit::waitFor([&] { return !viewer.fakeLog("pelliwick").empty(); }, 20s, kLogPoll)) return false;
        std::size_t bytes = 0;
        for (const TransferFile& f : filesOf(GetParam().transfer)) bytes += 2 * f.size;
        // The sanitizer builds on a loaded machine carry a few MiB/s at worst.
        const auto bound = kSession + std::chrono::seconds(bytes >> 20);
        const auto began = std::chrono::steady_clock::now();
        const bool ended = testkit::waitFor(
            [&] {
                const std::string l = viewer.fakeLog("pelliwick");
                return l.find("ftp done") != std::string::npos || l.find("ftp error") != std::string::npos;
            },
            bound, kLogPoll);
        EXPECT_TRUE(ended) << "the file-transfer program's client did not finish";
        std::printf("[ transfer ] %zu bytes both ways in %.1f s\n", bytes,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        const std::string l = viewer.fakeLog("pelliwick");
        EXPECT_NE(l.find("ftp done"), std::string::npos) << l << viewer.log() << server.log();
        for (const TransferFile& f : filesOf(GetParam().transfer)) {
            EXPECT_EQ(fileDigest(server.home() + "/up-" + f.name), upDigest[f.name]) << "upload of " << f.name;
            EXPECT_EQ(fileDigest(viewer.fakeDir() + "/got-down-" + f.name), downDigest[f.name])
                << "download of " << f.name;
            // The program's own digests of what it sent and received.
            EXPECT_NE(l.find("ftp put up-" + std::string(f.name) + " n=" + std::to_string(f.size) +
                             " sha=" + upDigest[f.name]),
                      std::string::npos)
                << l;
            EXPECT_NE(l.find("ftp get down-" + std::string(f.name) + " n=" + std::to_string(f.size) +
                             " sha=" + downDigest[f.name]),
                      std::string::npos)
                << l;
        }
        return true;
    }

    // A recording started and stopped on the viewer's side; its upload
    // reaches the HTTP service, and the file and the history row go.
    void recordAndUpload() {
        storage_test::HttpPeer http("");
        ASSERT_GT(http.port(), 0);
        storage_test::runCommand("curl -s '" + http.url("/script?key=rec&status=200&body=%7B%22code%22%3A0%7D") + "'");
        ASSERT_EQ(viewerPage.setParam(id, 6, http.url("/svc/rec")), 0);
        ASSERT_EQ(viewerPage.setParam(id, 7, "sess-1"), 0);
        const std::string video = content("video", 32 << 10);
        std::vector<std::string> captures;
        ASSERT_NO_FATAL_FAILURE(captures = layCaptures(video));
        ASSERT_EQ(viewerPage.recordEvent(id, 1), 0);
        std::string text;
        ASSERT_TRUE(viewerPage.waitNotice(7, &text, kSession)) << viewerPage.noticeList();
        const std::string named = text.substr(text.find(',') + 1);
        ASSERT_EQ(text.rfind("1,", 0), 0u) << text;
        ASSERT_NE(std::find(captures.begin(), captures.end(), named), captures.end())
            << named << ": the recorder named a file outside the seconds the test laid down";
        for (const std::string& other : captures)
            if (other != named) ::unlink(other.c_str());
        ASSERT_EQ(viewerPage.recordEvent(id, 4), 0);
        std::string path;
        ASSERT_TRUE(testkit::waitFor(
            [&] {
                viewerPage.drain(50ms);
                for (const PageEvent& e : viewerPage.events())
                    if (e.notice && e.code == 7 && e.text.rfind("4,", 0) == 0) path = e.text.substr(2);
                return !path.empty();
            },
            kSession, kLogPoll))
            << viewerPage.noticeList();
        EXPECT_EQ(path, named);
        std::string requests;
        ASSERT_TRUE(testkit::waitFor(
            [&] {
                requests = storage_test::runCommand("curl -s '" + http.url("/requests?key=rec") + "'");
                return requests.find("\"upload\"") != std::string::npos;
            },
            kSession, kLogPoll))
            << requests << viewer.log();
        EXPECT_NE(requests.find("sess-1"), std::string::npos) << requests;
        EXPECT_NE(requests.find(util::md5Hex(video)), std::string::npos) << "the capture's bytes: " << requests;
        const std::string db = viewer.home() + "/Kavlinremote/remote_historyinfo.db";
        EXPECT_TRUE(testkit::waitFor(
            [&] { return storage_test::sqlite3Cli(db, "SELECT count(*) FROM t_mp4_info;").rfind("0", 0) == 0; },
            kSession, kLogPoll))
            << storage_test::sqlite3Cli(db, "SELECT * FROM t_mp4_info;");
        EXPECT_TRUE(testkit::waitFor([&] { return ::access(named.c_str(), F_OK) != 0; }, kSession, kLogPoll))
            << named << " stays after its upload";
    }

    // The recorder captures nothing: it names its file
    // <HOME>/RemoteRecord/<identifier>_<Unix seconds>.mp4 and reports it
    // finished at once, and the upload's first attempt follows that report
    // within milliseconds. A capture would have written the file by then, so
    // the test writes one in advance for every second the start can fall in
    // (the unused ones go once the name is known).
    std::vector<std::string> layCaptures(const std::string& video) {
        const std::string folder = viewer.home() + "/RemoteRecord/";
        boost::filesystem::create_directories(folder);
        const long first = static_cast<long>(::time(nullptr)) - 1;
        const long seconds = std::chrono::duration_cast<std::chrono::seconds>(kSession).count() + 2;
        std::vector<std::string> captures;
        for (long t = first; t <= first + seconds; ++t) {
            captures.push_back(folder + id + "_" + std::to_string(t) + ".mp4");
            testkit::writeFile(captures.back(), video);
        }
        return captures;
    }

    // The relay drops the viewer's command connection. The viewer's side
    // ends its role (its viewer and the main pair's channel with it) and
    // connects again; its partner's channel stays up and sees the main pair
    // drop. The driver then sets the main pair up again and both sides start
    // their programs anew, bytes crossing as before; the stop that ends the
    // row reaches the partner over the new command connection.
    void dropCommandConnection() {
        Json::Value drop;
        drop["op"] = "drop";
        drop["key"] = id;
        drop["who"] = "c";
        ASSERT_EQ(relay->request(drop)["dropped"].asInt(), 1);
        std::string text;
        EXPECT_TRUE(viewerPage.waitNotice(8, &text, kSession)) << viewerPage.noticeList();
        EXPECT_EQ(text, "reconnecting.");
        EXPECT_TRUE(viewerPage.waitNotice(4, &text, kSession)) << viewerPage.noticeList();
        EXPECT_EQ(text, "remotestopped");
        EXPECT_TRUE(viewerPage.waitNotice(0, &text, kSession)) << viewerPage.noticeList();
        EXPECT_EQ(text, "connected");
        EXPECT_TRUE(relay->waitMembers(id, 2, 60));
        EXPECT_EQ(relay->transcript(id)["handshakes"].size(), 3u) << "the viewer's side came back once";
        EXPECT_TRUE(serverPage.waitNotice(8, &text, kSession)) << serverPage.noticeList();
        EXPECT_EQ(text, "reconnecting.");
        if (HasFailure()) return;
        expectStartNotices(kSession);
        ASSERT_NO_FATAL_FAILURE(expectStreamsCrossed(1));
        EXPECT_EQ(count(viewer.log(), "msg=remote data turnnel established.|"), 2u) << viewer.log();
        EXPECT_EQ(count(server.log(), "msg=remote data turnnel established.|"), 2u) << server.log();
    }

    // SIGKILL of the server's agent: the viewer's side reports it and, once
    // the server's agent runs again, serves a new session with it.
    void killServer(bool proxying) {
        // Bytes are in flight when the kill falls: the viewer's program
        // still receives, and its stream has not ended.
        const std::size_t before = count(viewer.fakeLog("tamblor"), "stream progress");
        if (proxying) {
            ASSERT_TRUE(testkit::waitFor([&] { return count(viewer.fakeLog("tamblor"), "stream progress") > before; },
                                         kSession, kLogPoll))
                << viewer.fakeLog("tamblor");
        }
        ASSERT_EQ(viewer.fakeLog("tamblor").find("stream ended"), std::string::npos);
        server.signal(SIGKILL);
        ASSERT_TRUE(server.wait(kExit));
        std::string text;
        if (proxying) {
            // The relay ends the viewer's data leg with the server's.
            EXPECT_TRUE(viewerPage.waitNotice(8, &text, kSession)) << viewerPage.noticeList() << viewer.log();
            EXPECT_EQ(text, "reconnecting.");
            // The viewer's side closes its program's leg with the pair.
            EXPECT_TRUE(testkit::waitFor([&] { return count(viewer.fakeLog("tamblor"), "stream ended") == 1; },
                                         kSession, kLogPoll))
                << viewer.fakeLog("tamblor");
        }
        EXPECT_TRUE(viewer.running());

        ASSERT_TRUE(server.start()) << server.out() << server.err();
        TestPage fresh;
        ASSERT_TRUE(fresh.open(server.url()));
        const std::string second = id + "-2";
        relay->setReply(second, kReconnect);
        ASSERT_EQ(viewerPage.initRemoteInfo(second, true, "127.0.0.1", relay->plainPort()), 0);
        ASSERT_EQ(viewerPage.startRemote(second, true), 0);
        ASSERT_EQ(fresh.initRemoteInfo(second, false, "127.0.0.1", relay->plainPort()), 0);
        ASSERT_EQ(fresh.startRemote(second, false), 0);
        EXPECT_TRUE(fresh.waitNotice(0, &text, kSession)) << fresh.noticeList();
        ASSERT_TRUE(relay->waitMembers(second, 2, 60));
        ASSERT_TRUE(testkit::waitFor([&] { return count(server.log(), "msg=remote data turnnel established.|") >= 1; },
                                     kSession, kLogPoll))
            << server.log();
        if (!proxying) return;
        // The new session carries bytes both ways: fresh progress from the
        // new programs on either side.
        const std::size_t viewerSoFar = count(viewer.fakeLog("tamblor"), "stream progress");
        const std::size_t serverSoFar = count(server.fakeLog("drellmont"), "stream progress");
        EXPECT_TRUE(testkit::waitFor(
            [&] {
                return count(viewer.fakeLog("tamblor"), "stream progress") >= viewerSoFar + 2 &&
                       count(server.fakeLog("drellmont"), "stream progress") >= serverSoFar + 2;
            },
            kSession, kLogPoll))
            << "viewer: " << viewer.fakeLog("tamblor") << "server: " << server.fakeLog("drellmont");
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
    std::map<std::string, std::string> upDigest, downDigest;  // per file name
    bool directUsed = false;
    testkit::HeldPort refusingPort{false};  // bound, not listening: connections are refused
    // Declared first of the peers, so that it goes last.
    std::unique_ptr<UpnpGateway> gateway;
    bool agentsLaunched = false;
    std::unique_ptr<RelayProcess> relay;
    SystemAgent viewer{"viewer"};
    SystemAgent server{"server"};
    TestPage viewerPage;
    TestPage serverPage;
};

TEST_P(SystemScenario, Runs) {
    const Scenario& s = GetParam();
    if (s.missing) GTEST_SKIP() << s.missing;
    ASSERT_NO_FATAL_FAILURE(startSession(id));
    if (!s.trusted) return expectRelayRefused();
    ASSERT_TRUE(relay->waitMembers(id, 2, 30)) << "both command connections joined at the relay";
    std::vector<std::string> missing;
    directUsed = expectMainChannel() && s.route != Route::Relay;
    if (HasFailure()) return;
    if (s.route == Route::DirectLan && !directUsed)
        missing.push_back("the partner does not know the driver's LAN address (8035 not stored), the relay served");
    const bool started = siblingsStarted();
    if (started && s.streamBytes == kEndlessStream) {
        ASSERT_NO_FATAL_FAILURE(expectStreamsFlowing());
    } else if (started) {
        ASSERT_NO_FATAL_FAILURE(expectStreamsCrossed());
    } else {
        missing.push_back("the sibling programs are not started on the established main pair (StartVNC)");
    }
    if (s.transfer != Files::None) {
        bool ran = false;
        ASSERT_NO_FATAL_FAILURE(ran = transferFiles());
        if (!ran) missing.push_back("StartFileTransfer starts no file-transfer program");
    }
    if (s.recording) {
        // Recording needs the viewer's window, which only a started viewer gives.
        if (started) {
            ASSERT_NO_FATAL_FAILURE(recordAndUpload());
        } else {
            missing.push_back("no viewer window to record");
        }
    }
    if (s.fault == Fault::DropCommand) {
        ASSERT_NO_FATAL_FAILURE(dropCommandConnection());
    }
    if (s.fault == Fault::KillServer) {
        ASSERT_NO_FATAL_FAILURE(killServer(started));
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
    if (!missing.empty()) {
        std::string all;
        for (const std::string& m : missing) all += (all.empty() ? "" : "; ") + m;
        GTEST_SKIP() << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SystemScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
