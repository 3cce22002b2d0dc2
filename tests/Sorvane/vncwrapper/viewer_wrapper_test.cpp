// The viewer launcher against the fake viewer: its command line, the wait
// for its connection to the session's local listener, and its failure.

#include "LauncherTestSupport.h"

#include "vncwrapper/VNCViewerWrapper.h"

#include "utils/pump/WndMessagePump.h"

#include <gtest/gtest.h>

using namespace launcher_test;

namespace {

class ViewerLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        CAgentBase::setPumpPortSource([this] { return pumpPort; });
        CAgentBase::setLocalConnectedProbe([this](const std::wstring& id, int port) {
            return id == L"sess-v" && port == listener.port() && listener.accepted() > acceptedBefore;
        });
        viewer.SetAgentInfo(0, L"sess-v", 9);
        // The session's pair listens on the agent's port; another port when taken.
        while (!listener.open(viewer.GetPort())) viewer.ResetPort();
    }
    void TearDown() override {
        viewer.Stop();
        CAgentBase::setPumpPortSource(nullptr);
        CAgentBase::setLocalConnectedProbe(nullptr);
    }
    eStartExternalResult start(int viewOnly) {
        return viewer.Start("test", eDataRelayModeDirect, L"127.0.0.1", viewer.GetPort(), "id", L"800000000",
                            eVncQualityDefault, 1, 0, L"Title with blanks", viewOnly);
    }

    int pumpPort = 1;  // nothing listens there: the fake goes on without its pump link
    // Connections of earlier launches in the same test do not count as the
    // current viewer's.
    int acceptedBefore = 0;
    FakeEnv env;
    Listener listener;
    CVNCViewerWrapper viewer;
};

TEST_F(ViewerLauncher, StartsWithTheExactCommandLineAndWaitsForTheConnection) {
    struct Case {
        int viewOnly;
        bool flag;
    } cases[] = {{1, true}, {0, false}, {2, false}};
    for (const auto& c : cases) {
        ::unlink((env.dir() + "/tamblor.argv").c_str());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(start(c.viewOnly), eStartExternalSuccess) << c.viewOnly;
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(1000)) << "a successful launch still sleeps 1000 ms";
        EXPECT_LT(took, std::chrono::milliseconds(6000)) << "the wait ends once the viewer connected";
        auto ls = env.launches("tamblor");
        ASSERT_EQ(ls.size(), 1u);
        std::vector<std::string> want = {"-fromengine", "-hwnd", "0", "-parentport", "1", "-contollerid", "9"};
        if (c.flag) want.push_back("--ViewOnly");
        want.push_back("127.0.0.1:" + std::to_string(viewer.GetPort()));
        EXPECT_EQ(ls[0].argv, want) << c.viewOnly;
        EXPECT_TRUE(env.hasLine("tamblor", "connected 127.0.0.1:" + std::to_string(viewer.GetPort())));
    }
    EXPECT_EQ(listener.accepted(), 3);
}

TEST_F(ViewerLauncher, ViewerThatNeverConnectsFailsAfterTwoAttempts) {
    env.set("FAKE_TAMBLOR_MODE", "noconnect");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(start(0), eStartExternalNotConnected);
    auto took = std::chrono::steady_clock::now() - t0;
    // Two attempts of a little more than 4 s, each followed by 1 s.
    EXPECT_GE(took, std::chrono::milliseconds(10000));
    EXPECT_LT(took, std::chrono::milliseconds(15000));
    auto ls = env.launches("tamblor");
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0].argv, ls[1].argv);
    EXPECT_TRUE(processGone(ls[0].pid)) << "the first viewer is ended before the second starts";
    viewer.Stop();
    EXPECT_TRUE(waitFor([&] { return processGone(ls[1].pid); }, std::chrono::seconds(3)));
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(ViewerLauncher, ViewerThatDiesAtOnceIsWaitedForFourPassesThenLaunchedAgain) {
    // A first good launch: the process handle stays set from then on.
    ASSERT_EQ(start(0), eStartExternalSuccess);
    viewer.Stop();
    env.set("FAKE_TAMBLOR_DIE_FIRST", "2");
    acceptedBefore = listener.accepted();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(start(0), eStartExternalSuccess);
    auto took = std::chrono::steady_clock::now() - t0;
    // Four passes of 20 polls of 200 ms find nothing running, 1 s, then a good
    // launch. A loaded machine may still see the dying fake on the first polls,
    // and every pass that sees it ends early: only the last pass, which sees it
    // gone, is sure to run whole (4 s), and then the 1 s pause.
    EXPECT_GE(took, std::chrono::milliseconds(5000));
    EXPECT_LT(took, std::chrono::milliseconds(30000));
    EXPECT_EQ(env.launches("tamblor").size(), 3u);
    EXPECT_TRUE(env.hasLine("tamblor", "die launch=2"));
}

TEST_F(ViewerLauncher, ViewerTalksToThePumpAndItsExitReachesTheController) {
    WndMessagePump pump;
    std::mutex m;
    std::vector<unsigned> messages;  // window messages posted to controller 9
    pump.setControllerPost([&](int id, WndMessagePump::ePumpPost kind, unsigned handle, unsigned msg) {
        std::lock_guard<std::mutex> l(m);
        if (id == 9 && kind == WndMessagePump::ePostWindowMessage && handle == 1000) messages.push_back(msg);
        return id == 9;
    });
    auto seen = [&](std::vector<unsigned> want) {
        std::lock_guard<std::mutex> l(m);
        return messages == want;
    };
    ASSERT_TRUE(waitFor([&] { return pump.isListening(); }, std::chrono::seconds(5)));
    CAgentBase::setPumpPortSource([&] { return pump.getListenPort(); });

    ASSERT_EQ(start(0), eStartExternalSuccess);
    EXPECT_EQ(env.launches("tamblor").at(0).argv.at(4), std::to_string(pump.getListenPort()));
    ASSERT_TRUE(waitFor([&] { return seen({35777}); }, std::chrono::seconds(10)));
    pump.sendControlEnable(9, 0, true);
    pump.sendText(9, 0, L"Partner");
    ASSERT_TRUE(waitFor([&] { return env.hasLine("tamblor", "ws 9#7#Partner##"); }, std::chrono::seconds(5)));
    EXPECT_TRUE(env.hasLine("tamblor", "ws 9#5###"));

    const int pid = env.launches("tamblor").at(0).pid;
    viewer.Stop();
    EXPECT_TRUE(waitFor([&] { return seen({35777, 35778}); }, std::chrono::seconds(5)));
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }, std::chrono::seconds(3)));
    CAgentBase::setPumpPortSource(nullptr);
}

}  // namespace
