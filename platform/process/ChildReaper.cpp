#include "process/ChildReaper.h"

#include <algorithm>
#include <csignal>

constexpr std::chrono::milliseconds ChildReaper::kGrace;
constexpr std::chrono::milliseconds ChildReaper::kExitGrace;
constexpr std::chrono::milliseconds ChildReaper::kInterval;

ChildReaper& ChildReaper::instance() {
    static ChildReaper reaper;
    return reaper;
}

ChildReaper::~ChildReaper() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        worker.swap(m_thread);
    }
    m_cv.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    // Whatever is left at exit gets a short grace, then is killed and reaped.
    auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    std::lock_guard<std::mutex> lock(m_mutex);
    while (!m_entries.empty() && std::chrono::steady_clock::now() < deadline) {
        sweep(std::chrono::steady_clock::now(), false);
        std::this_thread::sleep_for(kInterval);
    }
    sweep(std::chrono::steady_clock::now(), true);
}

void ChildReaper::adopt(const std::shared_ptr<ChildState>& child) {
    if (!child) {
        return;
    }
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) {
            child->signal(SIGKILL);
            child->reap();
            return;
        }
        auto same = [&](const Entry& e) { return e.child == child; };
        if (std::none_of(m_entries.begin(), m_entries.end(), same)) {
            m_entries.push_back({child, std::chrono::steady_clock::now() + kGrace});
        }
        if (!m_running) {
            // The previous worker has left its loop; collect it before starting anew.
            finished.swap(m_thread);
            m_running = true;
            m_thread = std::thread(&ChildReaper::run, this);
        }
    }
    if (finished.joinable()) {
        finished.join();
    }
    m_cv.notify_all();
}

size_t ChildReaper::pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void ChildReaper::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop && !m_entries.empty()) {
        sweep(std::chrono::steady_clock::now(), false);
        if (m_entries.empty()) {
            break;
        }
        m_cv.wait_for(lock, kInterval, [this] { return m_stop; });
    }
    m_running = false;
}

void ChildReaper::sweep(std::chrono::steady_clock::time_point now, bool force) {
    auto it = m_entries.begin();
    while (it != m_entries.end()) {
        if (!it->child->poll()) {
            it = m_entries.erase(it);
            continue;
        }
        if (force || now >= it->killAt) {
            it->child->signal(SIGKILL);
            it->child->reap();
            it = m_entries.erase(it);
            continue;
        }
        ++it;
    }
}
