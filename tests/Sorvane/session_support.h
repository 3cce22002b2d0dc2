#pragma once
// Helpers of the session tests: a notice log that stands in for the page, a
// clock the test moves, and calls run on a controller's own loop.

#include "RemoteContainer.h"
#include "RemoteController.h"
#include "wait_for.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class NoticeLog {
public:
    // The notice function of InitRemoteInfo; user data is the log.
    static void Notice(void* userData, const wchar_t* identifier, int code, const wchar_t* text);

    // Waits until the log holds at least n notices.
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for a notice with this code after the first `from` notices; its index or -1.
    int waitCode(int code, std::size_t from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::pair<int, std::string>> all();
    std::vector<int> codes();
    // The thread that delivered the notice at this index.
    std::thread::id threadOf(std::size_t index);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<int, std::string>> m_list;
    std::vector<std::thread::id> m_threads;
};

// Both of a registry's clocks: the interval clock is `now`; the wall clock
// moves with it, away from it by wallStep once the test sets the system's
// time (a step of the wall clock never moves an interval).
struct FakeClock {
    std::atomic<uint64_t> now{1000000};
    std::atomic<int64_t> wallStep{0};
    CRemoteContainer::Clock fn() {
        return [this] { return now.load(); };
    }
    CRemoteContainer::Clock wallFn() {
        return [this] { return now.load() + static_cast<uint64_t>(wallStep.load()); };
    }
};

// A registry on the test's clocks whose tick the test drives.
CRemoteContainer::Options testOptions(FakeClock& clock);

// A registry that is the process's report delivery and launchers' probes from
// the moment it is made, as the agent's is.
struct ProcessRegistry : CRemoteContainer {
    explicit ProcessRegistry(const Options& options) : CRemoteContainer(options) { installSeams(); }
};

// Runs fn on the controller's loop and waits for it.
void runOnLoop(CRemoteController& controller, std::function<void()> fn);
