#include "IOServicePool.h"

#include <condition_variable>

struct IOServicePool::ThreadSlot {
    std::thread thread;
    // Kept apart from the thread object, whose own id is cleared by join or detach.
    std::thread::id id;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

IOServicePool::IOServicePool(unsigned n) : size(n), next(0), started(false) {
    for (unsigned i = 0; i < n; ++i) {
        services.push_back(std::make_shared<io_service>(1));
    }
}

IOServicePool::~IOServicePool() {
    stop();
    detachThreads();
    std::lock_guard<std::mutex> lock(m_mutex);
    threads.clear();
    works.clear();
}

void IOServicePool::detachThreads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& slot : threads) {
        if (slot->thread.joinable()) {
            slot->thread.detach();
        }
    }
}

void IOServicePool::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    started = true;
    for (auto& service : services) {
        // The guard must exist before the thread runs, or run() could return at once for lack of
        // work.
        works.push_back(std::make_shared<boost::asio::executor_work_guard<io_service::executor_type>>(
            service->get_executor()));
        auto slot = std::make_shared<ThreadSlot>();
        std::shared_ptr<io_service> loop = service;
        // The thread keeps its own loop and slot alive, so a pool destroyed
        // while a handler still runs leaves that thread something valid.
        slot->thread = std::thread([loop, slot]() {
            try {
                loop->run();
            } catch (...) {
                // a handler that throws ends this loop; nothing else to do here
            }
            std::lock_guard<std::mutex> guard(slot->mutex);
            slot->finished = true;
            slot->cv.notify_all();
        });
        slot->id = slot->thread.get_id();
        threads.push_back(slot);
    }
}

void IOServicePool::stop() {
    started = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& work : works) {
        work->reset();
    }
    works.clear();
    for (auto& service : services) {
        service->stop();
    }
}

bool IOServicePool::runsInPool() const {
    const auto self = std::this_thread::get_id();
    for (const auto& slot : threads) {
        if (slot->id == self) {
            return true;
        }
    }
    return false;
}

bool IOServicePool::stopAndJoin(std::chrono::milliseconds bound) {
    stop();
    return joinThreads(bound);
}

bool IOServicePool::finishAndJoin(std::chrono::milliseconds bound) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& work : works) {
            work->reset();
        }
    }
    // Each loop's run returns once it holds nothing more.
    const bool all = joinThreads(bound);
    stop();
    return all;
}

bool IOServicePool::joinThreads(std::chrono::milliseconds bound) {
    std::vector<std::shared_ptr<ThreadSlot>> slots;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        slots = threads;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto self = std::this_thread::get_id();
    bool all = true;
    for (auto& slot : slots) {
        if (slot->id == self || !slot->thread.joinable()) {
            all = all && slot->id != self;
            continue;
        }
        std::unique_lock<std::mutex> guard(slot->mutex);
        if (slot->cv.wait_until(guard, deadline, [&] { return slot->finished; })) {
            guard.unlock();
            slot->thread.join();
        } else {
            all = false;
        }
    }
    return all;
}

IOServicePool::io_service& IOServicePool::getIoService() {
    uint64_t i = next.fetch_add(1);
    // With two loops the counter reaches 2 and is reset, so this call and the next both get loop
    // 0. The pool needs at least one loop, which IOServiceBase ensures.
    if (i >= size) {
        // restart the round at loop 0, as the owners expect (0, 1, 0, 0, 1, ...)
        next.store(0);
        i = 0;
    }
    return *services[i];
}

IOServiceBase::IOServiceBase(int n) : m_pool(static_cast<unsigned>(n < 1 ? 1 : n)) {
    m_pool.start();
}

IOServiceBase::~IOServiceBase() {
    m_pool.stop();
}
