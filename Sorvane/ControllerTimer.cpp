#include "ControllerTimer.h"

#include <boost/asio/post.hpp>

ControllerTimer::ControllerTimer(boost::asio::io_context& loop, Guard guard)
    : m_loop(loop), m_timer(loop), m_guard(std::move(guard)) {}

void ControllerTimer::deliverReplaced() {
    if (!m_pending) return;
    Call call = std::move(m_pending);
    m_pending = nullptr;
    boost::asio::post(m_loop, m_guard(std::move(call)));
}

void ControllerTimer::arm(std::chrono::milliseconds delay, Call call) {
    deliverReplaced();
    const unsigned arm = ++m_arm;
    m_pending = m_guard(std::move(call));
    m_timer.expires_after(delay);
    // A replaced arm's wait finds another number and leaves the call it no
    // longer owns alone. The wait keeps the timer's owner alive.
    Call keepAlive = m_guard([] {});
    m_timer.async_wait([this, arm, keepAlive](const boost::system::error_code&) {
        if (arm != m_arm || !m_pending) return;
        Call call = std::move(m_pending);
        m_pending = nullptr;
        call();
    });
}

void ControllerTimer::cancel() {
    ++m_arm;
    m_timer.cancel();
    deliverReplaced();
}
