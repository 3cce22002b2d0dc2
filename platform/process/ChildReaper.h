#pragma once
// Watches every child of the agent from its start and reaps it as soon as it
// ends, whoever asked about it, so that none stays a zombie. A child asked to
// end that ignores the request is killed after a grace period, and reaped
// once it has died: a child stuck in the kernel may take long to, and no
// launch waits for it meanwhile. When the last user lets go at process exit,
// the remaining children get a short grace, are then killed, and are waited
// for a bounded time.
//
// Every launcher holds the reaper by shared pointer: a launcher that a static
// object destroys at exit, after the reaper's own holder has gone, still
// finds it alive.

#include "process/ChildState.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ChildReaper {
public:
    static std::shared_ptr<ChildReaper> shared();

    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Watches a child that has just been started.
    void watch(const std::shared_ptr<ChildState>& child);
    // The child has just been asked to end: it is killed if it still runs
    // after the grace. A child not watched is watched from now on.
    void expire(const std::shared_ptr<ChildState>& child);
    // Children still watched; for tests and diagnostics.
    size_t pending();

    static constexpr std::chrono::milliseconds kGrace{5000};
    static constexpr std::chrono::milliseconds kExitGrace{1000};
    // How often a child is polled when the kernel gives no descriptor to wait on.
    static constexpr std::chrono::milliseconds kInterval{20};

private:
    ChildReaper();

    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<ChildState> child;
        Clock::time_point killAt;  // max: not asked to end, or killed already
        bool killed = false;
    };

    void add(const std::shared_ptr<ChildState>& child, Clock::time_point killAt);
    void run();
    // Waits, without the lock, until a child may have ended, a deadline
    // passed or the worker was woken.
    void waitForChange(std::unique_lock<std::mutex>& lock);
    void wake();
    // Drops the entries whose child has ended; kills the overdue ones, which
    // stay until they have died. Never waits.
    void sweep(Clock::time_point now, bool force);

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::thread m_thread;
    int m_wakeFd = -1;
    bool m_running = false;
    bool m_stop = false;
};
