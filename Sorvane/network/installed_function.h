#pragma once
// A function object that another component installs at run time (the seams
// between the network objects and the session registry). It is swapped under
// a lock and called outside it, so that a call may itself look up, post or
// install without deadlocking.

#include <memory>
#include <mutex>

template <typename F>
class installed_function {
public:
    // An empty function uninstalls.
    void set(F f) {
        std::shared_ptr<const F> next;
        if (f) {
            next = std::make_shared<const F>(std::move(f));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_f.swap(next);
    }

    // The installed function, or null; the caller keeps it alive while calling.
    std::shared_ptr<const F> get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_f;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const F> m_f;
};
