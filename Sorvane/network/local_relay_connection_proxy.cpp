// Proxying between the two legs of a pair, and the end of a leg.
#include "local_relay_connection.h"

#include "data_net_event.h"
#include "local_relay_pair.h"
#include "loghelper.h"

#include <boost/asio/post.hpp>

void local_relay_connection::on_startProxy() {
    if (m_isClosed) {
        return;
    }
    m_nProcState = 4;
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
        KLOG_INFO(m_strTag, "on_startProxy").kv("setidentifier", m_Identifier);
    }
    notifyDataNetEvent(islocal, DATA_EVENT_PROXY_STARTED, forlisten ? 1 : 0, forcommon_text());
    start_proxy_read();
}

// One direction of the channel: read from this leg's socket into the one
// buffer, write all of it into the partner's socket, and only then read
// again, so a slow receiver stops the sender's reads.
void local_relay_connection::start_proxy_read() {
    read_some(m_buffer.storage() + m_buffer.end_offset(), m_buffer.capacity() - m_buffer.end_offset(),
              current([this](const boost::system::error_code& ec, std::size_t bytes) { handle_proxy_read(ec, bytes); }));
}

void local_relay_connection::handle_proxy_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (m_isClosed) {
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
    m_tLastActive = std::time(nullptr);
    m_buffer.resize(m_buffer.size() + bytes);
    start_proxy_write();
}

void local_relay_connection::start_proxy_write() {
    if (!m_pPartner) {
        stop(false);
        return;
    }
    m_pPartner->write_all(
        m_buffer.data(), m_buffer.size(),
        current([this](const boost::system::error_code& ec, std::size_t bytes) { handle_proxy_write(ec, bytes); }));
}

void local_relay_connection::handle_proxy_write(const boost::system::error_code& ec, std::size_t bytes) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        log_io_error("handle_proxy_write", ec);
        stop(false);
        return;
    }
    m_tLastActive = std::time(nullptr);
    m_buffer.consume(bytes);
    if (m_buffer.empty()) {
        start_proxy_read();
    } else {
        start_proxy_write();
    }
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
    closeSocket();
    ++m_nTimerArm;
    m_timer.cancel();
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
