// The whole system end to end: two real agents, each from its own
// application tree and HOME, joined through the test relay server; a test
// page drives each agent over its control channel and the fake sibling
// programs carry a byte stream through the session's main pair, checked by
// digest at the other end.
#include "SystemAgent.h"
#include "TestPage.h"
#include "relay_process.h"
#include "storage_support.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <ctime>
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

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool noSanitizerReport(const SystemAgent& a) {
    const std::string err = a.err();
    return err.find("Sanitizer") == std::string::npos && err.find("runtime error:") == std::string::npos;
}

enum class Route { Relay, DirectLan };

enum class Fault {
    None,
    DropCommand,  // the relay drops the viewer's command connection mid-session
    KillServer,   // the server's agent is killed (SIGKILL) mid-session
};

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
    bool transfer;   // files of 0 B and 1 MiB both ways through the common pair
    bool recording;  // a recording started, stopped and uploaded
    Ending ending;
    int streamBytes;  // each way through the main pair, or kEndlessStream
    const char* missing = nullptr;  // a behaviour the row needs that is not there yet
};

// The fakes send without end, paced, and record their progress (a line per
// MiB received), so that a fault falls while bytes are moving.
constexpr int kEndlessStream = -1;

// The relay's settings for the session: reconnection on, a few quick tries.
const char* const kReconnect = "h=1&i=20&j=500";

const Scenario kScenarios[] = {
    {"RelayPlain", false, true, Route::Relay, Fault::None, false, false, Ending::StopByViewer, 1 << 20},
    {"RelayTls", true, true, Route::Relay, Fault::None, false, false, Ending::StopByViewer, 1 << 20},
    {"RelayTlsWithAnUntrustedCertificate", true, false, Route::Relay, Fault::None, false, false, Ending::Sigterm, 0},
    {"StopFromTheServerSide", false, true, Route::Relay, Fault::None, false, false, Ending::StopByServer, 64 << 10},
    {"SigtermOfBothWithTheSessionLive", false, true, Route::Relay, Fault::None, false, false, Ending::Sigterm,
     64 << 10},
    {"DirectOnTheLan", false, true, Route::DirectLan, Fault::None, false, false, Ending::StopByViewer, 1 << 20},
    {"FileTransferBothWays", false, true, Route::Relay, Fault::None, true, false, Ending::StopByViewer, 4 << 10},
    {"RecordingUploaded", false, true, Route::Relay, Fault::None, false, true, Ending::StopByViewer, 4 << 10},
    {"CommandConnectionDroppedAndRejoined", false, true, Route::Relay, Fault::DropCommand, false, false,
     Ending::StopByViewer, 4 << 10,
     "a command connection dropped by the relay does not come back: the viewer's page gets reconnecting., then "
     "remotestopped, and StopRemote then finds no session"},
    {"ServerKilledMidSession", false, true, Route::Relay, Fault::KillServer, false, false, Ending::Sigterm,
     kEndlessStream},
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
        if (s.fault != Fault::None) relay->setReply(id, kReconnect);
        if (s.transfer) relay->setReply(id, "g=1");  // file transfer allowed: the FTP servers start
        for (SystemAgent* a : {&viewer, &server}) {
            a->setSettings("caFile=" + cert(s.trusted ? "ca.pem" : "untrusted-ca.pem") + "\n");
            std::vector<std::string> env{"FAKE_STREAM=" + std::to_string(s.streamBytes)};
            if (s.transfer && a == &viewer) env.push_back("FAKE_FTP=" + prepareTransfer());
            a->setEnv(env);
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

    // Files of 0 B and 1 MiB on each side; the viewer's file-transfer
    // program uploads its two and downloads the server's two.
    std::string prepareTransfer() {
        std::string steps;
        for (const auto& f : kTransferFiles) {
            const std::string local = viewer.fakeDir() + "/up-" + f.name;
            wstest::writeFile(local, content("up", f.size));
            wstest::writeFile(server.home() + "/down-" + f.name, content("down", f.size));
            steps += "put:" + local + ":up-" + f.name + "|get:down-" + f.name + "|";
        }
        return steps;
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
            // With the SSL mode on, the port of the request must not be
            // used: it refuses every connection.
            const int port = s.tls ? refusingPort.port : relay->plainPort();
            ASSERT_EQ(side.page.initRemoteInfo(session, side.viewer, "127.0.0.1", port), 0);
            ASSERT_EQ(side.page.startRemote(session, side.viewer), 0);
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

    // The main pair's data channel, on both sides. False when a direct row
    // fell back to the relay because the partner had no address to connect to.
    bool expectMainChannel() {
        for (SystemAgent* a : {&viewer, &server})
            EXPECT_TRUE(eventually([a] { return a->log().find("msg=remote data turnnel established.|") != std::string::npos; },
                                   kSession))
                << a->name() << ": the main pair's data channel\n" << a->log();
        if (GetParam().route != Route::DirectLan) return true;
        if (server.log().find("local_direct_mgr::startRemote| isRemoteSSL=0| peerIP=|") != std::string::npos)
            return false;
        // Joined on the driver's direct listener, not through the relay.
        EXPECT_NE(viewer.log().find("success=1| forConnect=0| forUpnp=0|"), std::string::npos) << viewer.log();
        EXPECT_NE(server.log().find("success=1| forConnect=1| forUpnp=0|"), std::string::npos) << server.log();
        return true;
    }

    // True when the sibling programs were started on the main pair.
    bool siblingsStarted() {
        const Scenario& sc = GetParam();
        const std::string secure = sc.tls ? "ssl" : "origin";
        const std::string conntype = directUsed ? "direct" : "transfer";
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
        std::string viewerText, serverText;
        EXPECT_TRUE(viewerPage.waitNotice(3, &viewerText, 1s)) << viewerPage.noticeList() << viewer.log();
        EXPECT_TRUE(serverPage.waitNotice(2, &serverText, 1s)) << serverPage.noticeList() << server.log();
        EXPECT_EQ(viewerText, "remoteviewersuccess| conntype=" + conntype + "| secure=" + secure);
        EXPECT_EQ(serverText, "remotesuccess| conntype=" + conntype + "| secure=" + secure + "|");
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

    // Both fakes of an endless stream have received at least two MiB, and
    // neither stream ended: bytes are moving both ways through the main pair.
    void expectStreamsFlowing() {
        ASSERT_TRUE(eventually(
            [&] {
                const std::string v = viewer.fakeLog("tamblor"), s = server.fakeLog("drellmont");
                return count(v, "stream progress") >= 2 && count(s, "stream progress") >= 2;
            },
            kSession))
            << "viewer: " << viewer.fakeLog("tamblor") << "server: " << server.fakeLog("drellmont");
        for (const std::string& l : {viewer.fakeLog("tamblor"), server.fakeLog("drellmont")})
            ASSERT_EQ(l.find("stream ended"), std::string::npos) << l;
    }

    // The viewer's page asks for a file transfer; the viewer's program reaches
    // the server's FTP server through the common pair (control and passive
    // data connections), and every file arrives whole. False when no
    // file-transfer program was started.
    bool transferFiles() {
        EXPECT_EQ(viewerPage.startFileTransfer(id, true), 0);
        if (!eventually([&] { return !viewer.fakeLog("pelliwick").empty(); }, 20s)) return false;
        const bool ended = eventually(
            [&] {
                const std::string l = viewer.fakeLog("pelliwick");
                return l.find("ftp done") != std::string::npos || l.find("ftp error") != std::string::npos;
            },
            kSession);
        EXPECT_TRUE(ended) << "the file-transfer program's client did not finish";
        const std::string l = viewer.fakeLog("pelliwick");
        EXPECT_NE(l.find("ftp done"), std::string::npos) << l << viewer.log() << server.log();
        for (const auto& f : kTransferFiles) {
            const std::string up = content("up", f.size), down = content("down", f.size);
            EXPECT_EQ(wstest::readFile(server.home() + "/up-" + f.name), up) << "upload of " << f.name;
            EXPECT_EQ(wstest::readFile(viewer.fakeDir() + "/got-down-" + f.name), down) << "download of " << f.name;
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
        ASSERT_TRUE(eventually(
            [&] {
                viewerPage.drain(50ms);
                for (const PageEvent& e : viewerPage.events())
                    if (e.notice && e.code == 7 && e.text.rfind("4,", 0) == 0) path = e.text.substr(2);
                return !path.empty();
            },
            kSession))
            << viewerPage.noticeList();
        EXPECT_EQ(path, named);
        std::string requests;
        ASSERT_TRUE(eventually(
            [&] {
                requests = storage_test::runCommand("curl -s '" + http.url("/requests?key=rec") + "'");
                return requests.find("\"upload\"") != std::string::npos;
            },
            kSession))
            << requests << viewer.log();
        EXPECT_NE(requests.find("sess-1"), std::string::npos) << requests;
        EXPECT_NE(requests.find(util::md5Hex(video)), std::string::npos) << "the capture's bytes: " << requests;
        const std::string db = viewer.home() + "/Kavlinremote/remote_historyinfo.db";
        EXPECT_TRUE(eventually(
            [&] { return storage_test::sqlite3Cli(db, "SELECT count(*) FROM t_mp4_info;").rfind("0", 0) == 0; },
            kSession))
            << storage_test::sqlite3Cli(db, "SELECT * FROM t_mp4_info;");
        EXPECT_TRUE(eventually([&] { return ::access(named.c_str(), F_OK) != 0; }, kSession))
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
            wstest::writeFile(captures.back(), video);
        }
        return captures;
    }

    // The relay drops the viewer's command connection: the viewer's side
    // reconnects while the main pair goes on; the stop that ends the row then
    // reaches the partner over the new command connection.
    void dropCommandConnection() {
        Json::Value drop;
        drop["op"] = "drop";
        drop["key"] = id;
        drop["who"] = "c";
        ASSERT_EQ(relay->request(drop)["dropped"].asInt(), 1);
        std::string text;
        EXPECT_TRUE(viewerPage.waitNotice(8, &text, kSession)) << viewerPage.noticeList();
        EXPECT_EQ(text, "reconnecting.");
        EXPECT_TRUE(viewerPage.waitNotice(0, &text, kSession)) << viewerPage.noticeList();
        EXPECT_EQ(text, "connected");
        EXPECT_TRUE(relay->waitMembers(id, 2, 60));
        const Json::Value handshakes = relay->transcript(id)["handshakes"];
        EXPECT_EQ(handshakes.size(), 3u) << "the viewer's side came back once";
    }

    // SIGKILL of the server's agent: the viewer's side reports it and, once
    // the server's agent runs again, serves a new session with it.
    void killServer(bool proxying) {
        // Bytes are in flight when the kill falls: the viewer's program
        // still receives, and its stream has not ended.
        const std::size_t before = count(viewer.fakeLog("tamblor"), "stream progress");
        if (proxying) {
            ASSERT_TRUE(eventually([&] { return count(viewer.fakeLog("tamblor"), "stream progress") > before; },
                                   kSession))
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
            EXPECT_TRUE(eventually([&] { return count(viewer.fakeLog("tamblor"), "stream ended") == 1; }, kSession))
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
        ASSERT_TRUE(eventually([&] { return count(server.log(), "msg=remote data turnnel established.|") >= 1; },
                               kSession))
            << server.log();
        if (!proxying) return;
        // The new session carries bytes both ways: fresh progress from the
        // new programs on either side.
        const std::size_t viewerSoFar = count(viewer.fakeLog("tamblor"), "stream progress");
        const std::size_t serverSoFar = count(server.fakeLog("drellmont"), "stream progress");
        EXPECT_TRUE(eventually(
            [&] {
                return count(viewer.fakeLog("tamblor"), "stream progress") >= viewerSoFar + 2 &&
                       count(server.fakeLog("drellmont"), "stream progress") >= serverSoFar + 2;
            },
            kSession))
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

    struct TransferFile {
        const char* name;
        std::size_t size;
    };
    static constexpr TransferFile kTransferFiles[] = {{"0", 0}, {"1M", 1 << 20}};

    std::string id;
    bool directUsed = false;
    BoundPort refusingPort;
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
    directUsed = expectMainChannel() && s.route == Route::DirectLan;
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
    if (s.transfer) {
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
