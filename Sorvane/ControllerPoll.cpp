#include "ControllerPoll.h"

ControllerPoll::ControllerPoll(boost::asio::io_context& loop, Guard guard)
    : m_timer(loop), m_guard(std::move(guard)) {}

void ControllerPoll::start(std::chrono::milliseconds interval, Look look) {
    cancel();
    m_interval = interval;
    m_look = std::move(look);
    arm(m_wait);
}

void ControllerPoll::cancel() {
    ++m_wait;
    m_look = nullptr;
    m_timer.cancel();
}

void ControllerPoll::arm(unsigned wait) {
    m_timer.expires_after(m_interval);
    // The wait keeps the poll's owner alive; a cancelled one finds another
    // number and ends.
    Call keepAlive = m_guard([] {});
    m_timer.async_wait([this, wait, keepAlive](const boost::system::error_code&) {
        if (wait != m_wait || !m_look) return;
        // The look may cancel this wait or start another one.
        Look look = m_look;
        bool over = true;  // a closed owner's wait is over
        m_guard([&] { over = look(); })();
        if (wait != m_wait) return;
        if (over) {
            m_look = nullptr;
        } else {
            arm(wait);
        }
    });
}
