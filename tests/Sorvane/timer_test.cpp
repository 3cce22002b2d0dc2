// The controller's one-shot timer: every arm delivers its call exactly once,
// on the timer's loop, at expiry or when replaced.
#include "ControllerTimer.h"

#include "IOServicePool.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A call that a handler posts joins the loop's queue only when that handler
// returns, so a test waits for the calls it expects before it looks for
// more with a further round on the loop.
class TimerTest : public ::testing::Test {
protected:
    TimerTest() : loop(1), timer(loop.getIoService(), [](ControllerTimer::Call c) { return c; }) {}
    ~TimerTest() override { loop.stopAndJoin(); }

    void onLoop(std::function<void()> fn) {
        std::promise<void> done;
        boost::asio::post(loop.getIoService(), [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    ControllerTimer::Call record(const std::string& name) {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({name, std::this_thread::get_id()});
        };
    }
    bool waitNames(std::size_t n) {
        return testkit::waitFor([&] { return names().size() >= n; });
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& c : calls) out.push_back(c.first);
        return out;
    }

    IOServiceBase loop;
    ControllerTimer timer;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> calls;
};

TEST_F(TimerTest, ReplacedArmRunsAtOnceAndTheLastAtExpiry) {
    std::thread::id loopThread;
    std::chrono::steady_clock::time_point armed;
    onLoop([&] {
        loopThread = std::this_thread::get_id();
        armed = std::chrono::steady_clock::now();
        timer.arm(10s, record("first"));
        timer.arm(10s, record("second"));
        timer.arm(50ms, record("third"));
        EXPECT_TRUE(names().empty());  // never inline on the arming call
    });
    ASSERT_TRUE(waitNames(3));
    EXPECT_GE(std::chrono::steady_clock::now() - armed, 50ms);
    onLoop([] {});
    EXPECT_EQ(names(), (std::vector<std::string>{"first", "second", "third"}));
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& c : calls) EXPECT_EQ(c.second, loopThread);
}

TEST_F(TimerTest, CancelDeliversThePendingCallOnceAndAnIdleCancelNothing) {
    onLoop([&] {
        timer.cancel();
        timer.arm(10s, record("armed"));
        timer.cancel();
        timer.cancel();
        EXPECT_FALSE(timer.isPending());
    });
    ASSERT_TRUE(waitNames(1));
    onLoop([] {});
    EXPECT_EQ(names(), (std::vector<std::string>{"armed"}));
}

// An arm whose wait already expired but whose handler has not run yet is
// replaced: its call runs once, and the stale handler leaves the new arm alone.
TEST_F(TimerTest, AnExpiredButUnhandledArmIsDeliveredOnce) {
    onLoop([&] {
        timer.arm(0ms, record("expired"));
        std::this_thread::sleep_for(20ms);
        timer.arm(10s, record("next"));
    });
    ASSERT_TRUE(waitNames(1));
    onLoop([] {});
    onLoop([] {});
    EXPECT_EQ(names(), (std::vector<std::string>{"expired"}));
    bool pending = false;
    onLoop([&] { pending = timer.isPending(); });
    EXPECT_TRUE(pending);
    onLoop([&] { timer.cancel(); });
    ASSERT_TRUE(waitNames(2));
    onLoop([] {});
    EXPECT_EQ(names(), (std::vector<std::string>{"expired", "next"}));
}

TEST_F(TimerTest, ZeroDelayFiresOnce) {
    onLoop([&] { timer.arm(0ms, record("now")); });
    ASSERT_TRUE(waitNames(1));
    onLoop([] {});
    EXPECT_EQ(names(), (std::vector<std::string>{"now"}));
}

}  // namespace
