// The controller's one-shot timer: every arm delivers its call exactly once,
// on the timer's loop, at expiry or when replaced.
#include "ControllerTimer.h"

#include "IOServicePool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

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
    onLoop([&] {
        loopThread = std::this_thread::get_id();
        timer.arm(10s, record("first"));
        timer.arm(10s, record("second"));
        timer.arm(50ms, record("third"));
        EXPECT_TRUE(names().empty());  // never inline on the arming call
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(names(), (std::vector<std::string>{"first", "second"}));
    std::this_thread::sleep_for(200ms);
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
    onLoop([] {});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(names(), (std::vector<std::string>{"armed"}));
}

TEST_F(TimerTest, ZeroDelayFiresOnce) {
    onLoop([&] { timer.arm(0ms, record("now")); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(names(), (std::vector<std::string>{"now"}));
}

}  // namespace
