// The real agent binary in a temporary application tree with its own HOME,
// driven by python3-websockets and openssl s_client.
#include "held_port.h"
#include "relay_process.h"
#include "ws_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <boost/filesystem.hpp>
#include <csignal>
#include <ctime>
#include <functional>
#include <future>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

namespace {

// Keep the exact spelling, including the space after the comma: the first test looks for this same
// text in the agent's log.
const std::string kDefaultCommand = R"({"cmdType":-1, "authKey":""})";
// The X in front marks a request. The tests below send the same JSON behind the X in plain,
// percent-encoded and quoted form and expect the same answer to each.
const std::string kVersionRequest = R"(X{"cmdType":256,"authKey":"","controlName":"page"})";
// Replies are compared as whole strings, so key order, the spelling "identifer", the blank inside
// param and the closing newline are all part of the check. The version is the one writeIni() puts
// in the settings file; change both together.
const std::string kVersionReply =
    "1{\"callType\":256,\"identifer\":\"\",\"param\":\"{\\\"controlName\\\":\\\"page\\\", "
    "\\\"version\\\":\\\"1.0.0.2\\\"}\",\"retValue\":0,\"type\":1}\n";

std::string cert(const char* name) { return std::string(KR_TEST_CERT_DIR) + "/" + name; }

using testkit::freePort;
using testkit::HeldPort;

class AgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = testkit::makeTempDir("agent-tree");
        const std::string macos = s_root + "/KavlinRemote.app/Contents/MacOS";
        fs::create_directories(macos);
        fs::create_directories(s_root + "/KavlinRemote.app/Contents/Resources");
        // A hard link keeps the tree cheap; the agent finds its folders from
        // the path it was started by.
        if (::link(KR_AGENT_EXE, (macos + "/KavlinRemote").c_str()) != 0)
            fs::copy_file(KR_AGENT_EXE, macos + "/KavlinRemote");
    }
    static void TearDownTestSuite() { testkit::removeTree(s_root); }

    void SetUp() override {
        tree = s_root;
        home = testkit::makeTempDir("agent-home");
        for (const char* f : {"websocket.pem", "websocket.key"}) {
            fs::remove(exeDir() + "/" + f);
            fs::remove(resources() + "/" + f);
        }
        installCert(resources(), "server.pem", "server.key");
        plainPort = freePort();
        tlsPort = freePort();
        writeIni("127.0.0.1:" + std::to_string(plainPort) + ",127.0.0.1:" + std::to_string(tlsPort));
    }
    void TearDown() override {
        agent.stop();
        testkit::removeTree(home);
    }

    std::string exeDir() const { return tree + "/KavlinRemote.app/Contents/MacOS"; }
    std::string resources() const { return tree + "/KavlinRemote.app/Contents/Resources"; }
    std::string exe() const { return exeDir() + "/KavlinRemote"; }
    // Lays out another application tree at `root` and uses it from now on.
    void useTree(const std::string& root) {
        tree = root;
        fs::create_directories(exeDir());
        fs::create_directories(resources());
        if (::link(KR_AGENT_EXE, exe().c_str()) != 0) fs::copy_file(KR_AGENT_EXE, exe());
        installCert(resources(), "server.pem", "server.key");
        writeIni("127.0.0.1:" + std::to_string(plainPort) + ",127.0.0.1:" + std::to_string(tlsPort));
    }
    static void installCert(const std::string& dir, const char* pem, const char* key) {
        if (pem) fs::copy_file(cert(pem), dir + "/websocket.pem", fs::copy_option::overwrite_if_exists);
        if (key) fs::copy_file(cert(key), dir + "/websocket.key", fs::copy_option::overwrite_if_exists);
    }
    void writeIni(const std::string& serverport, const std::string& extra = "") {
        std::string text = "[set]\nversion=1.0.0.2\n";
        if (!serverport.empty()) text += "serverport=" + serverport + "\n";
        text += extra;
        testkit::writeFile(resources() + "/serverset.ini", text);
    }

    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = launcher;
        argv.push_back(exe());
        argv.insert(argv.end(), args.begin(), args.end());
        return agent.start(argv, {"HOME=" + home});
    }
    // Starts and waits for the listeners. A port taken by another test
    // between our probe and the agent's bind gives new ports and a retry.
    void startServing(const std::vector<std::string>& args = {kDefaultCommand}) {
        for (int attempt = 0;; ++attempt) {
            ASSERT_TRUE(start(args));
            if (agent.waitForOutput("serverstart success.", 20s)) return;
            const bool portRace = agent.out().find("websocket listen(") != std::string::npos;
            ASSERT_TRUE(portRace && attempt < 3) << agent.out() << agent.err();
            agent.stop();
            const std::string old = testkit::readFile(resources() + "/serverset.ini");
            const std::string oldPorts = std::to_string(plainPort) + "|" + std::to_string(tlsPort);
            plainPort = freePort();
            tlsPort = freePort();
            std::string text = old;
            replacePort(text, oldPorts.substr(0, oldPorts.find('|')), std::to_string(plainPort));
            replacePort(text, oldPorts.substr(oldPorts.find('|') + 1), std::to_string(tlsPort));
            testkit::writeFile(resources() + "/serverset.ini", text);
        }
    }
    static void replacePort(std::string& text, const std::string& from, const std::string& to) {
        const std::string key = "127.0.0.1:" + from;
        auto pos = text.find(key);
        if (pos != std::string::npos) text.replace(pos, key.size(), "127.0.0.1:" + to);
    }
    std::string log() {
        std::string all;
        fs::path dir = fs::path(home) / "Kavlinremote";
        if (!fs::is_directory(dir)) return all;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (fs::is_regular_file(e.path())) all += testkit::readFile(e.path().string());
        return all;
    }
    std::string ws() const { return "ws://127.0.0.1:" + std::to_string(plainPort) + "/"; }
    std::string wss(int port = 0) const { return "wss://localhost:" + std::to_string(port ? port : tlsPort) + "/"; }

    static std::string s_root;
    // A command that the agent's command line follows (it execs the agent).
    std::vector<std::string> launcher;
    std::string tree;
    std::string home;
    int plainPort = 0;
    int tlsPort = 0;
    testkit::Child agent;
};

std::string AgentTest::s_root;

TEST_F(AgentTest, InstallersCommandStartsBothListenersAndRunsNoRequest) {
    // Taken before the start, so the measured time includes the launch and any retry. That can
    // only lengthen it, which is why a lower bound is checked.
    auto begin = std::chrono::steady_clock::now();
    startServing();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 600ms);  // the pause of the default command
    const std::string out = agent.out();
    EXPECT_NE(out.find("Started on port 127.0.0.1:" + std::to_string(plainPort) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Starting SSL server on port 127.0.0.1:" + std::to_string(tlsPort) + ", cert from " +
                       resources() + "/websocket.pem, key from " + resources() + "/websocket.key\n"),
              std::string::npos)
        << out;
    // The text that is not JSON is answered with the echo command, and the connection stays usable
    // for the version request after it.
    auto ev = wstest::wsClient({ws(), "recv", "send:Xnot a request", "recv", "send:" + kVersionRequest, "recv"});
    EXPECT_EQ(wstest::received(ev),
              (std::vector<std::string>{"0,welcome!", "1{\"command\":\"echo\"}", kVersionReply}));

    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait(5s));
    EXPECT_EQ(agent.exitCode(), 0);
    // Read after the agent has ended, so the records of its whole run can be there.
    const std::string l = log();
    EXPECT_NE(l.find("msg=main enter.|"), std::string::npos) << l;
    EXPECT_NE(l.find("msg=cmd params is the same as default.|"), std::string::npos);
    EXPECT_NE(l.find("msg=serverstart success.|"), std::string::npos);
    // The default command goes through the same entry as a request and is turned down there as a
    // parameter error, which shows that it started the listeners without running anything.
    EXPECT_NE(l.find("CWebControlWrapper::NoticeInvoke| params={\"cmdType\":-1, \"authKey\":\"\"}| msg=params error|"),
              std::string::npos)
        << l;
}

TEST_F(AgentTest, RequestFormsAndRepliesOverPlainAndTls) {
    startServing();
    const std::string encoded =
        "X%7B%22cmdType%22%3A256%2C%22authKey%22%3A%22%22%2C%22controlName%22%3A%22page%22%7D";
    const std::string quoted = R"(X"{\"cmdType\":256,\"authKey\":\"\",\"controlName\":\"page\"}")";
    auto ev = wstest::wsClient({ws(), "recv",
                                R"(send:X{"cmdType":8,"authKey":""})",                // too short: nothing
                                R"(send:X{"cmdType":-1,"authKey":"","x":"padding"})", // installer marker: nothing
                                "send:" + encoded, "recv", "send:" + quoted, "recv",
                                R"(send:X{"cmdType":26,"authKey":"","identifier":"s1"})", "recv:3"});
    auto reply = [](int bit, int value) {
        return "1{\"callType\":" + std::to_string(bit) + ",\"identifer\":\"s1\",\"param\":\"\",\"retValue\":" +
               std::to_string(value) + ",\"type\":1}\n";
    };
    // A session without a relay server name: InitRemoteInfo answers 4 and
    // leaves the session, which the start and the stop then find.
    EXPECT_EQ(wstest::received(ev), (std::vector<std::string>{"0,welcome!", kVersionReply, kVersionReply,
                                                               reply(2, 4), reply(8, 0), reply(16, 0)}));

    auto tls = wstest::wsClient({wss(), "--cafile", cert("ca.pem"), "recv", "send:" + kVersionRequest, "recv"});
    EXPECT_EQ(wstest::received(tls), (std::vector<std::string>{"0,welcome!", kVersionReply}));
    auto r = testkit::run({"/bin/sh", "-c",
                          "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) +
                              " -servername localhost -CAfile " + cert("ca.pem") + " -verify_return_error 2>&1"},
                         20s);
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
    EXPECT_NE(log().find("msg=DEFAULT_STRING_TYPE means it is started by install process.|"), std::string::npos);
}

TEST_F(AgentTest, FatalStartUpExitsWithStatusZero) {
    HeldPort taken(true);
    struct Case {
        const char* name;
        std::string serverport;  // "-" removes the file
        std::vector<std::string> args;
        std::string out;
        std::string log;
    } cases[] = {
        {"no ini", "-", {kDefaultCommand},
         "configfile not found, " + resources() + "/serverset.ini\n" + exeDir() + "\n" + exe() + "\n", ""},
        {"19 bytes", "x,y", {"abcdefghijklmnopqrs"}, "command line is too short: abcdefghijklmnopqrs \n",
         "msg=command line is too short, exit.|"},
        {"19 bytes after the scheme", "x,y", {"kavlin://abcdefghijklmnopqrs"},
         "command line is too short: abcdefghijklmnopqrs \n", ""},
        // A link's terminal control sequence reaches standard output escaped.
        {"a control character", "x,y", {"abcdefghi\x1b[2Jjklmn"},
         "command line is too short: abcdefghi\\x1b[2Jjklmn \n", ""},
        {"no comma", "18600", {kDefaultCommand}, "", "port=18600| msg=port data invalid.|"},
        {"no serverport", "", {kDefaultCommand}, "", "msg=port data invalid.|"},
        {"taken port", "127.0.0.1:" + std::to_string(taken.port) + ",127.0.0.1:" + std::to_string(tlsPort),
         {kDefaultCommand}, "websocket listen(127.0.0.1:" + std::to_string(taken.port) + "/0) failed: .\n",
         "msg=startServer failed.|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::removeTree(home + "/Kavlinremote");
        if (c.serverport == "-")
            fs::remove(resources() + "/serverset.ini");
        else
            writeIni(c.serverport);
        ASSERT_TRUE(start(c.args));
        ASSERT_TRUE(agent.wait(20s));
        EXPECT_EQ(agent.exitCode(), 0);
        EXPECT_NE(agent.out().find(c.out), std::string::npos) << agent.out();
        EXPECT_NE(log().find(c.log), std::string::npos) << log();
        EXPECT_EQ(agent.out().find("serverstart success."), std::string::npos);
    }
    // The TLS listener is not tried after the plain one failed.
    EXPECT_EQ(agent.out().find("Starting SSL server"), std::string::npos);
    EXPECT_NE(log().find("msg=failed, process exit.|"), std::string::npos);

    // 20 bytes is long enough, and no argument at all is no error either.
    for (std::vector<std::string> args : {std::vector<std::string>{"abcdefghijklmnopqrst"}, std::vector<std::string>{}}) {
        writeIni("127.0.0.1:" + std::to_string(plainPort) + ",");
        startServing(args);
        EXPECT_EQ(agent.out().find("Starting SSL server"), std::string::npos);  // "p," runs plain only
        agent.stop();
        EXPECT_EQ(agent.exitCode(), 0);
    }
}

TEST_F(AgentTest, ListenPortOverrideRunsOneListener) {
    struct Case {
        int isssl;
        bool tls;
    } cases[] = {{1, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.isssl);
        int port = 0;
        // The port is part of the command here, and startServing() renews those in the settings
        // file alone, so this loop probes a new port and builds the command again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = freePort();
            ASSERT_TRUE(start({"kavlin://{\"cmdType\":256,\"authKey\":\"\",\"listenport\":" + std::to_string(port) +
                               ",\"isssl\":" + std::to_string(c.isssl) + "}"}));
            if (agent.waitForOutput("serverstart success.", 20s)) break;
            agent.stop();  // the probed port went to another test meanwhile
        }
        // After a break the agent is still running; after three failed attempts it has been
        // stopped, and the test ends here.
        ASSERT_TRUE(agent.running()) << agent.out();
        auto ev = c.tls ? wstest::wsClient({wss(port), "--cafile", cert("ca.pem"), "recv"})
                        : wstest::wsClient({"ws://127.0.0.1:" + std::to_string(port) + "/", "recv"});
        EXPECT_EQ(wstest::received(ev), std::vector<std::string>{"0,welcome!"});
        // The configured listeners do not run: one listener only.
        const std::string out = agent.out();
        EXPECT_NE(out.find("Started on port " + std::to_string(port) + "\n"), std::string::npos) << out;
        // The first and the last match are at the same place, so the line was printed once.
        EXPECT_EQ(out.find("Started on port "), out.rfind("Started on port ")) << out;
        EXPECT_EQ(out.find("Starting SSL server") != std::string::npos, c.tls) << out;
        agent.stop();
    }
}

TEST_F(AgentTest, CertificateBesideTheExecutableWinsOverResources) {
    // Resources holds a pair no client trusts; beside the executable the
    // trusted one: the trusting client gets in.
    installCert(resources(), "untrusted.pem", "untrusted.key");
    // The client trusts ca.pem, so getting in proves which pair was served: with the one from
    // Resources the handshake would fail.
    installCert(exeDir(), "server.pem", "server.key");
    startServing();
    EXPECT_EQ(wstest::received(wstest::wsClient({wss(), "--cafile", cert("ca.pem"), "recv"})),
              std::vector<std::string>{"0,welcome!"});
    agent.stop();

    // A key alone beside the executable does not count: Resources serves.
    fs::remove(exeDir() + "/websocket.pem");
    // The roles are now swapped. Resources has the trusted pair and a foreign key lies beside the
    // executable, so using that key would keep the client out.
    installCert(resources(), "server.pem", "server.key");
    installCert(exeDir(), nullptr, "untrusted.key");
    startServing();
    EXPECT_EQ(wstest::received(wstest::wsClient({wss(), "--cafile", cert("ca.pem"), "recv"})),
              std::vector<std::string>{"0,welcome!"});
}

TEST_F(AgentTest, UnusableTlsFilesLeaveThePlainListenerRunning) {
    struct Case {
        const char* name;
        const char* pem;
        const char* key;
        std::string log;
    } cases[] = {
        {"missing", nullptr, nullptr, "msg=websocket cert not found|"},
        {"encrypted key", "server.pem", "server-enc.key", "msg=bind ssl failed.|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::removeTree(home + "/Kavlinremote");
        fs::remove(resources() + "/websocket.pem");
        fs::remove(resources() + "/websocket.key");
        installCert(resources(), c.pem, c.key);
        startServing();
        EXPECT_NE(agent.out().find("websocket listen(127.0.0.1:" + std::to_string(tlsPort) + "/1) failed: "),
                  std::string::npos)
            << agent.out();
        EXPECT_NE(log().find(c.log), std::string::npos) << log();
        EXPECT_NE(log().find("msg=startServer failed.|"), std::string::npos);
        EXPECT_EQ(wstest::received(wstest::wsClient({ws(), "recv"})), std::vector<std::string>{"0,welcome!"});
        agent.stop();
    }
}

TEST_F(AgentTest, OriginsOutsideTheSettingAreRefused) {
    // Nothing after the comma means no TLS listener; the origin check is tried on the plain one.
    writeIni("127.0.0.1:" + std::to_string(plainPort) + ",", "allowedOrigins=https://app.example\n");
    startServing();
    int code = 0;
    // The refusal is an HTTP status in place of the upgrade, so the client never gets the welcome
    // frame.
    EXPECT_EQ(wstest::lastEvent(wstest::wsClient({ws(), "--origin", "http://localhost", "recv"}), &code), "status");
    EXPECT_EQ(code, 403);
    // The setting names no port, and an origin with port 8443 on the same scheme and host is still
    // let in.
    EXPECT_EQ(wstest::received(wstest::wsClient({ws(), "--origin", "https://app.example:8443", "recv"})),
              std::vector<std::string>{"0,welcome!"});
    EXPECT_EQ(wstest::received(wstest::wsClient({ws(), "recv"})), std::vector<std::string>{"0,welcome!"});
    EXPECT_NE(log().find("origin=http://localhost|"), std::string::npos);
}

// A name server that never answers: the lookup of the relay server's name
// holds up the page that asked, for the lookup's own bound, and no one else.
TEST_F(AgentTest, ASilentNameServerHoldsUpOnlyThePageThatAsked) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare: the agent runs in a mount namespace with a resolv.conf of its own";
    testkit::Child dns;
    ASSERT_TRUE(dns.start({KR_PYTHON, std::string(KR_SOURCE_DIR) + "/tests/Sorvane/macsorvane/silent_name_server.py"}));
    ASSERT_TRUE(dns.waitForOutput("\n", 20s)) << dns.err();
    const std::string address = dns.out().substr(0, dns.out().find('\n'));
    // One try that waits half a minute: a lookup without a bound of its own
    // would hold the page that long.
    testkit::writeFile(home + "/resolv.conf", "nameserver " + address + "\noptions timeout:30 attempts:1\n");
    launcher = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                home + "/resolv.conf"};
    startServing();

    const std::string init = R"(send:X{"cmdType":2,"authKey":"","identifier":"slow","asDriver":0,)"
                             R"("serverAddr":"relay.silent.test","serverPort":1})";
    const auto begin = std::chrono::steady_clock::now();
    // Two lookups in a row and a version request: answered in that order.
    auto asking = std::async(std::launch::async, [&] {
        return wstest::wsClient({ws(), "--timeout", "60", "recv", init, init, "send:" + kVersionRequest, "recv:3"},
                                150s);
    });
    ASSERT_TRUE(dns.waitForOutput("query", 20s)) << dns.out();
    auto other = wstest::wsClient({ws(), "recv", "send:" + kVersionRequest, "recv"});
    EXPECT_EQ(wstest::received(other), (std::vector<std::string>{"0,welcome!", kVersionReply}));
    EXPECT_EQ(asking.wait_for(0s), std::future_status::timeout) << "the asking page still waits";

    const auto events = asking.get();
    const auto took = std::chrono::steady_clock::now() - begin;
    const std::string unresolved =
        "1{\"callType\":2,\"identifer\":\"slow\",\"param\":\"\",\"retValue\":4,\"type\":1}\n";
    EXPECT_EQ(wstest::received(events),
              (std::vector<std::string>{"0,welcome!", unresolved, unresolved, kVersionReply}));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 25)
        << "each lookup gives up at its bound, not at the name server's half minute";
}

TEST_F(AgentTest, PasswordsOfTheLaunchCommandNeverReachLogOrOutput) {
    const std::string plain =
        R"({"cmdType":512,"authKey":"","identifier":"s","pempwd":"Sekr1t\",\"x\":\"Sekr3t","proxyPwd":"Sekr2t"})";
    std::string encoded = "kavlin://";
    for (unsigned char ch : plain) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        encoded += buf;
    }
    const std::string quoted =
        R"("{\"cmdType\":512,\"authKey\":\"\",\"identifier\":\"s\",\"pempwd\":\"Sekr1t\\\",\\\"x\\\":\\\"Sekr3t\",\"proxyPwd\":\"Sekr2t\"}")";
    for (const std::string& command : {plain, encoded, quoted}) {
        SCOPED_TRACE(command);
        testkit::removeTree(home + "/Kavlinremote");
        startServing({command});
        agent.stop();
        const std::string all = log() + agent.out() + agent.err();
        EXPECT_EQ(all.find("Sekr"), std::string::npos) << all;
        EXPECT_NE(log().find("\"pempwd\":\"\""), std::string::npos) << log();
    }
}

}  // namespace

namespace {

// Replies and notices of one identifier: "r<bit>=<retValue>" and "n<code>=<text>".
std::vector<std::string> sessionEvents(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const std::string& f : frames) {
        Json::Value v;
        // Skips frames that do not start with 1, such as "0,welcome!", and those whose rest is not
        // JSON.
        if (f.empty() || f[0] != '1' || !Json::Reader().parse(f.substr(1), v)) continue;
        if (v["type"].asInt() == 1) out.push_back("r" + v["callType"].asString() + "=" + v["retValue"].asString());
        if (v["type"].asInt() == 2) out.push_back("n" + v["callType"].asString() + "=" + v["param"].asString());
    }
    return out;
}

// Lists the command numbers the relay recorded under `key`, in transcript order.
std::vector<int> relayCommands(RelayProcess& relay, const std::string& key) {
    std::vector<int> out;
    // Kept in a named variable so that the frames stay alive while the loop refers to them.
    const Json::Value transcript = relay.transcript(key);
    for (const auto& f : transcript["frames"]) out.push_back(f["cmd"].asInt());
    return out;
}

}  // namespace

TEST_F(AgentTest, APageDrivesASessionThroughTheRelayAndSigtermEndsItCleanly) {
    RelayProcess relay;
    startServing();
    // Requests differ in the command bits and the identifier alone. The same identifier ties the
    // later stop and disconnect to the session that the first request opened.
    auto request = [&](int cmdType, const std::string& id) {
        return "send:X{\"cmdType\":" + std::to_string(cmdType) + ",\"authKey\":\"\",\"identifier\":\"" + id +
               "\",\"asDriver\":0,\"serverAddr\":\"127.0.0.1\",\"serverPort\":" +
               std::to_string(relay.plainPort()) +
               ",\"isViewer\":1,\"isControl\":1,\"quality\":2,\"myName\":\"me\",\"peerName\":\"you\"}";
    };
    // InitRemoteInfo and StartRemote in one request, then StopRemote, then DisConnect.
    auto ev = wstest::wsClient({ws(), "recv", request(2 | 8, "e2e"), "recv:3", request(16, "e2e"), "recv:2",
                                request(128, "e2e"), "recv:2"});
    auto events = sessionEvents(wstest::received(ev));
    // The sorts below use fixed positions, so the count must be right first: 3 + 2 + 2 events,
    // with the welcome frame already left out.
    ASSERT_EQ(events.size(), 7u) << agent.out();
    // A notice may overtake the reply of the request that caused it.
    std::sort(events.begin(), events.begin() + 3);
    // Sorting stays within a group. The client waits for all frames of one request before it sends
    // the next, so events cannot move from one group to another.
    std::sort(events.begin() + 3, events.begin() + 5);
    std::sort(events.begin() + 5, events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"n0=connected", "r2=0", "r8=0", "n4=remotestopped", "r16=0",
                                                "n5=disconnected", "r128=0"}));
    // What the partner would have seen, in order: the answer to the relay's
    // settings first.
    EXPECT_EQ(relayCommands(relay, "e2e"),
              (std::vector<int>{8038, 8048, 8035, 8020, 8005, 8029}));

    // A session left connected when the agent is told to end.
    auto live = wstest::wsClient({ws(), "recv", request(2 | 8, "live"), "recv:3"});
    EXPECT_EQ(sessionEvents(wstest::received(live)).size(), 3u);
    // The client is done, yet the relay still counts the session as a member, so the signal meets
    // a live connection.
    ASSERT_TRUE(relay.waitMembers("live", 1));
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait(10s));
    EXPECT_EQ(agent.exitCode(), 0);
    // In a build with sanitizers, their reports go to standard error and would show up here.
    EXPECT_EQ(agent.err().find("Sanitizer"), std::string::npos) << agent.err();
}

namespace {

// The date in local time as YYYY-MM-DD, used to build the name of the day's log file.
std::string today() {
    char buf[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// The folder name mixes three-byte and two-byte UTF-8 sequences with a space. It lies below
// s_root, so it is removed with the suite, and SetUp() returns to the usual tree for the next
// test.
TEST_F(AgentTest, ApplicationTreeUnderANonAsciiFolderServesBothListeners) {
    // Paths are UTF-8 here: the settings file and the TLS files must be
    // found under a folder whose name is not ASCII.
    useTree(s_root + "/\xe6\xb5\x8b\xe8\xaf\x95 Jos\xc3\xa9");
    startServing();
    EXPECT_NE(agent.out().find("cert from " + resources() + "/websocket.pem"), std::string::npos) << agent.out();
    EXPECT_EQ(wstest::received(wstest::wsClient({ws(), "recv", "send:" + kVersionRequest, "recv"})),
              (std::vector<std::string>{"0,welcome!", kVersionReply}));
    EXPECT_EQ(wstest::received(wstest::wsClient({wss(), "--cafile", cert("ca.pem"), "recv"})),
              std::vector<std::string>{"0,welcome!"});
}

TEST_F(AgentTest, UnusableLogFolderLeavesTheAgentServing) {
    const std::string logDir = home + "/Kavlinremote";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool readOnly;
    } cases[] = {
        {"a file in place of the backup folder",
         [&] {
             fs::create_directories(logDir);
             testkit::writeFile(logDir + "/kavlinremote_bak", "x");
         },
         false},
        {"a folder named like the day's log file",
         [&] { fs::create_directories(logDir + "/kavlinremote.log." + today() + "-00000.log"); }, false},
        {"a folder that cannot be written", [&] { fs::create_directories(logDir); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::removeTree(logDir);
        c.prepare();
        if (c.readOnly) {
            if (::geteuid() == 0) {
                // Root writes anywhere, except on a read-only mount: one made
                // in a mount namespace of the agent's own, gone with it.
                const std::string script = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" && "
                                           "shift && exec \"$@\"";
                ASSERT_TRUE(agent.start({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", logDir, exe(),
                                         kDefaultCommand},
                                        {"HOME=" + home}));
                ASSERT_TRUE(agent.waitForOutput("serverstart success.", 20s)) << agent.out() << agent.err();
            } else {
                ::chmod(logDir.c_str(), 0555);
                startServing();
            }
        } else {
            startServing();
        }
        EXPECT_EQ(wstest::received(wstest::wsClient({ws(), "recv", "send:" + kVersionRequest, "recv"})),
                  (std::vector<std::string>{"0,welcome!", kVersionReply}));
        agent.stop();
        EXPECT_EQ(agent.exitCode(), 0);
        const std::string err = agent.err();
        EXPECT_NE(err.find("records go to standard error.|"), std::string::npos) << err;
        EXPECT_NE(err.find("msg=serverstart success.|"), std::string::npos) << err;
        ::chmod(logDir.c_str(), 0755);
    }
}

TEST_F(AgentTest, ReaderOfStandardOutputGoingAwayIsNotFatal) {
    // As in "agent | grep -m1 'serverstart success.'": the reader leaves after
    // the line it waited for, and the agent prints on.
    agent.pipeStdout();
    // The pipe is set up before the start so that the agent is born with it as standard output.
    // The test then reads the pipe itself instead of using waitForOutput().
    ASSERT_TRUE(start({kDefaultCommand}));
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The search runs over all text gathered so far, because the awaited line may be split between
    // two reads.
    while (seen.find("serverstart success.") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{agent.outPipe(), POLLIN, 0};
        // Waits in steps of 100 ms so that the deadline is looked at again even when the agent
        // prints nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(agent.outPipe(), buf, sizeof buf);
        // Zero means the agent closed its end; the assertion after the loop then decides.
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(seen.find("serverstart success."), std::string::npos) << seen << agent.err();
    // From here on, a write to standard output has no reader and raises SIGPIPE or fails with
    // EPIPE.
    agent.closeOutPipe();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(wstest::received(wstest::wsClient({ws(), "recv", "send:" + kVersionRequest, "recv"})),
                  (std::vector<std::string>{"0,welcome!", kVersionReply}));
    EXPECT_TRUE(agent.running());
    agent.stop();
    // A process killed by SIGPIPE would show that signal here instead of ending by its own exit.
    EXPECT_EQ(agent.termSignal(), 0);
    EXPECT_EQ(agent.exitCode(), 0);
}

TEST_F(AgentTest, LaunchCommandCannotForgeLogLines) {
    const std::string forged = "[Error][00:00:00.000000][0x1][]:forged| msg=owned|";
    // Every character is percent-encoded, so the quotes, brackets and bars of the forged record
    // pass through the JSON untouched until they are decoded.
    std::string encoded;
    for (char ch : forged) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
        encoded += buf;
    }
    // Decoded, the identifier is an x, a line feed, the forged record, a carriage return and a
    // zero byte. Logged raw, the line feed would put the record on a line of its own.
    startServing({"kavlin://{\"cmdType\":0,\"authKey\":\"\",\"identifier\":\"x%0A" + encoded + "%0D%00\"}"});
    agent.stop();
    const std::string l = log();
    // The control characters appear as the visible text \n, \r and \x00, which keeps the whole
    // identifier within one record.
    EXPECT_NE(l.find("x\\n" + forged + "\\r\\x00"), std::string::npos) << l;
    std::istringstream lines(l);
    // rfind() with position 0 can match at the start of the line only, so a result of 0 would mean
    // that a line begins with the forged record.
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("[Error][00:00:00.000000]", 0), 0u) << line;
    EXPECT_EQ(agent.err().find("\n" + forged), std::string::npos) << agent.err();
}

}  // namespace

namespace {

TEST_F(AgentTest, OnlyTheAgentsOwnUserMayConnect) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    startServing();
    for (const std::vector<std::string>& target :
         {std::vector<std::string>{ws()}, std::vector<std::string>{wss(), "--cafile", cert("ca.pem")}}) {
        SCOPED_TRACE(target[0]);
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      KR_PYTHON, wstest::clientScript()};
        argv.insert(argv.end(), target.begin(), target.end());
        argv.push_back("recv");
        auto r = testkit::run(argv, 20s);
        EXPECT_EQ(wstest::lastEvent(wstest::parseEvents(r.out)), "error") << r.out << r.err;
        std::vector<std::string> own = target;
        own.push_back("recv");
        EXPECT_EQ(wstest::received(wstest::wsClient(own)), std::vector<std::string>{"0,welcome!"});
    }
    agent.stop();
    EXPECT_NE(log().find("msg=connection of another user refused.|"), std::string::npos) << log();
}

// A network namespace of the test's own, whose loopback interface also
// carries a second, non-loopback address.
struct TestNamespace {
    std::string name = "kr-agent-" + std::to_string(::getpid());
    bool ok = false;
    TestNamespace() {
        ok = testkit::run({"/usr/sbin/ip", "netns", "add", name}, 10s).exitCode == 0 &&
             testkit::run({"/usr/sbin/ip", "-n", name, "link", "set", "lo", "up"}, 10s).exitCode == 0 &&
             testkit::run({"/usr/sbin/ip", "-n", name, "addr", "add", "10.77.0.1/32", "dev", "lo"}, 10s).exitCode == 0;
    }
    ~TestNamespace() { testkit::run({"/usr/sbin/ip", "netns", "del", name}, 10s); }
    std::vector<std::string> exec(const std::vector<std::string>& argv) const {
        std::vector<std::string> all{"/usr/sbin/ip", "netns", "exec", name};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
};

TEST_F(AgentTest, AnotherAddressIsServedOnlyWhenTheSettingNamesOne) {
    if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip for a namespace";
    TestNamespace ns;
    ASSERT_TRUE(ns.ok);
    struct Case {
        const char* serverport;
        const char* from;
        const char* url;
        bool served;
    } cases[] = {
        // A peer from another address reaching the loopback listener.
        {"127.0.0.1:18600,", "10.77.0.1", "ws://127.0.0.1:18600/", false},
        {"127.0.0.1:18600,", "127.0.0.1", "ws://127.0.0.1:18600/", true},
        {"18600,", "10.77.0.1", "ws://127.0.0.1:18600/", false},
        // The setting names the other address: its peers are served.
        {"10.77.0.1:18600,", "10.77.0.1", "ws://10.77.0.1:18600/", true},
        {"0.0.0.0:18600,", "10.77.0.1", "ws://127.0.0.1:18600/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.serverport) + " from " + c.from);
        testkit::removeTree(home + "/Kavlinremote");
        writeIni(c.serverport);
        ASSERT_TRUE(agent.start(ns.exec({exe(), kDefaultCommand}), {"HOME=" + home}));
        ASSERT_TRUE(agent.waitForOutput("serverstart success.", 20s)) << agent.out() << agent.err();
        auto r = testkit::run(ns.exec({KR_PYTHON, wstest::clientScript(), c.url, "--bind", c.from, "recv"}), 20s);
        auto events = wstest::parseEvents(r.out);
        if (c.served)
            EXPECT_EQ(wstest::received(events), std::vector<std::string>{"0,welcome!"}) << r.out << r.err;
        else
            EXPECT_EQ(wstest::lastEvent(events), "error") << r.out << r.err;
        agent.stop();
        EXPECT_EQ(log().find("msg=connection from another address refused.|") != std::string::npos, !c.served);
    }
}

TEST_F(AgentTest, OrderlyStopClosesBothListenersBeforeItWaits) {
    startServing();
    // A page that neither reads nor answers the closing handshake keeps the
    // plain listener's stop waiting for its whole bound.
    wstest::RawWsClient stubborn;
    // The client stays open until the end of the test, so the plain listener cannot finish its
    // stop early.
    ASSERT_TRUE(stubborn.open(plainPort)) << stubborn.responseHead();
    agent.signal(SIGTERM);
    // Gives the stop time to begin, while the silent client still holds it up. The TLS attempt
    // therefore falls into the wait, and a TLS listener closed only after it would still answer.
    std::this_thread::sleep_for(500ms);
    auto ev = wstest::wsClient({wss(), "--cafile", cert("ca.pem"), "recv", "send:" + kVersionRequest, "recv"});
    EXPECT_EQ(wstest::lastEvent(ev), "error") << "the TLS listener still served during the stop";
    EXPECT_TRUE(wstest::received(ev).empty());
    ASSERT_TRUE(agent.wait(10s));
    EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
