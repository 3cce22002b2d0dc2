// Connecting, the handshake with the relay server, the periodic check and closing.
#include "local_cmd_connection.h"

#include "boost_mempool.h"
#include "cmd_net_event.h"
#include "loghelper.h"
#include "tls_client_context.h"
#include "util.h"
#include "wrapper_message.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

#include <cstring>

namespace {

const int kCheckSeconds = 2;
// With a check every 2 seconds, a silent handshake is noticed at the first check that finds 10
// full seconds gone, so roughly 10 to 12 seconds after the last progress.
const std::time_t kHandshakeIdleLimit = 10;

}  // namespace

local_cmd_connection::local_cmd_connection(boost::asio::io_context& ioService, boost::asio::ssl::context* sslContext)
    : base_connection(ioService, sslContext),
      m_nProcState(eCmdProcNew),
      m_nNoDelay(1),
      m_nHandshakeRecv(0),
      m_cConnType(0),
      m_readBuffer(16384),
      m_nHeaderLen(cmd_frame_header::kSize),
      m_nHeaderRecv(0),
      m_nDataRecv(0),
      m_nDataLen(0),
      m_pData(nullptr) {
    std::memset(m_handshakeInfo, 0, sizeof(m_handshakeInfo));
    std::memset(m_headerBuf, 0, sizeof(m_headerBuf));
}

// Returns the blocks still queued to the pool. A block being written is no longer in the list; its
// completion frees it.
local_cmd_connection::~local_cmd_connection() { free_send_list(); }

// A plain write without lock or post, as in the two setters below. start_attempt() reads these
// values on the loop, so set them before startConnect(); a change affects only the next attempt.
void local_cmd_connection::set_peer(const std::string& ip, int port) {
    m_strPeerIP = ip;
    m_nPeerPort = port;
}

void local_cmd_connection::set_conn_type(uint8_t type) { m_cConnType = type; }

void local_cmd_connection::set_server_name(const std::string& name) { m_strServerName = name; }

int local_cmd_connection::startConnect() {
    boost::asio::dispatch(m_ioService, [self = shared_from_this()] { self->start_attempt(); });
    return 0;
}

void local_cmd_connection::start_attempt() {
    // A start while an earlier attempt is still open replaces it quietly: the
    // controller asked for a fresh connection and waits for this one's events.
    ++m_nAttempt;
    ++m_nTimerArm;
    m_timer.cancel();
    closeSocket();
    free_send_list();

    m_nHandshakeRecv = 0;
    KLOG_INFO(m_strTag, "startConnect").kv("peerip", m_strPeerIP).kv("peerport", m_nPeerPort).kv("msg", "enter");
    m_nProcState = eCmdProcHandshaking;
    m_isClosed = false;
    connStatus = eConnConnecting;

    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(m_strPeerIP, ec);
    if (ec || m_nPeerPort <= 0 || m_nPeerPort > 65535) {
        // An address or port that cannot be connected fails like a refused connect.
        boost::asio::post(m_ioService, current([this] { handle_connect(boost::asio::error::invalid_argument); }));
        return;
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(m_nPeerPort));

    auto onConnect = current([this](const boost::system::error_code& error) { handle_connect(error); });
    if (m_isSSL) {
        m_sslStream = std::make_shared<ssl_stream>(m_ioService, *m_pSslContext);
        if (!m_strServerName.empty()) {
            requireServerName(*m_sslStream, m_strServerName);
        }
        auto stream = m_sslStream;
        stream->lowest_layer().async_connect(
            endpoint, [stream, onConnect](const boost::system::error_code& error) mutable { onConnect(error); });
    } else {
        m_socket->async_connect(endpoint, onConnect);
    }
}

void local_cmd_connection::handle_connect(const boost::system::error_code& ec) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        connStatus = eConnNotConnected;
        notifyCmdNetEvent(eCmdNetConnectFailed, 0, "");
        KLOG_ERROR(m_strTag, "handle_connect")
            .kv("msg", "connect failed")
            .kv("rc", ec.value())
            .kv("error", ec.message());
        do_close();
        return;
    }
    boost::system::error_code optionError;
    tcpSocket().set_option(tcp::no_delay(m_nNoDelay != 0), optionError);
    if (optionError) {
        KLOG_ERROR(m_strTag, "handle_connect").kv("error", optionError.message()).kv("msg", "set nodelay failed");
        do_close();
        return;
    }
    connStatus = eConnConnected;
    m_tLastActive = util::monotonicSeconds();
    arm_check_timer();
    m_readBuffer.clear();
    if (m_isSSL) {
        auto stream = m_sslStream;
        stream->async_handshake(boost::asio::ssl::stream_base::client,
                                current([this, stream](const boost::system::error_code& error) {
                                    handle_handshake(error);
                                }));
    } else {
        send_handshake_packet();
    }
}

void local_cmd_connection::handle_handshake(const boost::system::error_code& ec) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        KLOG_ERROR(m_strTag, "local_cmd_connection::handle_handshake")
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort)
            .kv("err", ec.value())
            .kv("errmsg", ec.message())
            .kv("msg", "hand shake failed");
        do_close();
        return;
    }
    KLOG_INFO(m_strTag, "local_cmd_connection::handle_handshake")
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("msg", "hand shake ok");
    send_handshake_packet();
}

void local_cmd_connection::send_handshake_packet() {
    // The packet carries the session key; it is never logged. The completion
    // holds it until the whole packet is written.
    auto packet = std::make_shared<const std::string>(
        util::makeHandshakePacket(m_cConnType, m_Identifier, m_strServiceId, true, false));
    write_all(packet->data(), packet->size(), current([this, packet](const boost::system::error_code& ec, std::size_t) {
                  handle_handshake_write(ec);
              }));
}

// A failed step of the handshake closes the connection; a step after our own
// close is ignored.
bool local_cmd_connection::handshakeStepFailed(const boost::system::error_code& ec, const char* method) {
    if (m_isClosed) {
        return true;
    }
    if (ec) {
        KLOG_ERROR(m_strTag, method).kv("rc", ec.value()).kv("error", ec.message()).kv("msg", "shake hands failed.");
        do_close();
        return true;
    }
    m_tLastActive = util::monotonicSeconds();
    return false;
}

void local_cmd_connection::handle_handshake_write(const boost::system::error_code& ec) {
    if (handshakeStepFailed(ec, "handle_handshake_write")) {
        return;
    }
    m_nHandshakeRecv = 0;
    std::memset(m_handshakeInfo, 0, sizeof(m_handshakeInfo));
    read_handshake_info(m_handshakeInfo, HANDSHAKE_INFO_LEN);
}

void local_cmd_connection::read_handshake_info(char* place, std::size_t need) {
    KLOG_INFO(m_strTag, "read_handshake_info")
        .kv("cmd_read_len", m_nHandshakeRecv)
        .kv("need_len", need)
        .kv("msg", "start receive.");
    read_some(place, need,
              current([this](const boost::system::error_code& ec, std::size_t n) { handle_handshake_read(ec, n); }));
}

// A read may deliver only part of the reply, so the bytes are added up. If 200 arrive first, the
// next read asks for 134 at offset 200 and the sum reaches 334. The terminating NUL then lands at
// index 334, the extra byte of the array.
void local_cmd_connection::handle_handshake_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (handshakeStepFailed(ec, "handle_handshake_read")) {
        return;
    }
    m_nHandshakeRecv += static_cast<int>(bytes);
    m_handshakeInfo[m_nHandshakeRecv] = '\0';
    if (m_nHandshakeRecv < HANDSHAKE_INFO_LEN) {
        read_handshake_info(m_handshakeInfo + m_nHandshakeRecv, HANDSHAKE_INFO_LEN - m_nHandshakeRecv);
        return;
    }
    KLOG_INFO(m_strTag, "handle_handshake_read").kv("cmd_read_len", m_nHandshakeRecv).kv("msg", "receive finished.");
    report_handshake_info();
    on_handshake_finished();
}

std::string local_cmd_connection::handshake_reply_text(const char* reply) {
    const char* text = reply + HANDSHAKE_INFO_HEAD_LEN;
    // At most 334 - 78 = 256 bytes are scanned, so a reply without any NUL is still read within
    // its bounds.
    return std::string(text, strnlen(text, HANDSHAKE_INFO_LEN - HANDSHAKE_INFO_HEAD_LEN));
}

void local_cmd_connection::report_handshake_info() {
    std::string info = handshake_reply_text(m_handshakeInfo);
    boost::system::error_code ec;
    tcp::endpoint local = tcpSocket().local_endpoint(ec);
    info += "&mylocalip=";
    if (!ec) {
        info += local.address().to_string();
    }
    notifyWrapperMessage(UM_NOTICE_PUBLICIP, 0, info);
}

void local_cmd_connection::on_handshake_finished() {
    free_send_list();
    m_nProcState = eCmdProcReady;
    KLOG_INFO(m_strTag, "on_handshake_finished_with_partner");
    clear_frame_counters();
    read_header();
    notifyCmdNetEvent(eCmdNetHandshakeFinished, 0, "");
}

void local_cmd_connection::arm_check_timer() {
    // The number tells this wait from replaced ones. If arm 5 has already been queued for
    // completion when arm 6 is set, cancelling comes too late, and handleTimeout() drops 5 by
    // comparing it with the current value.
    unsigned arm = ++m_nTimerArm;
    m_timer.expires_after(std::chrono::seconds(kCheckSeconds));
    m_timer.async_wait([self = shared_from_this(), attempt = m_nAttempt, arm](const boost::system::error_code& ec) {
        self->handleTimeout(attempt, arm, ec);
    });
}

void local_cmd_connection::handleTimeout(unsigned attempt, unsigned timerArm, const boost::system::error_code& ec) {
    // A wait that a later arm replaced may still complete without an error
    // when it was already queued; only the current arm acts.
    if (ec || !isCurrent(attempt) || timerArm != m_nTimerArm || m_isClosed) {
        return;
    }
    std::time_t now = util::monotonicSeconds();
    if (m_nProcState < eCmdProcReady && now - m_tLastActive >= kHandshakeIdleLimit) {
        KLOG_ERROR(m_strTag, "handleTimeout")
            .kv("m_nProcState", m_nProcState)
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort);
        notifyCmdNetEvent(eCmdNetIdleTimeout, 0, "");
        do_close();
        return;
    }
    if (m_nProcState == eCmdProcReady && now - m_tLastActive >= 2 * kHandshakeIdleLimit) {
        send_cmd(UM_HEARTBEAT, 0, std::string());
        m_tLastActive = now;
    }
    arm_check_timer();
}

void local_cmd_connection::close() {
    boost::asio::dispatch(m_ioService, [self = shared_from_this()] { self->do_close(); });
}

void local_cmd_connection::do_close() {
    if (m_isClosed) {
        return;
    }
    m_isClosed = true;
    closeSocket();
    ++m_nTimerArm;
    m_timer.cancel();
    free_send_list();
    notifyCmdNetEvent(eCmdNetClosed, 0, "");
}

void local_cmd_connection::close_later() {
    boost::asio::dispatch(m_ioService, [self = shared_from_this()] { self->do_close_later(); });
}

void local_cmd_connection::do_close_later() {
    // Takes the timer over from the periodic check: a check already queued carries the old number
    // and does nothing. During the 500 ms reads and queued writes go on, which gives a command
    // sent just before a chance to leave. A restart in between makes this wait stale.
    unsigned arm = ++m_nTimerArm;
    m_timer.expires_after(std::chrono::milliseconds(500));
    m_timer.async_wait([self = shared_from_this(), attempt = m_nAttempt, arm](const boost::system::error_code& ec) {
        if (ec || !self->isCurrent(attempt) || arm != self->m_nTimerArm) {
            return;
        }
        self->do_close();
    });
}
