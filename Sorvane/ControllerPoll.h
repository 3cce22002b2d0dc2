#pragma once
// A look repeated on the controller's loop at a fixed interval, for a wait
// that must not block the loop: the look runs every interval until it
// answers that the wait is over. A cancel, or a new start, ends the wait
// under way, and its look never runs again. Only the loop's own thread may
// start or cancel.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

class ControllerPoll {
public:
    // True when the wait is over.
    using Look = std::function<bool()>;
    using Call = std::function<void()>;
    // Wraps every call run on the loop (keeps its owner alive, and runs
    // nothing once the owner is closed).
    using Guard = std::function<Call(Call)>;

    ControllerPoll(boost::asio::io_context& loop, Guard guard);

    void start(std::chrono::milliseconds interval, Look look);
    void cancel();
    bool isWaiting() const { return static_cast<bool>(m_look); }

private:
    void arm(unsigned wait);

    boost::asio::steady_timer m_timer;
    Guard m_guard;
    std::chrono::milliseconds m_interval{0};
    Look m_look;
    unsigned m_wait = 0;
};
