#pragma once
// The connection lock as the thread that runs a request holds it: the
// requests of every page, and the launch command's, run one at a time under
// it. A request that must wait on something slow outside the agent (a name
// server) lets the lock go for that wait, so that other pages are served
// meanwhile; the same page's next request still waits, since a connection
// hands over one request at a time.

#include <functional>
#include <mutex>
#include <shared_mutex>

class RequestLock {
public:
    RequestLock();
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

    // Runs the wait without the lock when this thread holds it through a
    // RequestLock, and takes it again before returning; otherwise just runs it.
    static bool released(const std::function<bool()>& wait);

private:
    std::unique_lock<std::shared_mutex> m_lock;
};
