#pragma once
// Waiting on a condition, for tests that run on a busy machine: the bound is
// generous and only a failure waits it out.

#include <chrono>
#include <thread>

namespace testkit {

// Polls cond until it holds or the bound passes; it is asked once more at
// the bound, so a condition met while the poller slept still counts.
template <typename F>
bool waitFor(F cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace testkit
