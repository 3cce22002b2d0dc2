// The launchers' common base: port drawing, how a command line becomes
// arguments, what a launch records, and the registry probe.

#include "LauncherTestSupport.h"

#include "vncwrapper/AgentBase.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace launcher_test;

namespace {

class TestAgent : public CAgentBase {
public:
    int controllerId() const { return m_nControllerId; }
    void setPort(int port) { m_nPort = port; }
};

const std::wstring kServerFake = (fakesDir() / "fake_server.py").wstring();

TEST(AgentBase, RandomPortStaysInRangeAndSeedsOnlyOnce) {
    CAgentBase::GetRandomPort();
    for (int i = 0; i < 20000; ++i) {
        int p = CAgentBase::GetRandomPort();
        ASSERT_GE(p, 3000);
        ASSERT_LE(p, 54999);
    }
    // A later call must not reseed: it continues the generator's sequence.
    std::srand(4242);
    const int expected = std::rand() % 52000 + 3000;
    std::srand(4242);
    EXPECT_EQ(CAgentBase::GetRandomPort(), expected);
    reseed();
}

TEST(AgentBase, SetAgentInfoAndResetPortDrawFreshPorts) {
    TestAgent a;
    EXPECT_EQ(a.GetPort(), 0);
    std::srand(7);
    const int first = std::rand() % 52000 + 3000;
    const int second = std::rand() % 52000 + 3000;
    std::srand(7);
    a.SetAgentInfo(0, L"session", 12);
    EXPECT_EQ(a.GetPort(), first);
    EXPECT_EQ(a.controllerId(), 12);
    a.ResetPort();
    EXPECT_EQ(a.GetPort(), second);
    reseed();
}

TEST(AgentBase, CommandLineSplitsAtEverySingleBlank) {
    FakeEnv env;
    env.set("FAKE_DRELLMONT_MODE", "exit");
    struct Case {
        std::wstring params;
        std::vector<std::string> argv;
    } cases[] = {
        {L"one  two", {"one", "", "two"}},
        {L"-a b ", {"-a", "b", ""}},
        {L"x", {"x"}},
    };
    for (const auto& c : cases) {
        ::unlink((env.dir() + "/drellmont.argv").c_str());
        TestAgent a;
        EXPECT_TRUE(a.CreateInnerProcess(kServerFake, c.params, L"", true, false));
        ASSERT_TRUE(waitFor([&] { return env.launches("drellmont").size() == 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(env.launches("drellmont")[0].argv, c.argv);
    }
}

TEST(AgentBase, LaunchMarksTheProcessOnlyWhenItRuns) {
    FakeEnv env;
    TestAgent missing;
    EXPECT_TRUE(missing.CreateInnerProcess(L"/nonexistent/program", L"-x", L"", false, false))
        << "a launch reports true whatever happened";
    EXPECT_EQ(missing.pID, 0u);
    EXPECT_EQ(missing.m_hProcess, 0u);
    EXPECT_FALSE(missing.IsProcessRunning());
    missing.TerminateProcess();  // nothing launched: nothing happens

    TestAgent running;
    const int port = freePort();
    EXPECT_TRUE(running.CreateInnerProcess(kServerFake, L"-rfbport " + std::to_wstring(port), L"", true, false));
    EXPECT_EQ(running.pID, 1u);
    EXPECT_EQ(running.m_hProcess, 1u);
    EXPECT_TRUE(running.IsProcessRunning());
    ASSERT_TRUE(waitFor([&] { return env.hasLine("drellmont", "listening " + std::to_string(port)); },
                        std::chrono::seconds(10)));
    EXPECT_FALSE(running.IsRunning()) << "the agent's port (none drawn) is not the one the program listens on";
    running.setPort(port);
    EXPECT_TRUE(running.IsRunning()) << "the program runs and its port is in use";
    const int pid = env.launches("drellmont").at(0).pid;
    running.TerminateProcess();
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, std::chrono::seconds(5)));
    EXPECT_FALSE(running.IsProcessRunning());
    EXPECT_FALSE(running.IsRunning());
    EXPECT_EQ(running.pID, 1u) << "never cleared";
}

TEST(AgentBase, LocalConnectedNeedsTheRunningChildAndTheSessionsProbe) {
    FakeEnv env;
    std::wstring askedId;
    int askedPort = -1;
    bool answer = true;
    CAgentBase::setLocalConnectedProbe([&](const std::wstring& id, int port) {
        askedId = id;
        askedPort = port;
        return answer;
    });
    TestAgent a;
    a.SetAgentInfo(0, L"sess-1", 3);
    EXPECT_FALSE(a.IsLocalConnected()) << "no child yet";
    a.CreateInnerProcess(kServerFake, L"-rfbport " + std::to_wstring(freePort()), L"", true, false);
    EXPECT_TRUE(a.IsLocalConnected());
    EXPECT_EQ(askedId, L"sess-1");
    EXPECT_EQ(askedPort, a.GetPort());
    answer = false;  // the registry no longer holds the session
    EXPECT_FALSE(a.IsLocalConnected());
    CAgentBase::setLocalConnectedProbe(nullptr);
    EXPECT_FALSE(a.IsLocalConnected()) << "without a registry nothing is connected";
    a.TerminateProcess();
}

TEST(AgentBase, SecretsAreMaskedInCommandLines) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ftp://anonymous:4058126@127.0.0.1:21 -l=ask -p=5", "ftp://anonymous:******@127.0.0.1:21 -l=ask -p=5"},
        {"xftp://u:p%40w@h:1", "xftp://u:******@h:1"},
        {"-fromengine -rfbport 5900", "-fromengine -rfbport 5900"},
        {"ftp://host:21/path", "ftp://host:21/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(CAgentBase::maskSecrets(c.in), c.out) << c.in;
}

}  // namespace
