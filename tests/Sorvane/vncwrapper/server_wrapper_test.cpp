// The screen-server launcher against the fake server installed in the
// application tree.

#include "LauncherTestSupport.h"

#include "vncwrapper/FileTransferWrapper.h"
#include "vncwrapper/VNCServerWrapper.h"
#include "vncwrapper/VNCViewerWrapper.h"

#include "util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <locale>

using namespace launcher_test;

namespace {

const std::vector<std::string> kServerArgsAfterPort = {
    "-desktop", "remoteserver", "-donotloadproxy", "-rfbnoauth", "-restartonuserswitch", "N",
    "-unicodekeyboard", "0", "-keyboardloading", "n", "-pressmodsforkeys", "n", "-eventtap", "3",
    "-eventsource", "2", "-swapbuttons", "-rendezvous", "y"};

std::vector<std::string> serverArgv(int port) {
    std::vector<std::string> v = {"-fromengine", "-rfbport", std::to_string(port)};
    v.insert(v.end(), kServerArgsAfterPort.begin(), kServerArgsAfterPort.end());
    return v;
}

// Groups digits in threes, as some user locales do.
struct Grouping : std::numpunct<wchar_t> {
    std::string do_grouping() const override { return "\3"; }
    wchar_t do_thousands_sep() const override { return L','; }
};
struct GroupingN : std::numpunct<char> {
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return ','; }
};

std::string readBanner(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
        ::send(fd, "ping", 4, MSG_NOSIGNAL);
        n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

eStartExternalResult startServer(CVNCServerWrapper& s, int port) {
    return s.Start("test", eDataRelayModeDirect, L"10.0.0.9", port, "id", L"800000000", false, 0);
}

// Looks at the launched server as the session's poll does, until it
// listens or the launcher gives up.
CVNCServerWrapper::eListenState awaitListening(CVNCServerWrapper& s) {
    CVNCServerWrapper::eListenState state = CVNCServerWrapper::eListenWaiting;
    waitFor([&] { return (state = s.CheckListening()) != CVNCServerWrapper::eListenWaiting; },
            std::chrono::seconds(30));
    return state;
}

// The launcher draws its first port at random in a range that overlaps the
// system's ephemeral ports, which other programs on a busy machine hold.
// The tests give the first attempt a port that is free.
class TestServerWrapper : public CVNCServerWrapper {
public:
    void SetAgentInfoOnFreePort() {
        SetAgentInfo(0, L"sess", 4);
        m_nPort = freePort();
    }
};

class ServerLauncher : public ::testing::Test {
protected:
    FakeEnv env;
    TestServerWrapper server;
};

TEST_F(ServerLauncher, StartsWithTheExactCommandLineAndServesOnThatPort) {
    // Whatever the global locale, the port carries no digit grouping.
    std::locale old = std::locale::global(
        std::locale(std::locale(std::locale::classic(), new Grouping), new GroupingN));
    server.SetAgentInfoOnFreePort();
    const int port = server.GetPort();
    const auto rc = startServer(server, port);
    std::locale::global(old);
    EXPECT_EQ(rc, eStartExternalSuccess);
    EXPECT_EQ(awaitListening(server), CVNCServerWrapper::eListenReady);
    auto ls = env.launches("drellmont");
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].argv, serverArgv(port));
    EXPECT_EQ(server.GetPort(), port);
    EXPECT_EQ(server.pID, 1u);
    EXPECT_EQ(server.m_hProcess, 1u);
    EXPECT_TRUE(env.hasLine("drellmont", "listening " + std::to_string(port)));
    EXPECT_EQ(readBanner(port), "RFB 003.008\nping");

    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(waitFor([&] { return processGone(ls[0].pid); }, std::chrono::seconds(5))) << "no zombie after stop";
}

TEST_F(ServerLauncher, ServerThatDiesAtFirstIsLaunchedAgainOnANewPort) {
    env.set("FAKE_DRELLMONT_DIE_FIRST", "1");
    server.SetAgentInfoOnFreePort();
    const int first = server.GetPort();
    EXPECT_EQ(startServer(server, first), eStartExternalSuccess);
    EXPECT_EQ(awaitListening(server), CVNCServerWrapper::eListenReady);
    auto ls = env.launches("drellmont");
    // A freshly drawn port that another program takes meanwhile costs one more launch.
    ASSERT_GE(ls.size(), 2u);
    ASSERT_LE(ls.size(), 3u);
    EXPECT_EQ(ls[0].argv, serverArgv(first));
    const int second = std::stoi(ls.back().argv.at(2));
    EXPECT_EQ(ls.back().argv, serverArgv(second));
    EXPECT_EQ(server.GetPort(), second) << "the controller connects to the port of the attempt that worked";
    EXPECT_TRUE(processGone(ls[0].pid)) << "the dead first server is reaped";
    EXPECT_TRUE(env.hasLine("drellmont", "listening " + std::to_string(second)));
    server.Stop();
}

TEST_F(ServerLauncher, ServerThatNeverStaysUpFailsAfterThreeLaunches) {
    env.set("FAKE_DRELLMONT_DIE_FIRST", "5");
    server.SetAgentInfoOnFreePort();
    // The launches that die at once end the start; those that die a moment
    // later end the wait for it to listen.
    const eStartExternalResult rc = startServer(server, server.GetPort());
    EXPECT_TRUE(rc == eStartExternalSuccess || rc == eStartExternalCreateFailed) << rc;
    EXPECT_EQ(awaitListening(server), CVNCServerWrapper::eListenFailed);
    ASSERT_TRUE(waitFor([&] { return env.launches("drellmont").size() >= 3u; }, std::chrono::seconds(5)));
    auto ls = env.launches("drellmont");
    ASSERT_EQ(ls.size(), 3u);
    for (const auto& l : ls) EXPECT_TRUE(waitFor([&] { return processGone(l.pid); }, std::chrono::seconds(3)));
}

TEST_F(ServerLauncher, SecondStartEndsTheFirstServer) {
    server.SetAgentInfoOnFreePort();
    ASSERT_EQ(startServer(server, server.GetPort()), eStartExternalSuccess);
    ASSERT_EQ(awaitListening(server), CVNCServerWrapper::eListenReady);
    server.SetAgentInfoOnFreePort();
    ASSERT_EQ(startServer(server, server.GetPort()), eStartExternalSuccess);
    ASSERT_EQ(awaitListening(server), CVNCServerWrapper::eListenReady);
    auto ls = env.launches("drellmont");
    // Two launches, or more when a drawn port was taken by another process
    // on this machine and the launcher moved on to a new one.
    ASSERT_GE(ls.size(), 2u);
    EXPECT_TRUE(waitFor([&] { return processGone(ls.front().pid); }, std::chrono::seconds(3)));
    EXPECT_FALSE(processGone(ls.back().pid));
    server.Stop();
    EXPECT_TRUE(waitFor([&] { return processGone(ls.back().pid); }, std::chrono::seconds(3)));
}

// A server that takes its time to listen is waited for, not launched again:
// the look answers at once, whatever the program does meanwhile.
TEST_F(ServerLauncher, AServerSlowToListenIsWaitedFor) {
    env.set("FAKE_DRELLMONT_BIND_DELAY", "1.5");
    server.SetAgentInfoOnFreePort();
    const int port = server.GetPort();
    ASSERT_EQ(startServer(server, port), eStartExternalSuccess);
    EXPECT_EQ(server.CheckListening(), CVNCServerWrapper::eListenWaiting);
    EXPECT_EQ(awaitListening(server), CVNCServerWrapper::eListenReady);
    EXPECT_EQ(env.launches("drellmont").size(), 1u);
    EXPECT_EQ(server.GetPort(), port);
    EXPECT_EQ(readBanner(port), "RFB 003.008\nping");
    server.Stop();
}

// Another program's listener on the server's port, there before the launch
// (two agents drew the same port) or taken before the server could bind:
// the server is launched again on a new port, and the other listener is
// never taken for it.
TEST_F(ServerLauncher, APortAnotherProgramListensOnIsLeftForANewOne) {
    struct Case {
        const char* name;
        bool heldBeforeLaunch;
        bool asNobody;
    } cases[] = {
        {"held before, same user", true, false},
        {"taken after the launch, same user", false, false},
        {"held before, another user", true, true},
        {"taken after the launch, another user", false, true},
    };
    const std::string gate = env.dir() + "/gate";
    env.set("FAKE_DRELLMONT_BIND_GATE", gate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        ::unlink(gate.c_str());
        server.SetAgentInfoOnFreePort();
        const int held = server.GetPort();
        PortHolder holder;
        if (c.heldBeforeLaunch) {
            ASSERT_TRUE(holder.open(held, c.asNobody));
        }
        ASSERT_EQ(startServer(server, held), eStartExternalSuccess);
        if (!c.heldBeforeLaunch) {
            ASSERT_TRUE(holder.open(held, c.asNobody));
        }
        std::ofstream(gate).close();
        EXPECT_EQ(awaitListening(server), CVNCServerWrapper::eListenReady);
        EXPECT_NE(server.GetPort(), held);
        EXPECT_EQ(readBanner(server.GetPort()), "RFB 003.008\nping");
        EXPECT_EQ(holder.accepted(), 0);
        if (c.heldBeforeLaunch) {
            // A port in use is not even given to the program.
            for (const auto& l : env.launches("drellmont")) EXPECT_NE(l.argv.at(2), std::to_string(held));
        }
        server.Stop();
    }
}

std::vector<std::string> fdLinks(int pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char buf[512];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof(buf) - 1);
        if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
    }
    closedir(d);
    return out;
}

TEST_F(ServerLauncher, ChildGetsNoDescriptorOfTheAgent) {
    // An inheritable listening socket and file, as a careless library would leave them.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    const std::string file = env.dir() + "/agent-file";
    int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    std::vector<std::string> ours = fdLinks(getpid());

    server.SetAgentInfoOnFreePort();
    ASSERT_EQ(startServer(server, server.GetPort()), eStartExternalSuccess);
    ASSERT_EQ(awaitListening(server), CVNCServerWrapper::eListenReady);
    const int pid = env.launches("drellmont").back().pid;
    auto theirs = fdLinks(pid);
    ::close(sock);
    ::close(fd);
    ASSERT_FALSE(theirs.empty());
    for (const auto& link : theirs) {
        if (link.rfind("socket:", 0) == 0 || link == file) {
            EXPECT_EQ(std::count(ours.begin(), ours.end(), link), 0) << "leaked into the child: " << link;
        }
    }
    server.Stop();
}

// Each launcher answers 2 and launches nothing when its program is missing.
TEST(MissingProgram, EveryLauncherAnswersFileNotFound) {
    FakeEnv env;
    struct Case {
        const Program& program;
        std::function<eStartExternalResult()> start;
    };
    CVNCServerWrapper server;
    CVNCViewerWrapper viewer;
    CFileTransferWrapper transfer;
    std::vector<Case> cases = {
        {programs()[0], [&] { return startServer(server, 5900); }},
        {programs()[1],
         [&] {
             return viewer.Start("t", eDataRelayModeDirect, L"127.0.0.1", 5901, "id", L"s", eVncQualityDefault, 0,
                                 0, L"", 0);
         }},
        {programs()[2], [&] { return transfer.Start("t", L"127.0.0.1", 5902, 21, 0); }},
    };
    for (const auto& c : cases) {
        const std::string path = util::wideToUtf8(util::getContentsDir()) + "/" + c.program.relative;
        ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0) << path;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.start(), eStartExternalFileNotFound) << c.program.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
        EXPECT_TRUE(env.launches(c.program.name).empty());
    }
    // The server's folder is spelled "Macos": the other spelling is not looked at.
    const std::string contents = util::wideToUtf8(util::getContentsDir());
    const std::string macos = contents + "/Resources/drellmont.app/Contents/Macos";
    ASSERT_EQ(::rename(macos.c_str(), (contents + "/Resources/drellmont.app/Contents/MacOS").c_str()), 0);
    EXPECT_EQ(startServer(server, 5900), eStartExternalFileNotFound);
    ASSERT_EQ(::rename((contents + "/Resources/drellmont.app/Contents/MacOS").c_str(), macos.c_str()), 0);
}

}  // namespace
