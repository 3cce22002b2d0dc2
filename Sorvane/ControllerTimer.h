#pragma once
// A one-shot timer whose every arm delivers its call exactly once: at expiry,
// or, when a later arm or a cancel replaces it, as soon as the loop gets to it.
// The call always runs on the timer's loop, never inline on the caller.
// Only the loop's own thread may arm or cancel.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

class ControllerTimer {
public:
    using Call = std::function<void()>;
    // Wraps every call before it is posted or run (keeps its owner alive).
    using Guard = std::function<Call(Call)>;

    ControllerTimer(boost::asio::io_context& loop, Guard guard);

    void arm(std::chrono::milliseconds delay, Call call);
    void cancel();
    bool isPending() const { return static_cast<bool>(m_pending); }

private:
    void deliverReplaced();

    boost::asio::io_context& m_loop;
    boost::asio::steady_timer m_timer;
    Guard m_guard;
    Call m_pending;
    unsigned m_arm = 0;
};
