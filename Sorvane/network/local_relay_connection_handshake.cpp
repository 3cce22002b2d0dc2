// The 78-byte handshakes with the relay server and direct peers, and the
// common_cmd of the file-transfer channel.
#include "local_relay_connection.h"

#include "common_cmd.h"
#include "data_net_event.h"
#include "direct_accept_guard.h"
#include "log_bytes.h"
#include "loghelper.h"
#include "util.h"

#include <cstring>

void local_relay_connection::send_key() {
    // The packet carries the relay or channel key; it is never logged.
    m_buffer.clear();
    const std::size_t length = std::min<std::size_t>(m_strKey.size(), kHandshakeLen);
    std::memcpy(m_buffer.storage(), m_strKey.data(), length);
    m_buffer.resize(length);
    write_remote();
}

void local_relay_connection::write_remote() {
    write_all(m_buffer.data(), m_buffer.size(),
              current([this](const boost::system::error_code& ec, std::size_t bytes) { handle_remote_write(ec, bytes); }));
}

void local_relay_connection::handle_remote_write(const boost::system::error_code& ec, std::size_t bytes) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        KLOG_ERROR(m_strTag, "handle_remote_write")
            .kv("isLocal", islocal)
            .kv("isForSsl", m_isSSL)
            .kv("forDirect", forDirect)
            .kv("forDirectConnect", forDirectConnect)
            .kv("state", m_nProcState)
            .kv("err", ec.value())
            .kv("errmsg", ec.message());
        if (forDirectConnect) {
            report_direct_failure();
        }
        stop(false);
        return;
    }
    KLOG_INFO(m_strTag, "handle_remote_write")
        .kv("isLocal", islocal)
        .kv("forDirect", forDirect)
        .kv("forDirectConnect", forDirectConnect)
        .kv("state", m_nProcState);
    m_tLastActive = util::monotonicSeconds();
    m_buffer.consume(bytes);
    if (!m_buffer.empty()) {
        write_remote();
        return;
    }
    m_buffer.clear();
    if (!forDirect || forDirectConnect) {
        start_remote_receive();
        return;
    }
    // An accepted direct leg has sent its reply: the session it named takes it.
    m_bHandshaked = true;
    if (!postDirectConnResult(m_wstrIdentifier, direct_result(true))) {
        return;  // the session is gone; the tick ends the leg
    }
    m_nProcState = eLegWaitingJoin;
    KLOG_INFO(m_strTag, "handle_remote_write")
        .kv("forDirect", forDirect)
        .kv("forDirectConnect", forDirectConnect)
        .kv("state", m_nProcState)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("msg", "data channel handshake finished.");
}

void local_relay_connection::start_remote_receive() {
    KLOG_INFO(m_strTag, "local_relay_connection::start_remote_receive")
        .kv("direct", forDirect)
        .kv("directconn", forDirectConnect);
    m_nRecvLen = 0;
    read_remote(m_recvArea, kHandshakeLen);
}

void local_relay_connection::read_remote(char* area, std::size_t size) {
    read_some(area, size,
              current([this](const boost::system::error_code& ec, std::size_t bytes) { handle_remote_read(ec, bytes); }));
}

void local_relay_connection::handle_remote_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        log_io_error("handle_remote_read", ec);
        if (forDirectConnect) {
            report_direct_failure();
        }
        stop(false);
        return;
    }
    m_tLastActive = util::monotonicSeconds();
    m_nRecvLen += static_cast<int>(bytes);
    m_recvArea[m_nRecvLen] = '\0';
    if (m_nRecvLen < kHandshakeLen) {
        read_remote(m_recvArea + m_nRecvLen, kHandshakeLen - m_nRecvLen);
        return;
    }
    m_handshakeDeadline = std::chrono::steady_clock::time_point::max();
    if (forDirect) {
        on_direct_handshake();
    } else {
        on_relay_handshake();
    }
}

void local_relay_connection::on_relay_handshake() {
    // The relay server's answer is not examined; its service id is only logged.
    const std::string serviceId = loghelper::escapeBytes(m_recvArea + 67, 9);
    m_nProcState = eLegWaitingJoin;
    m_bHandshaked = true;
    notifyDataNetEvent(false, DATA_EVENT_WAIT_LOCAL, 0, pair_ids_text());
    KLOG_INFO(m_strTag, "handle_remote_read")
        .kv("forDirect", forDirect)
        .kv("state", m_nProcState)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("serviceid", serviceId)
        .kv("msg", "data channel handshake finished.");
}

void local_relay_connection::on_direct_handshake() {
    if (!forDirectConnect) {
        on_direct_accepted();
        return;
    }
    direct_conn_key key;
    if (!direct_conn_key::parse(m_recvArea, kHandshakeLen, key)) {
        refuse_direct("not a direct handshake");
        return;
    }
    on_direct_reply(key);
}

// Nothing the peer sent goes into the record: it is outside input and may
// carry the channel key.
void local_relay_connection::refuse_direct(const char* why) {
    KLOG_ERROR(m_strTag, "handle_remote_read")
        .kv("forDirect", forDirect)
        .kv("forDirectConnect", forDirectConnect)
        .kv("state", m_nProcState)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("msg", why);
    if (forDirectConnect) {
        report_direct_failure();
    }
    stop(false);
}

// The reply must come from our partner: it names our session (its digest),
// our controller and the two pairs this leg was started for.
void local_relay_connection::on_direct_reply(const direct_conn_key& key) {
    ControllerById controller;
    if (!direct_accept_guard::checkReply(key, m_wstrIdentifier, -1, my_pairid, partner_pairid) ||
        !findControllerById(key.controllerId, controller) || controller.identifier != m_wstrIdentifier) {
        refuse_direct("the reply names another session or pair");
        return;
    }
    forUpnp = key.forUpnp;
    m_bHandshaked = true;
    // The pair ids were set before the leg started and stay as they are.
    if (controller.postDirectConnResult) {
        controller.postDirectConnResult(direct_result(true));
    }
    m_nProcState = eLegWaitingJoin;
    notifyDataNetEvent(false, DATA_EVENT_DIRECT_WAIT_LOCAL, 0, pair_ids_text());
}

// The listener faces the network: a leg joins only the session that waits
// for exactly its pair and whose digest it carries, and only once. A refused
// leg has no session yet, so its end reaches no controller.
void local_relay_connection::on_direct_accepted() {
    direct_accept_guard::Claim claim;
    if (!m_pAcceptGuard || !m_pAcceptGuard->claim(m_recvArea, kHandshakeLen, claim)) {
        refuse_direct("no session waits for this leg");
        return;
    }
    ControllerById controller;
    if (!findControllerById(claim.controllerId, controller) || controller.identifier != claim.identifier ||
        !controller.makeDirectConnFlag) {
        refuse_direct("the session has gone");
        return;
    }
    forUpnp = claim.forUpnp;
    if (my_pairid == 0) {
        my_pairid = claim.my_pairid;
        partner_pairid = claim.partner_pairid;
    }
    m_strTag = controller.tag;
    setIdentifier(controller.identifier);
    m_strKey = controller.makeDirectConnFlag(forUpnp, my_pairid, partner_pairid);
    if (m_strKey.size() != static_cast<std::size_t>(kHandshakeLen)) {
        KLOG_ERROR(m_strTag, "handle_remote_read").kv("forDirect", forDirect).kv("msg", "no reply for the session");
        stop(false);
        return;
    }
    send_key();
}

void local_relay_connection::read_common_cmd(char* area, std::size_t size) {
    KLOG_INFO(m_strTag, "local_relay_connection::read_common_cmd").kv("size", size);
    // The file-transfer channel is a plain loopback leg.
    m_socket->async_read_some(
        boost::asio::buffer(area, size),
        current([this](const boost::system::error_code& ec, std::size_t bytes) { handle_common_read(ec, bytes); }));
}

void local_relay_connection::handle_common_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        log_io_error("handle_common_read", ec);
        stop(false);
        return;
    }
    m_tLastActive = util::monotonicSeconds();
    m_nRecvLen += static_cast<int>(bytes);
    m_recvArea[m_nRecvLen] = '\0';
    if (m_nRecvLen < static_cast<int>(common_cmd::kLength)) {
        read_common_cmd(m_recvArea + m_nRecvLen, common_cmd::kLength - m_nRecvLen);
        return;
    }
    on_common_cmd();
}

void local_relay_connection::on_common_cmd() {
    const std::string text = loghelper::escapeBytes(m_recvArea, common_cmd::kLength);
    common_cmd cmd;
    if (!common_cmd::parse(m_recvArea, common_cmd::kLength, cmd)) {
        KLOG_ERROR(m_strTag, "handle_common_read")
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort)
            .kv("commonCmd", text)
            .kv("msg", "wrong common data.");
        stop(false);
        return;
    }
    m_buffer.clear();
    m_nProcState = eLegWaitingJoin;
    KLOG_INFO(m_strTag, "handle_common_read")
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("commonCmd", text)
        .kv("msg", "receive common data.");
    ControllerById controller;
    if (!findControllerById(cmd.controllerId, controller) || !controller.postLocalPortConnected) {
        KLOG_ERROR(m_strTag, "handle_common_read")
            .kv("controllerid", cmd.controllerId)
            .kv("dstport", cmd.dstport)
            .kv("msg", "controller not found when common received.");
        stop(false);
        return;
    }
    controller.postLocalPortConnected(shared_from_this(), cmd.dstport);
}
