// The session registry on its own: ids, lookups, the idle release and its
// settings, with the clock and the housekeeping tick driven by the test.
#include "session_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <vector>

using testkit::waitFor;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    RegistryTest() : registry(testOptions(clock)) {}

    // Lets the calls posted by the last check run on their controllers.
    static void settle(CRemoteController& c) { runOnLoop(c, [] {}); }

    // Must stay declared before registry: members are built in declaration order and destroyed in
    // reverse, and the constructor hands clock to testOptions while building the registry.
    FakeClock clock;
    CRemoteContainer registry;
};

TEST_F(RegistryTest, IdsCountFromOneAndAreNeverReused) {
    auto a = registry.getController(L"a", true);
    auto b = registry.getController(L"b", true);
    EXPECT_EQ(a->getControllerId(), 1);
    EXPECT_EQ(b->getControllerId(), 2);
    EXPECT_EQ(registry.getController(L"a", true), a);  // found, not made again
    EXPECT_EQ(registry.getControllerById(2), b);
    EXPECT_EQ(registry.getControllerById(7), nullptr);

    // The test still holds a and b here. Release depends on idle time, not on outside references,
    // and takes them out of the registry all the same.
    clock.now += CRemoteContainer::kIdleReleaseMs + 1;
    registry.doCheckDelete();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.getController(L"a", true)->getControllerId(), 3);
}

TEST_F(RegistryTest, LookupsNeverCreateAndRefreshTheAccessTime) {
    EXPECT_EQ(registry.getController(L"x", false), nullptr);
    EXPECT_FALSE(registry.hasController(L"x"));
    EXPECT_EQ(registry.size(), 0u);

    auto c = registry.getController(L"x", true);
    // Each step moves the clock 500 ms and then makes one kind of lookup. The sums 500, 1000 and
    // 1500 thus show that each kind restarts the idle period by itself, hasController included.
    const uint64_t created = c->getLastAccessTime();
    clock.now += 500;
    registry.getController(L"x", false);
    EXPECT_EQ(c->getLastAccessTime(), created + 500);
    clock.now += 500;
    EXPECT_TRUE(registry.hasController(L"x"));
    EXPECT_EQ(c->getLastAccessTime(), created + 1000);
    clock.now += 500;
    registry.getControllerById(c->getControllerId());
    EXPECT_EQ(c->getLastAccessTime(), created + 1500);
}

TEST_F(RegistryTest, IdleReleaseBoundaryAndSettings) {
    struct Case {
        const char* name;
        uint64_t idleMs;
        bool withRole;  // a role claimed and the command channel connected
        int autoDel;
        int autoDeleteWhenRemoting;
        bool released;
        bool accessRefreshed;
    };
    const Case cases[] = {
        {"exactly the limit", 120000, false, 1, 1, false, false},
        {"one past the limit", 120001, false, 1, 1, true, false},
        {"release switched off", 500000, false, 0, 1, false, false},
        {"remoting, released anyway", 120001, true, 1, 1, true, false},
        {"remoting, kept", 120001, true, 1, 0, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        registry.setAutoDelOldController(k.autoDel);
        registry.setAutoDeleteOldWhenRemoting(k.autoDeleteWhenRemoting);
        auto c = registry.getController(L"s", true);
        if (k.withRole) {
            c->SetActive(eRemoteRoleServer);
            c->dataConnStateForTest().eConnectState.store(eConnectConnected);
        }
        const uint64_t before = c->getLastAccessTime();
        clock.now += k.idleMs;
        registry.onTimer();  // the idle check runs when more than 10 s passed since the last
        EXPECT_EQ(registry.size() == 0, k.released);
        if (!k.released) {
            EXPECT_EQ(c->getLastAccessTime(), k.accessRefreshed ? clock.now.load() : before);
        }
        // Clean slate for the next case.
        c->ClearFlag(eRemoteRoleServer);
        c->dataConnStateForTest().eConnectState.store(eConnectIdle);
        settle(*c);
        registry.setAutoDelOldController(1);
        clock.now += CRemoteContainer::kIdleReleaseMs + 1;
        registry.doCheckDelete();
        ASSERT_EQ(registry.size(), 0u);
    }
}

TEST_F(RegistryTest, TheIdleCheckRunsAtTheFirstTickThenEveryEleventh) {
    registry.getController(L"s", true);
    clock.now += CRemoteContainer::kIdleReleaseMs + 1;
    registry.onTimer();  // first tick: checks and releases
    ASSERT_EQ(registry.size(), 0u);

    // Checks now run 11 s apart; a session made 5 s after this one becomes
    // idle at +125 s but is seen only by the check at +132 s.
    const uint64_t start = clock.now.load();
    // Checks fall on ticks 11, 22 and so on up to 121 and 132, because a gap of exactly 10 s is
    // not yet enough. The session made at tick 5 has idled 116 s at tick 121, under the 120 s
    // limit, and 127 s at tick 132, when it goes.
    for (int tick = 1; tick <= 132; ++tick) {
        clock.now = start + 1000u * tick;
        if (tick == 5) registry.getController(L"t", true);
        registry.onTimer();
        if (tick >= 5) {
            ASSERT_EQ(registry.size(), tick < 132 ? 1u : 0u) << tick;
        }
    }
}

TEST_F(RegistryTest, AReleasedControllerLivesUntilTheNextCheck) {
    std::weak_ptr<CRemoteController> weak;
    {
        auto c = registry.getController(L"r", true);
        weak = c;
    }
    clock.now += CRemoteContainer::kIdleReleaseMs + 1;
    registry.doCheckDelete();
    ASSERT_FALSE(registry.hasController(L"r"));
    auto held = weak.lock();
    ASSERT_TRUE(held);
    settle(*held);  // its StopRemote and DisConnect ran
    held.reset();
    EXPECT_FALSE(weak.expired());
    registry.doCheckDelete();
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

TEST_F(RegistryTest, NewSessionsAreBoundedInNumberAndIdentifierLength) {
    FakeClock otherClock;
    CRemoteContainer::Options o = testOptions(otherClock);
    o.maxControllers = 2;
    CRemoteContainer small(o);
    ASSERT_NE(small.getController(L"one", true), nullptr);
    ASSERT_NE(small.getController(L"two", true), nullptr);
    EXPECT_EQ(small.getController(L"three", true), nullptr);
    EXPECT_NE(small.getController(L"one", true), nullptr);  // a known one is still found
    EXPECT_EQ(small.size(), 2u);

    EXPECT_EQ(registry.getController(L"", true), nullptr);
    EXPECT_EQ(registry.getController(std::wstring(CRemoteContainer::kMaxIdentifierLength + 1, L'x'), true), nullptr);
    EXPECT_NE(registry.getController(std::wstring(CRemoteContainer::kMaxIdentifierLength, L'x'), true), nullptr);
}

TEST_F(RegistryTest, TlsContextOnlyInSslModeOrWhenForced) {
    // The plain-mode checks have to come before setSslMode, which changes the registry for the
    // rest of the test. The second argument yields a context even while that mode is off.
    EXPECT_EQ(registry.getContext("", false), nullptr);
    EXPECT_NE(registry.getContext("", true), nullptr);
    registry.setSslMode(true);
    EXPECT_NE(registry.getContext("", false), nullptr);
    EXPECT_EQ(registry.getSslPort(""), 9998);
    registry.setSslPort(443);
    EXPECT_EQ(registry.getSslPort(""), 443);
}

TEST_F(RegistryTest, TwoThreadsCreatingOneIdentifierShareOneController) {
    for (int round = 0; round < 20; ++round) {
        // A new identifier each round makes both threads race to create, not merely to find.
        const std::wstring id = L"race" + std::to_wstring(round);
        RemoteControllerPtr first, second;
        std::thread t1([&] { first = registry.getController(id, true); });
        std::thread t2([&] { second = registry.getController(id, true); });
        t1.join();
        t2.join();
        ASSERT_EQ(first, second);
    }
    // Two null results would also compare equal above; a count of 20, one controller per round,
    // rules that out.
    EXPECT_EQ(registry.size(), 20u);
}

TEST_F(RegistryTest, TheHousekeepingAndLookupsNeverWaitForABusyController) {
    auto busy = registry.getController(L"busy", true);
    busy->setRoleForTest(true, eControlServing);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    busy->post([released] { released.wait(); });
    clock.now += CRemoteContainer::kIdleReleaseMs + 1;
    auto work = std::async(std::launch::async, [&] {
        registry.onTimer();  // the per-second posts and the idle check with its status and recording calls
        return registry.getController(L"busy", false) == nullptr && registry.getControllerById(1) == nullptr;
    });
    const bool done = work.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(done);
    EXPECT_TRUE(work.get());  // released while its loop was still busy
    settle(*busy);
}

TEST_F(RegistryTest, ANewControllerHasItsMainPairAndNoRouteFailures) {
    auto c = registry.getController(L"fresh", true);
    runOnLoop(*c, [&] {
        EXPECT_EQ(c->routeState().m_relayPairs.size(), 1u);
        EXPECT_EQ(c->routeState().m_relayPairs.count(1), 1u);
        EXPECT_EQ(c->routeState().m_nNextPairId, 1);
        EXPECT_EQ(c->startQuality(), 1);
        EXPECT_EQ(c->relaySettings().relaymode, 1);
        EXPECT_EQ(c->routeState().m_connErrorCount, (std::map<int, int>{{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}}));
    });
}

// The page is found by identifier: a released controller's late notice
// would reach the page of the newer session with the same identifier, and
// count as an access to it.
TEST_F(RegistryTest, AReleasedControllersLateNoticeReachesNoPage) {
    NoticeLog page;
    auto init = [&page](CRemoteController& c) {
        runOnLoop(c, [&] { c.InitRemoteInfo(false, "127.0.0.1", 1, &NoticeLog::Notice, &page); });
    };
    auto old = registry.getController(L"same", true);
    init(*old);
    clock.now += CRemoteContainer::kIdleReleaseMs + 1;
    registry.doCheckDelete();
    settle(*old);
    auto fresh = registry.getController(L"same", true);
    ASSERT_NE(fresh, old);
    init(*fresh);
    const uint64_t accessed = fresh->getLastAccessTime();
    clock.now += 5000;
    runOnLoop(*old, [&] { old->NoticeEvent(eNoticeRemoteStopped, L"late"); });
    EXPECT_TRUE(page.all().empty());
    EXPECT_EQ(fresh->getLastAccessTime(), accessed);
    runOnLoop(*fresh, [&] { fresh->NoticeEvent(eNoticeRemoteStopped, L"current"); });
    ASSERT_EQ(page.all().size(), 1u);
    EXPECT_EQ(page.all()[0].second, "current");
    EXPECT_EQ(fresh->getLastAccessTime(), accessed + 5000);
}

// A session function that finds the controller inited reads its role next
// (a second InitRemoteInfo with the other role is refused): an inited
// controller must already know its role.
TEST_F(RegistryTest, AnInitedControllerAlreadyKnowsItsRole) {
    int wrong = 0;
    for (int i = 0; i < 250; ++i) {
        auto c = registry.getController(L"role" + std::to_wstring(i), true);
        std::atomic<bool> watching{false};
        std::thread reader([&] {
            watching.store(true);
            while (!c->isInited()) {
            }
            wrong += c->isDriver() ? 0 : 1;
        });
        while (!watching.load()) {
        }
        runOnLoop(*c, [&] { c->InitRemoteInfo(true, "127.0.0.1", 1, nullptr, nullptr); });
        reader.join();
    }
    EXPECT_EQ(wrong, 0);
}

namespace exit_order {

std::atomic<uint64_t> now{1000000};
CRemoteContainer* registry = nullptr;

// Runs at exit: releases sessions while the static objects made after it
// are already gone.
void releaseMore() {
    for (int i = 0; i < 10; ++i) {
        registry->getController(L"late" + std::to_wstring(i), true);
        const std::size_t before = registry->size();
        now += CRemoteContainer::kIdleReleaseMs + 1;
        while (registry->size() >= before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void exitWhileReleasing() {
    CRemoteContainer::Options o;
    o.clock = [] { return now.load(); };
    o.tick = std::chrono::milliseconds(1);
    o.useConfigCaFile = false;
    static CRemoteContainer instance(o);
    registry = &instance;
    std::atexit(releaseMore);
    // The first release needs the direct manager (its accept guard).
    registry->getController(L"first", true);
    now += CRemoteContainer::kIdleReleaseMs + 1;
    while (registry->size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
}

}  // namespace exit_order

// At exit the static objects go in the reverse order of their making. The
// registry's housekeeping thread releases sessions until the registry goes,
// and a release reaches the direct manager: made after the registry (by the
// first release), the manager would go first, while that thread still runs.
TEST(RegistryExitTest, TheSingletonsItsThreadsUseGoAfterIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_order::exitWhileReleasing(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistryTest, ShutdownWithLiveControllersEndsEveryLoop) {
    auto c = registry.getController(L"live", true);
    // Keeps the loop occupied for 50 ms, so shutdown is likely to meet a running call. The test
    // also still holds c, so shutdown can't count on the last reference going away.
    c->post([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    registry.shutdown();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.getController(L"new", true), nullptr);  // no new session after shutdown
}

}  // namespace

namespace {

// A controller can be busy far longer than shutdown waits for it (a sibling
// program's launch waits up to half a minute). What it does once its wait
// ends must find what it reaches through the registry intact, and no session
// registered any more.
TEST(RegistryShutdownTest, AControllerStillBusyAfterTheBoundNeverReachesTheGoneRegistry) {
    FakeClock clock;
    CRemoteContainer::Options options = testOptions(clock);
    options.joinBound = std::chrono::milliseconds(100);
    auto registry = std::make_unique<CRemoteContainer>(options);
    RemoteControllerPtr c = registry->getController(L"stuck", true);
    NoticeLog notices;
    std::promise<void> started, release, finished;
    std::shared_future<void> released = release.get_future().share();
    CRemoteController* raw = c.get();
    c->post([&, raw, released] {
        started.set_value();
        released.wait();
        // What the viewer's start does once its launch stopped waiting.
        raw->setNoticeForTest(&NoticeLog::Notice, &notices);
        raw->NoticeEvent(eNoticeRemoteStopped, L"late");
        raw->NoticeVNCControl();
        raw->StopVNCViewer();
        finished.set_value();
    });
    started.get_future().wait();
    registry.reset();  // gives the busy controller up after its bound
    release.set_value();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(notices.all().empty()) << "the session of a registry that went is not registered";
}

}  // namespace
