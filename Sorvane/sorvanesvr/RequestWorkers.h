#pragma once
// The threads that run the control channel's requests, away from the
// listeners' threads. A request goes to the first worker that has nothing to
// do: while requests come one at a time a single worker does all the work
// (and the memory it used stays with one thread's heap), and while a request
// waits on a name server the next worker takes the others.

#include "IOServicePool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class RequestWorkers {
public:
    explicit RequestWorkers(unsigned count);
    RequestWorkers(const RequestWorkers&) = delete;
    RequestWorkers& operator=(const RequestWorkers&) = delete;

    void post(std::function<void()> task);
    // Lets each worker run what it holds, waits up to the bound for them
    // all, then stops them. True when every worker ended in time.
    bool finishAndJoin(std::chrono::milliseconds bound);

private:
    struct Load {
        explicit Load(unsigned count) : pending(new std::atomic<int>[count]()) {}
        std::unique_ptr<std::atomic<int>[]> pending;
    };

    std::size_t pick() const;

    std::vector<std::unique_ptr<IOServicePool>> m_workers;
    // Held by the queued tasks too: one that outlives a failed join still counts safely.
    std::shared_ptr<Load> m_load;
};
