#pragma once
// A fixed set of event loops, each run by its own thread, handed out in turn.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class IOServicePool {
public:
    using io_service = boost::asio::io_context;

    explicit IOServicePool(unsigned n);
    ~IOServicePool();
    IOServicePool(const IOServicePool&) = delete;
    IOServicePool& operator=(const IOServicePool&) = delete;

    void start();
    // Releases the work guards and stops every loop; does not wait.
    void stop();
    // Stops, then waits up to the bound for each loop thread to leave. A call
    // from one of the pool's own threads never joins that thread. Returns true
    // when every thread was joined.
    bool stopAndJoin(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));
    // Lets every loop run what it already holds, waits up to the bound for
    // the threads to leave, then stops. True when every thread was joined.
    bool finishAndJoin(std::chrono::milliseconds bound);
    // Lets the threads not joined run on by themselves, for an owner that
    // gives up on them and never destroys the pool.
    void detachThreads();

    io_service& getIoService();
    bool isStarted() const { return started; }
    // True when called from one of this pool's loop threads.
    bool runsInPool() const;

private:
    struct ThreadSlot;
    bool joinThreads(std::chrono::milliseconds bound);

    std::vector<std::shared_ptr<io_service>> services;
    std::vector<std::shared_ptr<boost::asio::executor_work_guard<io_service::executor_type>>> works;
    std::vector<std::shared_ptr<ThreadSlot>> threads;
    uint64_t size;
    std::atomic<uint64_t> next;
    std::atomic<bool> started;
    std::mutex m_mutex;
};

class IOServiceBase {
public:
    explicit IOServiceBase(int n);
    virtual ~IOServiceBase();
    IOServiceBase(const IOServiceBase&) = delete;
    IOServiceBase& operator=(const IOServiceBase&) = delete;

    IOServicePool::io_service& getIoService() { return m_pool.getIoService(); }
    IOServicePool& pool() { return m_pool; }
    // Orderly stop for owners: stop the loop and join it with a time bound.
    bool stopAndJoin(std::chrono::milliseconds bound = std::chrono::milliseconds(3000)) {
        return m_pool.stopAndJoin(bound);
    }

protected:
    IOServicePool m_pool;
};
