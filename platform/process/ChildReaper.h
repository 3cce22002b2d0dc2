#pragma once
// Reaps the children that were asked to end, so that none stays a zombie
// while nobody asks about it any more. A child that ignores the request to
// end is killed after a grace period; at process exit the remaining ones get
// a short grace and are then killed and reaped.

#include "process/ChildState.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ChildReaper {
public:
    static ChildReaper& instance();

    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Watches a child that has just been asked to end.
    void adopt(const std::shared_ptr<ChildState>& child);
    // Children still watched; for tests and diagnostics.
    size_t pending();

    static constexpr std::chrono::milliseconds kGrace{5000};
    static constexpr std::chrono::milliseconds kExitGrace{1000};
    static constexpr std::chrono::milliseconds kInterval{20};

private:
    ChildReaper() = default;

    struct Entry {
        std::shared_ptr<ChildState> child;
        std::chrono::steady_clock::time_point killAt;
    };

    void run();
    // Drops the entries whose child has ended; kills the overdue ones.
    void sweep(std::chrono::steady_clock::time_point now, bool force);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Entry> m_entries;
    std::thread m_thread;
    bool m_running = false;
    bool m_stop = false;
};
