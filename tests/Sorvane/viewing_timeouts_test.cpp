// The viewing time-outs' check as a function of the clock and the pump's
// readings: which clock runs out first, what activity resets, and the wait
// between a time-out's notice and the end of the session.
#include "ViewingTimeouts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Action = ViewingTimeouts::Action;

struct Tick {
    uint64_t now;
    bool active;
    uint64_t lastInputAt;
    Action action;
    int type;
    int inactiveFlag;
};

TEST(ViewingTimeouts, TheFirstClockToRunOutRaisesAndTheNoticeWaitsItsInterval) {
    struct Case {
        const char* name;
        int64_t maxRemote;
        int64_t maxInactive;
        int64_t interval;
        std::vector<Tick> ticks;
    };
    const Case cases[] = {
        // The base starts at the first check; activity moves it on.
        {"inactive-base", 0, 10, 5,
         {{1000, false, 1000, Action::None, 0, 0},
          {9000, true, 9000, Action::None, 0, 0},
          {19000, false, 19000, Action::None, 0, 0},
          {19001, false, 19001, Action::Raise, eTimeoutInactive, 1},
          {24001, false, 24001, Action::None, 0, 0},
          {24002, false, 24002, Action::Disconnect, eTimeoutInactive, 0}}},
        // Activity without input: the last input's clock runs out.
        {"inactive-input", 0, 10, 0,
         {{1000, true, 500, Action::None, 0, 0}, {10501, true, 500, Action::Raise, eTimeoutInactive, 2}}},
        // Both limits ran out: inactivity is raised first.
        {"both", 5, 5, 0, {{6001, false, 0, Action::Raise, eTimeoutInactive, 2}}},
        {"length", 5, 0, 0,
         {{5000, false, 0, Action::None, 0, 0}, {5001, false, 0, Action::Raise, eTimeoutSessionLength, 0}}},
        // A limit whose milliseconds do not fit never runs out.
        {"huge", INT64_MAX, 0, 0, {{UINT64_MAX, false, 0, Action::None, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewingTimeouts t;
        t.setMaxRemoteSeconds(c.maxRemote, 0);
        t.setMaxInactiveSeconds(c.maxInactive);
        t.setNoticeInterval(c.interval);
        for (const Tick& tick : c.ticks) {
            SCOPED_TRACE(tick.now);
            ViewingTimeouts::PumpReadings pump;
            pump.active = tick.active;
            pump.lastInputAt = tick.lastInputAt;
            const ViewingTimeouts::Verdict v = t.check(tick.now, pump);
            EXPECT_EQ(v.action, tick.action);
            EXPECT_EQ(v.type, tick.type);
            EXPECT_EQ(v.inactiveFlag, tick.inactiveFlag);
        }
    }
}

TEST(ViewingTimeouts, GoingOnAfterATimeOutRestartsOnlyItsClock) {
    ViewingTimeouts t;
    t.setMaxRemoteSeconds(10, 0);
    const ViewingTimeouts::PumpReadings pump;
    ASSERT_EQ(t.check(10001, pump).action, Action::Raise);
    t.continueAfter(eTimeoutSessionLength, 10001);
    EXPECT_EQ(t.check(20001, pump).action, Action::None);
    EXPECT_EQ(t.check(20002, pump).action, Action::Raise);
    // A limit set to 0 drops the waiting time-out with it.
    t.setMaxRemoteSeconds(0, 20002);
    EXPECT_EQ(t.check(UINT64_MAX, pump).action, Action::None);
}

}  // namespace
