// Proxying between the two legs of a pair, and the end of a leg.
#include "local_relay_connection.h"

#include "data_net_event.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "util.h"

#include <boost/asio/post.hpp>

void local_relay_connection::on_startProxy() {
    if (m_isClosed) {
        return;
    }
    m_nProcState = eLegProxying;
    KLOG_INFO(m_strTag, "on_startProxy")
        .kv("isssl", m_isSSL)
        .kv("islocal", islocal)
        .kv("forlisten", forlisten)
        .kv("state", m_nProcState)
        .kv("m_Identifier", m_Identifier);
    if (!m_pPartner) {
        KLOG_ERROR(m_strTag, "on_startProxy").kv("msg", "no partner leg to proxy with");
        stop(false);
        return;
    }
    if (m_Identifier.empty()) {
        // From now on this leg's reports reach its partner's controller.
        setIdentifier(m_pPartner->m_wstrIdentifier);
        setReportSink(m_pPartner->reportSink());
        KLOG_INFO(m_strTag, "on_startProxy").kv("setidentifier", m_Identifier);
    }
    notifyDataNetEvent(islocal, DATA_EVENT_PROXY_STARTED, forlisten ? 1 : 0, forcommon_text());
    allow_at_once();
    m_pPartner->allow_at_once();
    start_proxy_read();
}

// Plain sockets are read and written at once where they can be, without a
// round through the loop; the asynchronous operations only wait. The
// socket's own mode is what keeps those calls from ever blocking the loop.
void local_relay_connection::allow_at_once() {
    if (!m_isSSL && m_socket->is_open()) {
        boost::system::error_code ignored;
        m_socket->non_blocking(true, ignored);
    }
}

bool local_relay_connection::can_go_at_once() const {
    return !m_isSSL && m_socket->is_open() && m_socket->non_blocking();
}

// One direction of the channel: read from this leg's socket into the one
// buffer, write all of it into the partner's socket, and only then read
// again, so a slow receiver stops the sender's reads.
void local_relay_connection::start_proxy_read() {
    if (m_bLastReadFull && m_nTurnsAtOnce < kTurnsAtOnce && can_go_at_once()) {
        boost::system::error_code ec;
        const std::size_t bytes = m_socket->read_some(
            boost::asio::buffer(m_buffer.storage() + m_buffer.end_offset(), m_buffer.capacity() - m_buffer.end_offset()),
            ec);
        if (ec != boost::asio::error::would_block) {
            ++m_nTurnsAtOnce;
            handle_proxy_read(ec, bytes);
            return;
        }
    }
    m_nTurnsAtOnce = 0;
    m_loopOp = LoopOp::Reading;
    read_some(m_buffer.storage() + m_buffer.end_offset(), m_buffer.capacity() - m_buffer.end_offset(),
              current([this](const boost::system::error_code& ec, std::size_t bytes) { handle_proxy_read(ec, bytes); }));
}

void local_relay_connection::handle_proxy_read(const boost::system::error_code& ec, std::size_t bytes) {
    m_loopOp = LoopOp::None;
    if (ec && ec != boost::asio::error::operation_aborted) {
        m_bReadEnded = true;
    }
    if (m_isClosed) {
        // The channel has ended: what still arrives is dropped.
        linger_step();
        return;
    }
    if (ec) {
        log_io_error("handle_proxy_read", ec);
        if (islocal) {
            // The partner may still deliver what the network sent meanwhile.
            arm_timer(timing().localStopDelayMs, &local_relay_connection::handle_delayed_stop);
        } else {
            stop(false);
        }
        return;
    }
    ++m_nProgress;
    m_tLastActive = util::monotonicSeconds();
    // A read that filled the buffer left more behind: the next one is tried
    // at once; a shorter one emptied the socket.
    m_bLastReadFull = bytes == m_buffer.capacity() - m_buffer.end_offset();
    m_buffer.resize(m_buffer.size() + bytes);
    start_proxy_write(true);
}

void local_relay_connection::start_proxy_write(bool tryAtOnce) {
    ConnectionPtr target = m_pPartner;
    if (!target) {
        stop(false);
        return;
    }
    if (target->m_isClosed) {
        // The other side has ended; nothing more goes to it.
        m_buffer.clear();
        return;
    }
    if (tryAtOnce && m_nTurnsAtOnce < kTurnsAtOnce && target->can_go_at_once()) {
        boost::system::error_code ec;
        const std::size_t bytes =
            target->m_socket->write_some(boost::asio::buffer(m_buffer.data(), m_buffer.size()), ec);
        if (ec != boost::asio::error::would_block) {
            ++m_nTurnsAtOnce;
            // What a partial write left goes out when the socket has room.
            handle_proxy_write(ec, bytes, bytes == m_buffer.size());
            return;
        }
    }
    m_nTurnsAtOnce = 0;
    m_loopOp = LoopOp::Writing;
    ++target->m_nWritesIn;
    // The target counts the write until it completes, whatever this leg's
    // state by then: its socket is closed only after it.
    target->write_all(m_buffer.data(), m_buffer.size(),
                      [self = shared_from_this(), target, attempt = m_nAttempt](const boost::system::error_code& ec,
                                                                                std::size_t bytes) {
                          --target->m_nWritesIn;
                          target->linger_step();
                          if (self->m_nAttempt == attempt) {
                              self->handle_proxy_write(ec, bytes, true);
                          }
                      });
}

void local_relay_connection::handle_proxy_write(const boost::system::error_code& ec, std::size_t bytes,
                                                bool tryAtOnce) {
    m_loopOp = LoopOp::None;
    if (m_isClosed) {
        linger_step();
        return;
    }
    if (ec) {
        log_io_error("handle_proxy_write", ec);
        on_forward_failed();
        return;
    }
    ++m_nProgress;
    m_tLastActive = util::monotonicSeconds();
    m_buffer.consume(bytes);
    if (!m_buffer.empty()) {
        start_proxy_write(tryAtOnce);
    } else if (!m_pPartner || !m_pPartner->m_isClosed) {
        start_proxy_read();
    }
}

// The partner's socket took no more: only this direction ends. What its peer
// sent before its end is still read there and forwarded by the partner, whose
// read then ends the channel.
void local_relay_connection::on_forward_failed() {
    m_buffer.clear();
    m_bForwardEnded = true;
    ConnectionPtr partner = m_pPartner;
    if (!partner || partner->m_bForwardEnded) {
        // Both directions are over and neither read has ended: nothing else
        // would end the channel.
        stop(false);
        return;
    }
    if (!partner->m_bReadEnded) {
        partner->watch_broken_socket(partner->m_nProgress);
    }
}

// A leg whose peer's socket broke still forwards what that peer sent, as
// long as it gets on with it; a forward that makes no progress ends it.
void local_relay_connection::watch_broken_socket(unsigned progressSeen) {
    if (m_isClosed) {
        return;
    }
    const unsigned arm = ++m_nTimerArm;
    m_timer.expires_after(std::chrono::milliseconds(timing().lingerStallMs));
    m_timer.async_wait([self = shared_from_this(), arm, progressSeen](const boost::system::error_code& ec) {
        if (ec || arm != self->m_nTimerArm || self->m_isClosed) {
            return;
        }
        if (self->m_nProgress == progressSeen) {
            KLOG_ERROR(self->m_strTag, "watch_broken_socket")
                .kv("islocal", self->islocal)
                .kv("msg", "no progress after the peer's end");
            self->stop(false);
            return;
        }
        self->watch_broken_socket(self->m_nProgress);
    });
}

void local_relay_connection::handle_delayed_stop() { stop(false); }

void local_relay_connection::log_io_error(const char* method, const boost::system::error_code& ec) {
    KLOG_ERROR(m_strTag, method)
        .kv("isLocal", islocal)
        .kv("state", m_nProcState)
        .kv("err", ec.value())
        .kv("errmsg", ec.message());
}

void local_relay_connection::stop(bool fromPartner) {
    if (m_isClosed) {
        return;
    }
    KLOG_INFO(m_strTag, "stop")
        .kv("islocal", islocal)
        .kv("isForSsl", m_isSSL)
        .kv("state", m_nProcState)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("fromPartner", fromPartner);
    m_isClosed = true;
    m_bConnected = false;
    m_bHandshaked = false;
    m_bEnded = true;
    if (m_pPartner) {
        if (!fromPartner) {
            auto partner = m_pPartner;
            boost::asio::post(partner->m_ioService, [partner] { partner->on_partnerStop(); });
        }
        m_pPartner.reset();
    }
    ++m_nTimerArm;
    m_timer.cancel();
    if (m_nProcState == eLegProxying) {
        begin_linger();
    } else {
        closeSocket();
    }
    if (auto pair = m_pRelayPair.lock()) {
        pair->stop();
    } else {
        KLOG_INFO(m_strTag, "stop").kv("msg", "m_pRelayPair.expired()");
    }
    notifyDataNetEvent(islocal, DATA_EVENT_CONNECT_DISCONNECTED, 0,
                       pair_ids_text() + "&forcommon=" + forcommon_text());
}

void local_relay_connection::on_partnerStop() {
    KLOG_INFO(m_strTag, "on_partnerStop").kv("islocal", islocal).kv("isForSsl", m_isSSL).kv("m_nProcState", m_nProcState);
    if (m_isClosed) {
        return;  // its timer may be closing its socket
    }
    if (islocal) {
        stop(true);
        return;
    }
    // A remote leg ends a short while after its partner, on a timer: the
    // network loop goes on serving every other connection meanwhile.
    const unsigned arm = ++m_nTimerArm;
    m_timer.expires_after(std::chrono::milliseconds(timing().partnerStopDelayMs));
    m_timer.async_wait([self = shared_from_this(), arm](const boost::system::error_code&) {
        if (arm == self->m_nTimerArm) {
            self->stop(true);
        }
    });
}
