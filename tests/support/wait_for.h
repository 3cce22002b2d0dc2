#pragma once
// Waiting on a condition, for tests that run on a busy machine: the bound is
// generous and only a failure waits it out. And the one fixed wait a test may
// hold: a quiet period in which something must not happen.

#include <chrono>
#include <thread>

namespace testkit {

// Polls cond until it holds or the bound passes; it is asked once more at
// the bound, so a condition met while the poller slept still counts. A
// costly condition (one that reads whole logs) is asked less often.
template <typename F>
bool waitFor(F cond, std::chrono::milliseconds bound = std::chrono::seconds(20),
             std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

// For a test that shows that something does NOT happen, where no event
// marks the moment it would have: lets the span pass before the test looks.
// why says what would have happened within the span, so that the call
// states the reasoning that sets its length. Never a way to wait for
// something to happen: that is waitFor.
inline void quietPeriod(std::chrono::milliseconds span, const char* why) {
    static_cast<void>(why);
    std::this_thread::sleep_for(span);
}

}  // namespace testkit
