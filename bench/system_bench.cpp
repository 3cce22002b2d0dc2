// Whole-system benchmarks on two real agents joined through the test relay,
// with the fake sibling programs at both ends of the main pair:
//   setup       StartRemote on both pages to the viewer program's first byte,
//               relay and direct route, against the bare hops and the
//               programs alone;
//   memory      resident size of an agent idle, with 1 and 100 initialised
//               sessions and with 1 and 10 live relay channels, against
//               python3 idle;
//   leak        resident size after batches of sessions that the registry
//               released;
//   throughput  the main pair's bytes from the server program to the viewer
//               program, through the python relay and through socat as the
//               relay's data hop, against socat in place of the whole path.
// Run by hand through bench/system_bench.sh; see bench/README.md.
#include "SystemAgent.h"
#include "TestPage.h"
#include "held_port.h"
#include "relay_process.h"
#include "test_socket.h"
#include "wait_for.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const auto kBound = 90s;

// ----- measuring

long long nowNs() {
    // steady_clock is CLOCK_MONOTONIC, the clock of the fakes' "mono_ns".
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Resident {
    long rssKiB = 0;
    long hwmKiB = 0;
};

Resident resident(pid_t pid) {
    Resident r;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:" && in >> value) r.rssKiB = value;
        if (key == "VmHWM:" && in >> value) r.hwmKiB = value;
    }
    return r;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / ::sysconf(_SC_CLK_TCK);
}

std::string mib(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", kib / 1024.0);
    return text;
}

struct Summary {
    double min = 0, median = 0, p90 = 0, max = 0;
};

Summary summarize(std::vector<double> v) {
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[static_cast<std::size_t>(std::ceil(q * v.size())) - 1]; };
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.p90 = at(0.9);
    return s;
}

std::string fixed(double v, int digits = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

void fail(const std::string& what) { throw std::runtime_error(what); }

void waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound, const std::string& what) {
    if (!testkit::waitFor(done, bound)) fail("timed out: " + what);
}

// Every "<what> mono_ns=<n>" of a fake's log, in order (what may be a
// pattern).
std::vector<long long> marks(const std::string& log, const std::string& what) {
    std::vector<long long> out;
    const std::regex line(what + " mono_ns=([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out.push_back(std::stoll((*it)[it->size() - 1]));
    return out;
}

const char* const kStreamAt = "stream at n=[0-9]+";

// The bytes the viewer program had at its n-th (from 1) "stream at" mark.
long long streamAtBytes(const std::string& log, std::size_t n) {
    const std::regex line("stream at n=([0-9]+) mono_ns");
    std::size_t seen = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        if (++seen == n) return std::stoll((*it)[1]);
    fail("no stream mark #" + std::to_string(n));
    return 0;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ----- two agents, their pages and the relay

enum class Route { Relay, Direct };

class Rig {
public:
    explicit Rig(const std::vector<std::string>& env) {
        for (SystemAgent* a : {&viewer, &server}) {
            a->setEnv(env);
            if (!a->start()) fail(a->name() + " did not start: " + a->err());
        }
        if (!viewerPage.open(viewer.url()) || !serverPage.open(server.url())) fail("a page did not open");
    }

    void prepare(const std::string& id, Route route) {
        for (auto& side : sides()) {
            if (route == Route::Direct &&
                (side.page.setParam(id, 3, "1") != 0 || side.page.initDirectInfo(id, false) != 0))
                fail("direct set-up refused for " + id);
            if (side.page.initRemoteInfo(id, side.viewer, "127.0.0.1", relay.plainPort()) != 0)
                fail("InitRemoteInfo refused for " + id);
        }
    }

    // StartRemote on both pages at once; the moment the first went out.
    long long launch(const std::string& id) {
        const long long t0 = nowNs();
        viewerPage.requestStartRemote(id, true);
        serverPage.requestStartRemote(id, false);
        for (auto& side : sides())
            if (side.page.waitReply(0x8) != 0) fail("StartRemote refused for " + id);
        return t0;
    }

    // The n-th (from 1) moment of a mark in the viewer program's log.
    long long viewerMark(const std::string& what, std::size_t n) {
        std::vector<long long> seen;
        waitUntil([&] { return (seen = marks(viewer.fakeLog("tamblor"), what)).size() >= n; }, kBound,
                  "the viewer program's " + what + " #" + std::to_string(n) + "\n" + viewer.fakeLog("tamblor"));
        return seen[n - 1];
    }

    // "transfer" (relay) or "direct", from the viewer page's success notice.
    std::string connType() {
        std::string text;
        if (!viewerPage.waitNotice(3, &text, kBound)) fail("no viewer success notice: " + viewerPage.noticeList());
        const std::size_t at = text.find("conntype=");
        return at == std::string::npos ? text : text.substr(at + 9, text.find('|', at) - at - 9);
    }

    void stop(const std::string& id) {
        if (viewerPage.stopRemote(id) != 0) fail("StopRemote refused for " + id);
        for (auto& side : sides())
            if (!side.page.waitNotice(4, nullptr, kBound)) fail("no stop notice: " + side.page.noticeList());
    }

    RelayProcess relay;
    SystemAgent viewer{"bench-viewer"};
    SystemAgent server{"bench-server"};
    TestPage viewerPage;
    TestPage serverPage;

private:
    struct Side {
        TestPage& page;
        bool viewer;
    };
    std::vector<Side> sides() { return {{viewerPage, true}, {serverPage, false}}; }
};

std::string sessionId(const std::string& stem, int i) {
    return "bench-" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(i);
}

// ----- peers started by the bench itself

std::string fake(const char* script) { return std::string(KR_FAKES_DIR) + "/" + script; }

// The two fake programs joined by `hops` socat processes in a row (none:
// straight), started by the benchmark with their records in dir; the clock
// starts when the viewer program is started, its server already listening.
class StraightPath {
public:
    StraightPath(const std::string& dir, const std::vector<std::string>& env, int hops) : m_dir(dir) {
        std::vector<std::string> all{"FAKE_DIR=" + dir};
        all.insert(all.end(), env.begin(), env.end());
        int target = testkit::freePort();
        start(m_server, {KR_PYTHON, fake("fake_server.py"), "-rfbport", std::to_string(target)}, all);
        waitUntil([&] { return log("drellmont").find("listening") != std::string::npos; }, kBound,
                  "the server program listening");
        for (int i = 0; i < hops; ++i) {
            const int listen = testkit::freePort();
            m_socats.push_back(std::make_unique<testkit::Child>());
            start(*m_socats.back(),
                  {"/usr/bin/socat", "-b16384",
                   "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,nodelay",
                   "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay"},
                  {});
            waitListening(listen);
            target = listen;
        }
        m_t0 = nowNs();
        start(m_viewer, {KR_PYTHON, fake("fake_viewer.py"), "127.0.0.1:" + std::to_string(target)}, all);
    }
    ~StraightPath() {
        m_viewer.stop();
        for (auto& s : m_socats) s->stop();
        m_server.stop();
    }

    long long started() const { return m_t0; }
    std::string log(const std::string& program) const { return testkit::readFile(m_dir + "/" + program + ".log"); }
    long long viewerMark(const std::string& what) {
        std::vector<long long> seen;
        waitUntil([&] { return !(seen = marks(log("tamblor"), what)).empty(); }, kBound,
                  "the straight viewer program's " + what + "\n" + log("tamblor"));
        return seen.front();
    }

private:
    static void start(testkit::Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        if (!child.start(argv, env)) fail("cannot start " + argv[0]);
    }
    // Read from the kernel's table: a probe connection would be the one
    // connection that socat serves.
    static void waitListening(int port) {
        char local[32];
        std::snprintf(local, sizeof local, "0100007F:%04X", port);
        waitUntil(
            [&] {
                std::ifstream in("/proc/net/tcp");
                for (std::string line; std::getline(in, line);) {
                    std::istringstream fields(line);
                    std::string slot, address, remote, state;
                    if (fields >> slot >> address >> remote >> state && address == local && state == "0A")
                        return true;
                }
                return false;
            },
            kBound, "socat listening on " + std::to_string(port));
    }

    std::string m_dir;
    testkit::Child m_server, m_viewer;
    std::vector<std::unique_ptr<testkit::Child>> m_socats;
    long long m_t0 = 0;
};

// A stand-in for the agent's message pump, which the viewer program talks
// to while it connects to its target: a websocket server that reads and
// answers nothing.
class PumpStandIn {
public:
    PumpStandIn() {
        static const char* const script =
            "import asyncio, websockets\n"
            "async def drain(ws, *path):\n"
            "    async for _ in ws:\n"
            "        pass\n"
            "async def main():\n"
            "    async with websockets.serve(drain, '127.0.0.1', 0) as server:\n"
            "        print('port', server.sockets[0].getsockname()[1], flush=True)\n"
            "        await asyncio.Future()\n"
            "asyncio.run(main())\n";
        if (!m_child.start({KR_PYTHON, "-c", script}) || !m_child.waitForOutput("\n", kBound))
            fail("the pump stand-in did not start: " + m_child.err());
        m_port = std::stoi(m_child.out().substr(m_child.out().find(' ') + 1));
    }
    int port() const { return m_port; }

private:
    testkit::Child m_child;
    int m_port = 0;
};

// Each fake program's own start, the two launched at the same moment as a
// session's agents launch them: the screen server's from its launch to
// listening, the viewer's (with its pump link, as the agent starts it) from
// its launch to its connect, to a listener of the benchmark's. In ms.
struct ProgramStarts {
    double server = 0, viewer = 0;
    double slower() const { return std::max(server, viewer); }
};

ProgramStarts programStarts(const PumpStandIn& pump) {
    const std::string dir = testkit::makeTempDir("bench-starts");
    const std::vector<std::string> env{"FAKE_DIR=" + dir};
    const auto markIn = [&](const std::string& program, const std::string& what) {
        std::vector<long long> seen;
        const std::string path = dir + "/" + program + ".log";
        waitUntil([&] { return !(seen = marks(testkit::readFile(path), what)).empty(); }, kBound,
                  "the " + program + " program's " + what + "\n" + testkit::readFile(path));
        return seen.front();
    };
    ProgramStarts out;
    {
        TestListener target;
        testkit::Child server, viewer;
        const long long serverLaunched = nowNs();
        if (!server.start({KR_PYTHON, fake("fake_server.py"), "-rfbport", std::to_string(testkit::freePort())}, env))
            fail("cannot start the screen server program");
        const long long viewerLaunched = nowNs();
        if (!viewer.start({KR_PYTHON, fake("fake_viewer.py"), "-parentport", std::to_string(pump.port()),
                           "-contollerid", "1", "127.0.0.1:" + std::to_string(target.port())},
                          env))
            fail("cannot start the viewer program");
        out.server = (markIn("drellmont", "listening") - serverLaunched) / 1e6;
        out.viewer = (markIn("tamblor", "connected") - viewerLaunched) / 1e6;
        viewer.stop();
        server.stop();
    }
    testkit::removeTree(dir);
    return out;
}

// The 78-byte packet a relay leg opens with.
std::string relayPacket(char kind, const std::string& key) {
    std::string p(1, kind);
    p += key + std::string(64 - key.size(), ' ');
    return p + "==" + "900000001" + "==";
}

// A TCP connect and a round trip through the relay's data service: two legs
// present the same key, each reads its answer, one byte crosses.
double relayHopMs(RelayProcess& relay, int i) {
    const std::string key = sessionId("hop", i);
    const long long t0 = nowNs();
    TestSocket a = TestSocket::connectTo(relay.plainPort());
    TestSocket b = TestSocket::connectTo(relay.plainPort());
    if (!a.sendAll(relayPacket('e', key)) || !b.sendAll(relayPacket('f', key))) fail("relay hop: send");
    if (a.recvExact(78).size() != 78 || b.recvExact(78).size() != 78) fail("relay hop: answer");
    a.sendAll("x");
    if (b.recvExact(1) != "x") fail("relay hop: byte");
    return (nowNs() - t0) / 1e6;
}

// A TCP connect on loopback and a round trip of the same 78-byte packet.
double lanHopMs() {
    TestListener listener;
    const long long t0 = nowNs();
    TestSocket a = TestSocket::connectTo(listener.port());
    TestSocket b = listener.accept();
    const std::string packet = relayPacket('e', "lan");
    a.sendAll(packet);
    if (b.recvExact(78) != packet) fail("lan hop: packet");
    b.sendAll(packet);
    if (a.recvExact(78) != packet) fail("lan hop: answer");
    return (nowNs() - t0) / 1e6;
}

// ----- the benchmarks

// The last column: how far the row's median lies above the given floor's.
void printRow(const std::string& name, const std::vector<double>& ms, double floorMedian) {
    const Summary s = summarize(ms);
    std::cout << "| " << name << " | " << ms.size() << " | " << fixed(s.min) << " | " << fixed(s.median) << " | "
              << fixed(s.p90) << " | " << fixed(s.max) << " | ";
    if (floorMedian > 0) std::cout << (s.median >= floorMedian ? "+" : "") << fixed(s.median - floorMedian) << " ms";
    std::cout << " |\n";
}

void benchSetup(int sessions) {
    std::cout << "## set-up time, " << sessions << " sessions per route; load " << loadAverage() << "\n";
    Rig rig({});
    std::vector<double> hop, lan, programs;
    for (int i = 0; i < sessions; ++i) {
        hop.push_back(relayHopMs(rig.relay, i));
        lan.push_back(lanHopMs());
    }
    for (int i = 0; i < sessions; ++i) {
        const std::string dir = testkit::makeTempDir("bench-programs");
        {
            StraightPath path(dir, {}, 0);
            programs.push_back((path.viewerMark("first byte") - path.started()) / 1e6);
        }
        testkit::removeTree(dir);
    }
    std::cout << "| path | runs | min ms | median ms | p90 ms | max ms | median over the slower program's start |\n";
    std::size_t firstBytes = 0;
    PumpStandIn pump;
    for (Route route : {Route::Relay, Route::Direct}) {
        const bool direct = route == Route::Direct;
        // Each session follows a launch of the two programs alone, so that
        // both see the machine's load of the same moment.
        std::vector<double> ms, serverStarts, viewerStarts, slower, over;
        std::map<std::string, int> kinds;
        std::vector<Resident> v, s;
        for (int i = 0; i < sessions; ++i) {
            const ProgramStarts starts = programStarts(pump);
            serverStarts.push_back(starts.server);
            viewerStarts.push_back(starts.viewer);
            slower.push_back(starts.slower());
            const std::string id = sessionId(direct ? "direct" : "relay", i);
            rig.prepare(id, route);
            const long long t0 = rig.launch(id);
            ms.push_back((rig.viewerMark("first byte", ++firstBytes) - t0) / 1e6);
            over.push_back(ms.back() - slower.back());
            ++kinds[rig.connType()];
            rig.stop(id);
            v.push_back(resident(rig.viewer.pid()));
            s.push_back(resident(rig.server.pid()));
        }
        std::cout << (direct ? "direct" : "relay") << " route, routes taken:";
        for (auto& k : kinds) std::cout << " " << k.first << "=" << k.second;
        std::cout << "; resident MiB after session 1 / " << sessions << ": viewer agent " << mib(v.front().rssKiB)
                  << " / " << mib(v.back().rssKiB) << ", server agent " << mib(s.front().rssKiB) << " / "
                  << mib(s.back().rssKiB) << "\n";
        printRow(direct ? "agents, direct (loopback)" : "agents, relay", ms, summarize(slower).median);
        printRow("floor: the screen server alone, launch to listening", serverStarts, 0);
        printRow("floor: the viewer alone, launch to its connect", viewerStarts, 0);
        printRow("floor: the slower of the two, per run", slower, 0);
        printRow("each session over the slower program's start just before it", over, 0);
        if (direct) {
            printRow("hop: TCP connect + 78-byte round trip", lan, 0);
        } else {
            printRow("hop: 2 legs joined by the test relay, 1 byte across", hop, 0);
        }
    }
    printRow("the fake programs alone, straight (viewer launch to first byte)", programs, 0);
    std::cout << "goal: each route's median at most the slower program's start + 20 ms\n";
    std::cout << "load after: " << loadAverage() << "\n";
}

// An agent in an application tree of its own with the build's serverset.ini
// and websocket pair, the control listeners moved to free ports: the plain
// one alone ("port,"), or the plain and the TLS one as installed. Its
// resident size 2 s after it serves.
Resident idleAsInstalled(bool withTls) {
    namespace fs = boost::filesystem;
    const std::string root = testkit::makeTempDir("bench-installed");
    const fs::path app(KR_APP_DIR);
    const fs::path contents = fs::path(root) / "KavlinRemote.app" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    fs::create_directories(fs::path(root) / "home");
    const fs::path exe = contents / "MacOS" / "KavlinRemote";
    fs::copy_file(app / "Contents" / "MacOS" / "KavlinRemote", exe);
    for (const char* file : {"websocket.pem", "websocket.key"})
        fs::copy_file(app / "Contents" / "Resources" / file, contents / "Resources" / file);
    const std::string ports = "serverport=127.0.0.1:" + std::to_string(testkit::freePort()) + "," +
                              (withTls ? "127.0.0.1:" + std::to_string(testkit::freePort()) : std::string());
    const std::string ini = testkit::readFile((app / "Contents" / "Resources" / "serverset.ini").string());
    testkit::writeFile((contents / "Resources" / "serverset.ini").string(),
                      std::regex_replace(ini, std::regex("serverport=[^\n]*"), ports));
    testkit::Child agent;
    agent.start({exe.string(), R"({"cmdType":-1, "authKey":""})"}, {"HOME=" + root + "/home"});
    const bool serving = agent.waitForOutput("serverstart success.", kBound);
    std::this_thread::sleep_for(2s);  // settle: the figures are of an idle process
    const Resident r = resident(agent.pid());
    const std::string out = agent.out();
    agent.stop();
    testkit::removeTree(root);
    std::size_t listeners = 0;
    for (std::size_t at = out.find("Started on port"); at != std::string::npos; at = out.find("Started on port", at + 1))
        ++listeners;
    if (!serving || listeners != (withTls ? 2u : 1u)) fail("the installed agent did not start its listeners: " + out);
    return r;
}

void benchMemory() {
    std::cout << "## resident size; load " << loadAverage() << "\n"
              << "| process | VmRSS MiB | VmHWM MiB | VmRSS per added session, KiB |\n";
    // The increment is over the row named `from`, per session added since.
    const auto row = [](const std::string& name, const Resident& r, const Resident* from = nullptr, int added = 0) {
        std::cout << "| " << name << " | " << mib(r.rssKiB) << " | " << mib(r.hwmKiB) << " | ";
        if (from) std::cout << (r.rssKiB - from->rssKiB) / added;
        std::cout << " |\n";
    };
    testkit::Child python;
    python.start({KR_PYTHON, "-c", "import time; time.sleep(600)"});
    {
        Rig rig({});
        std::this_thread::sleep_for(2s);  // settle: the figures are of an idle process
        row("python3 idle", resident(python.pid()));
        Resident before = resident(rig.viewer.pid());
        row("agent at start, idle", before);
        row("agent as installed, idle, plain listener only", idleAsInstalled(false));
        row("agent as installed, idle, plain and TLS listeners", idleAsInstalled(true));
        int n = 0;
        for (int target : {1, 100}) {
            const int from = n;
            for (; n < target; ++n)
                if (rig.viewerPage.initRemoteInfo(sessionId("idle", n), true, "127.0.0.1", rig.relay.plainPort()) != 0)
                    fail("InitRemoteInfo refused");
            std::this_thread::sleep_for(1s);
            const Resident now = resident(rig.viewer.pid());
            row("agent, " + std::to_string(target) + " idle session(s) initialised", now, &before, n - from);
            before = now;
        }
    }
    python.stop();
    Rig rig({});
    std::this_thread::sleep_for(2s);
    Resident v = resident(rig.viewer.pid()), s = resident(rig.server.pid());
    row("viewer agent, no session", v);
    row("server agent, no session", s);
    int n = 0;
    for (int target : {1, 10}) {
        const int from = n;
        for (; n < target; ++n) {
            const std::string id = sessionId("live", n);
            rig.prepare(id, Route::Relay);
            rig.launch(id);
            rig.viewerMark("first byte", n + 1);
            if (rig.connType() != "transfer") fail("a live session did not go through the relay");
        }
        std::this_thread::sleep_for(1s);
        const Resident v2 = resident(rig.viewer.pid()), s2 = resident(rig.server.pid());
        row("viewer agent, " + std::to_string(target) + " live relay channel(s)", v2, &v, n - from);
        row("server agent, " + std::to_string(target) + " live relay channel(s)", s2, &s, n - from);
        v = v2;
        s = s2;
    }
    std::cout << "load after: " << loadAverage() << "\n";
}

// Batches of sessions, each started, joined, stopped and then left until the
// viewer's registry releases the idle controllers (120 s after their last
// use): memory that released sessions leave behind grows with every batch,
// while memory the allocator merely keeps is reused by the next. The
// server's side releases its controllers 120 s after the viewer's side
// closed their command connections, so later; its count shows how many.
void benchLeak(int batches, int sessions) {
    std::cout << "## resident size across released sessions, " << batches << " batches of " << sessions
              << "; load " << loadAverage() << "\n"
              << "| after | viewer agent VmRSS MiB | server agent VmRSS MiB | controllers released |\n";
    Rig rig({});
    std::this_thread::sleep_for(2s);
    const auto row = [&](const std::string& name) {
        std::cout << "| " << name << " | " << mib(resident(rig.viewer.pid()).rssKiB) << " | "
                  << mib(resident(rig.server.pid()).rssKiB) << " | " << count(rig.viewer.log(), "overtime=") << " / "
                  << count(rig.server.log(), "overtime=") << " |" << std::endl;
    };
    row("start");
    int n = 0;
    for (int b = 1; b <= batches; ++b) {
        for (int i = 0; i < sessions; ++i, ++n) {
            const std::string id = sessionId("leak", n);
            rig.prepare(id, Route::Relay);
            rig.launch(id);
            rig.viewerMark("first byte", n + 1);
            rig.connType();
            rig.stop(id);
        }
        row("batch " + std::to_string(b) + " stopped");
        try {
            waitUntil(
                [&] { return count(rig.viewer.log(), "overtime=") >= static_cast<std::size_t>(n); }, 200s,
                "the release of the idle controllers");
        } catch (const std::exception&) {
            row("no release");
            for (SystemAgent* a : {&rig.viewer, &rig.server}) {
                const std::string log = a->log();
                const std::size_t at = log.rfind("handleCheckController");
                std::cout << a->name() << ", last idle check: "
                          << (at == std::string::npos ? "none" : log.substr(log.rfind('\n', at) + 1, 300)) << "\n";
            }
            throw;
        }
        // A released controller is joined and closed at the next idle check.
        std::this_thread::sleep_for(12s);
        row("batch " + std::to_string(b) + " released");
    }
    std::cout << "load after: " << loadAverage() << "\n";
}

// From the viewer program's mark at a quarter of the stream to its end:
// what the path held before the viewer program began to read (the agents
// start it after the server's program) arrives in a burst, outside this.
double mbPerSecond(const std::string& log, std::size_t n, long long bytes, long long atNs, long long endNs) {
    return (bytes - streamAtBytes(log, n)) / ((endNs - atNs) / 1e9) / 1e6;
}

void benchThroughput(long long bytes, int runs) {
    std::cout << "## main pair throughput, server program to viewer program, " << (bytes >> 20) << " MiB, " << runs
              << " runs; load " << loadAverage() << "\n";
    const std::vector<std::string> env{"FAKE_STREAM_DRELLMONT=" + std::to_string(bytes), "FAKE_STREAM_TAMBLOR=0",
                                       "FAKE_STREAM_DIGEST=0", "FAKE_STREAM_MARK=" + std::to_string(bytes / 4)};
    Rig rig(env);
    Json::Value hopOn, hopOff;
    hopOn["op"] = hopOff["op"] = "data_hop";
    for (const char* arg : {"/usr/bin/socat", "-b16384", "FD:{a}", "FD:{b}"}) hopOn["argv"].append(arg);
    hopOff["argv"] = Json::Value(Json::arrayValue);

    enum Config { OursPython, OursSocatHop, Socat1, Socat3, kConfigs };
    const char* names[kConfigs] = {"agents + python relay", "agents + socat as relay hop", "socat, 1 hop",
                                   "socat, 3 hops"};
    std::vector<double> rate[kConfigs];
    // Per path through the agents: the share of one core that the viewer's
    // agent, the server's agent and the python relay used while it streamed.
    enum Process { ViewerAgent, ServerAgent, PythonRelay, kProcesses };
    std::vector<double> cpu[2][kProcesses];
    std::size_t streams = 0;
    int session = 0;
    const auto ours = [&](bool socatHop) {
        rig.relay.request(socatHop ? hopOn : hopOff);
        const std::string id = sessionId("tput", session++);
        rig.prepare(id, Route::Relay);
        rig.launch(id);
        ++streams;
        const pid_t pids[kProcesses] = {rig.viewer.pid(), rig.server.pid(), rig.relay.pid()};
        const long long at = rig.viewerMark(kStreamAt, streams);
        double before[kProcesses];
        for (int p = 0; p < kProcesses; ++p) before[p] = cpuSeconds(pids[p]);
        const long long sampled = nowNs(), end = rig.viewerMark("stream end", streams);
        const double wall = (nowNs() - sampled) / 1e9;
        for (int p = 0; p < kProcesses; ++p) cpu[socatHop][p].push_back(100 * (cpuSeconds(pids[p]) - before[p]) / wall);
        if (rig.connType() != "transfer") fail("the session did not go through the relay");
        const std::string log = rig.viewer.fakeLog("tamblor");
        if (count(log, "stream recv n=" + std::to_string(bytes) + " ") < streams) fail("bytes lost: " + log);
        rig.stop(id);
        return mbPerSecond(log, streams, bytes, at, end);
    };
    const auto straight = [&](int hops) {
        const std::string dir = testkit::makeTempDir("bench-straight");
        double r = 0;
        {
            StraightPath path(dir, env, hops);
            const long long at = path.viewerMark(kStreamAt), end = path.viewerMark("stream end");
            r = mbPerSecond(path.log("tamblor"), 1, bytes, at, end);
            if (path.log("tamblor").find("stream recv n=" + std::to_string(bytes) + " ") == std::string::npos)
                fail("bytes lost on the straight path: " + path.log("tamblor"));
        }
        testkit::removeTree(dir);
        return r;
    };
    for (int run = 0; run < runs; ++run) {
        std::cout << "run " << run + 1 << " (load " << loadAverage() << "):";
        for (int k = 0; k < kConfigs; ++k) {
            const int c = (k + run) % kConfigs;  // each run starts with the next one
            const double r = c == OursPython     ? ours(false)
                             : c == OursSocatHop ? ours(true)
                             : c == Socat1       ? straight(1)
                                                 : straight(3);
            rate[c].push_back(r);
            std::cout << " " << names[c] << " " << fixed(r, 0);
        }
        std::cout << " MB/s\n";
    }
    std::cout << "| path | MB/s min / median / max | / socat 1 hop min / median / max | / socat 3 hops median |\n";
    for (int c = 0; c < kConfigs; ++c) {
        std::vector<double> r1, r3;
        for (int run = 0; run < runs; ++run) {
            r1.push_back(rate[c][run] / rate[Socat1][run]);
            r3.push_back(rate[c][run] / rate[Socat3][run]);
        }
        const Summary s = summarize(rate[c]), q1 = summarize(r1), q3 = summarize(r3);
        std::cout << "| " << names[c] << " | " << fixed(s.min, 0) << " / " << fixed(s.median, 0) << " / "
                  << fixed(s.max, 0) << " | " << fixed(q1.min, 2) << " / " << fixed(q1.median, 2) << " / "
                  << fixed(q1.max, 2) << " | " << fixed(q3.median, 2) << " |\n";
    }
    for (int hop = 0; hop < 2; ++hop)
        std::cout << "CPU while streaming, median % of one core, " << names[hop] << ": viewer agent "
                  << fixed(summarize(cpu[hop][ViewerAgent]).median, 0) << ", server agent "
                  << fixed(summarize(cpu[hop][ServerAgent]).median, 0) << ", python relay "
                  << fixed(summarize(cpu[hop][PythonRelay]).median, 0) << "\n";
    std::cout << "load after: " << loadAverage() << "\n";
}

int usage() {
    std::cerr << "usage: system_bench setup [--sessions N] | memory | throughput [--mib N] [--runs N] |\n"
                 "       leak [--runs BATCHES] [--sessions N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string what = argv[1];
    int sessions = 20, runs = 5;
    long long mibs = 256;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--sessions") sessions = std::atoi(argv[i + 1]);
        else if (opt == "--runs") runs = std::atoi(argv[i + 1]);
        else if (opt == "--mib") mibs = std::atoll(argv[i + 1]);
        else return usage();
    }
    try {
        if (what == "setup") benchSetup(sessions);
        else if (what == "memory") benchMemory();
        else if (what == "leak") benchLeak(runs, sessions);
        else if (what == "throughput") benchThroughput(mibs << 20, runs);
        else return usage();
    } catch (const std::exception& e) {
        std::cerr << "system_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
