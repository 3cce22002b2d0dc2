#include "sorvanesvr/RequestLock.h"

#include "sorvanesvr/WebsocketServer.h"

namespace {
thread_local RequestLock* t_held = nullptr;
}  // namespace

RequestLock::RequestLock() : m_lock(g_connMutex) { t_held = this; }

RequestLock::~RequestLock() { t_held = nullptr; }

bool RequestLock::released(const std::function<bool()>& wait) {
    RequestLock* held = t_held;
    if (!held || !held->m_lock.owns_lock()) return wait();
    held->m_lock.unlock();
    struct Retake {
        std::unique_lock<std::shared_mutex>& lock;
        ~Retake() { lock.lock(); }
    } retake{held->m_lock};
    return wait();
}
