#include "process/ChildReaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>

constexpr std::chrono::milliseconds ChildReaper::kGrace;
constexpr std::chrono::milliseconds ChildReaper::kExitGrace;
constexpr std::chrono::milliseconds ChildReaper::kInterval;

namespace {

// Never destroyed, so that a launcher made or destroyed during exit still
// finds them.
std::mutex& sharedMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::weak_ptr<ChildReaper>& current() {
    static auto* reaper = new std::weak_ptr<ChildReaper>;
    return *reaper;
}
bool& exiting() {
    static auto* flag = new bool(false);
    return *flag;
}

// Keeps the reaper while the process runs. At exit it lets go, and the
// launchers that static objects still hold keep the reaper until they go.
struct Keeper {
    std::shared_ptr<ChildReaper> reaper;
    ~Keeper() {
        // Declared outside the locked block, so a reaper that dies here is destroyed after
        // sharedMutex is released; its destructor can wait for kExitGrace.
        std::shared_ptr<ChildReaper> last;
        {
            std::lock_guard<std::mutex> lock(sharedMutex());
            exiting() = true;
            last.swap(reaper);
        }
    }
};

}  // namespace

std::shared_ptr<ChildReaper> ChildReaper::shared() {
    static Keeper keeper;
    std::lock_guard<std::mutex> lock(sharedMutex());
    auto reaper = current().lock();
    if (!reaper) {
        reaper.reset(new ChildReaper);
        current() = reaper;
        // Once exiting() is set the keeper has been destroyed and must not be assigned. A reaper
        // made that late is owned by its callers' pointers alone, as current() is only weak.
        if (!exiting()) {
            keeper.reaper = reaper;
        }
    }
    return reaper;
}

ChildReaper::ChildReaper() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        worker.swap(m_thread);
    }
    wake();
    if (worker.joinable()) {
        worker.join();
    }
    // Whatever is left at exit gets a short grace, then is killed and reaped;
    // a killed child that cannot die yet is waited for as long again, then
    // left to the system.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (bool force : {false, true}) {
        const auto deadline = Clock::now() + kExitGrace;
        sweep(Clock::now(), force);
        while (!m_entries.empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(kInterval);
            sweep(Clock::now(), false);
        }
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

void ChildReaper::watch(const std::shared_ptr<ChildState>& child) {
    add(child, Clock::time_point::max());
}

void ChildReaper::expire(const std::shared_ptr<ChildState>& child) {
    add(child, Clock::now() + kGrace);
}

void ChildReaper::add(const std::shared_ptr<ChildState>& child, Clock::time_point killAt) {
    if (!child) {
        return;
    }
    std::thread finished;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stop) {
            lock.unlock();
            child->signal(SIGKILL);
            child->reap(kExitGrace);
            return;
        }
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.child == child; });
        if (it == m_entries.end()) {
            m_entries.push_back({child, killAt});
        } else {
            it->killAt = std::min(it->killAt, killAt);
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
    wake();
}

size_t ChildReaper::pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void ChildReaper::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop && !m_entries.empty()) {
        sweep(Clock::now(), false);
        if (m_entries.empty()) {
            break;
        }
        waitForChange(lock);
    }
    m_running = false;
}

void ChildReaper::waitForChange(std::unique_lock<std::mutex>& lock) {
    // Only this worker removes entries, so the descriptors stay open while
    // it waits on them without the lock.
    std::vector<pollfd> fds;
    // poll skips a negative descriptor and leaves its revents at 0, so slot 0 can hold m_wakeFd
    // even if eventfd failed.
    fds.push_back({m_wakeFd, POLLIN, 0});
    bool blind = m_wakeFd < 0;
    auto next = Clock::time_point::max();
    for (const auto& e : m_entries) {
        if (e.child->endFd() >= 0) {
            fds.push_back({e.child->endFd(), POLLIN, 0});
        } else {
            blind = true;
        }
        next = std::min(next, e.killAt);
    }
    auto timeout = std::chrono::milliseconds(-1);
    if (blind) {
        timeout = kInterval;
    }
    if (next != Clock::time_point::max()) {
        // Rounded up, because with 0.4 ms left a timeout of 0 would make the worker spin until the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        left = std::max(left, std::chrono::milliseconds(0));
        // With 3000 ms left the timeout is 3000, or 20 when some child has to be polled. With
        // neither it stays -1, which waits without limit.
        timeout = timeout.count() < 0 ? left : std::min(timeout, left);
    }
    // A wake between this unlock and the poll is not lost: the eventfd keeps its count and stays
    // readable until it is read below.
    lock.unlock();
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        (void)!::read(m_wakeFd, &count, sizeof(count));
    }
    lock.lock();
}

void ChildReaper::wake() {
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof(one));
    }
}

void ChildReaper::sweep(Clock::time_point now, bool force) {
    auto it = m_entries.begin();
    while (it != m_entries.end()) {
        if (!it->child->poll()) {
            it = m_entries.erase(it);
            continue;
        }
        if (!it->killed && (force || now >= it->killAt)) {
            // Reaped by a later sweep, once its end descriptor says it died.
            it->child->signal(SIGKILL);
            it->killed = true;
            it->killAt = Clock::time_point::max();
        }
        ++it;
    }
}
