// The lingering close of a proxied leg's socket. Closing a socket that still
// holds unread input makes the system send a reset and drop what it had not
// yet delivered, bytes the channel had already forwarded; so the socket is
// closed only once the partner's last write into it has gone in, its end has
// been sent after that write, and the peer has ended too or has acknowledged
// every byte (or a bound has passed).
#include "local_relay_connection.h"

#include "loghelper.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

using Clock = std::chrono::steady_clock;

// How often a lingering socket looks at what its peer has acknowledged.
constexpr int kLingerPollMs = 20;

long msBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

void local_relay_connection::reset_end_state() {
    m_loopOp = LoopOp::None;
    m_bForwardEnded = false;
    m_bReadEnded = false;
    m_bLingering = false;
    m_bEndSent = false;
    m_bTlsEnding = false;
}

void local_relay_connection::begin_linger() {
    m_bLingering = true;
    m_lingerStart = m_lingerProgress = Clock::now();
    m_bAllAcknowledged = false;
    m_nUnacknowledged = unacknowledged_bytes();
    const unsigned arm = ++m_nTimerArm;
    m_timer.expires_after(std::chrono::milliseconds(kLingerPollMs));
    m_timer.async_wait([self = shared_from_this(), arm](const boost::system::error_code& ec) {
        if (!ec && arm == self->m_nTimerArm) {
            self->linger_tick();
        }
    });
    linger_step();
}

// Called whenever something the close waits for may have changed: the
// partner's write into this socket or this leg's own read completed, or the
// end went out.
void local_relay_connection::linger_step() {
    if (!m_bLingering || m_nWritesIn > 0 || m_bTlsEnding) {
        return;
    }
    if (!m_bEndSent) {
        send_end();
        if (!m_bEndSent) {
            return;
        }
    }
    if (m_bReadEnded) {
        // Nothing can arrive any more: the system delivers the rest after
        // the close and ends with the FIN already queued.
        finish_linger(nullptr);
        return;
    }
    if (m_loopOp == LoopOp::None) {
        start_drain_read();
    }
}

void local_relay_connection::send_end() {
    boost::system::error_code ignored;
    if (!m_isSSL) {
        tcpSocket().shutdown(tcp::socket::shutdown_send, ignored);
        m_bEndSent = true;
        return;
    }
    if (m_loopOp == LoopOp::Reading) {
        // The TLS stream takes one read at a time: this leg's pending read
        // ends first, and its completion comes back here.
        tcpSocket().cancel(ignored);
        return;
    }
    m_bTlsEnding = true;
    auto stream = m_sslStream;
    stream->async_shutdown([self = shared_from_this(), stream](const boost::system::error_code& ec) {
        self->m_bTlsEnding = false;
        if (!self->m_bLingering) {
            return;
        }
        if (!ec) {
            self->m_bReadEnded = true;  // the peer's close_notify came
        }
        boost::system::error_code ignoredError;
        self->tcpSocket().shutdown(tcp::socket::shutdown_send, ignoredError);
        self->m_bEndSent = true;
        self->linger_step();
    });
}

// Past the TLS end nothing is decrypted any more: the bytes are dropped raw.
void local_relay_connection::start_drain_read() {
    m_loopOp = LoopOp::Reading;
    m_buffer.clear();
    tcpSocket().async_read_some(
        boost::asio::buffer(m_buffer.storage(), m_buffer.capacity()),
        [self = shared_from_this(), attempt = m_nAttempt](const boost::system::error_code& ec, std::size_t) {
            if (self->m_nAttempt != attempt) {
                return;
            }
            self->m_loopOp = LoopOp::None;
            if (ec && ec != boost::asio::error::operation_aborted) {
                self->m_bReadEnded = true;
            }
            self->linger_step();
        });
}

void local_relay_connection::linger_tick() {
    if (!m_bLingering) {
        return;
    }
    const Timing limits = timing();
    const auto now = Clock::now();
    const int unacknowledged = unacknowledged_bytes();
    if (unacknowledged < m_nUnacknowledged) {
        m_lingerProgress = now;
    }
    m_nUnacknowledged = unacknowledged;
    const bool allAcknowledged = m_bEndSent && m_nWritesIn == 0 && unacknowledged == 0;
    if (allAcknowledged && !m_bAllAcknowledged) {
        m_allAcknowledgedSince = now;
    }
    m_bAllAcknowledged = allAcknowledged;
    if (allAcknowledged && msBetween(m_allAcknowledgedSince, now) >= limits.lingerMs) {
        // The peer has every byte; what it still sends is its own affair.
        finish_linger(nullptr);
        return;
    }
    if (!allAcknowledged && msBetween(m_lingerProgress, now) >= limits.lingerStallMs) {
        finish_linger("the peer takes no more");
        return;
    }
    if (msBetween(m_lingerStart, now) >= limits.lingerMaxMs) {
        finish_linger("the longest linger passed");
        return;
    }
    const unsigned arm = ++m_nTimerArm;
    m_timer.expires_after(std::chrono::milliseconds(kLingerPollMs));
    m_timer.async_wait([self = shared_from_this(), arm](const boost::system::error_code& ec) {
        if (!ec && arm == self->m_nTimerArm) {
            self->linger_tick();
        }
    });
}

void local_relay_connection::finish_linger(const char* bound) {
    if (bound != nullptr) {
        KLOG_WARN(m_strTag, "stop")
            .kv("islocal", islocal)
            .kv("unacknowledged", m_nUnacknowledged)
            .kv("msg", bound);
    }
    m_bLingering = false;
    ++m_nTimerArm;
    m_timer.cancel();
    closeSocket();
}

int local_relay_connection::unacknowledged_bytes() {
    int bytes = 0;
    if (!isOpen() || ::ioctl(tcpSocket().native_handle(), SIOCOUTQ, &bytes) != 0) {
        return 0;
    }
    return bytes;
}
