// Construction, connecting and accepting, the TLS handshake and the timers of a data leg.
#include "local_relay_connection.h"

#include "common_cmd.h"
#include "data_net_event.h"
#include "loghelper.h"
#include "util.h"
#include "tls_client_context.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Guards the whole struct, so a reader gets one consistent set of limits and not a mix of old and
// new.
std::mutex g_timingMutex;
local_relay_connection::Timing g_timing;

}  // namespace

void local_relay_connection::setTiming(const Timing& timing) {
    std::lock_guard<std::mutex> lock(g_timingMutex);
    g_timing = timing;
}

// Returns a copy. A timer already armed keeps its duration, while handleTimeout picks up new
// limits at its next tick.
local_relay_connection::Timing local_relay_connection::timing() {
    std::lock_guard<std::mutex> lock(g_timingMutex);
    return g_timing;
}

local_relay_connection::local_relay_connection(boost::asio::io_context& ioService,
                                               boost::asio::ssl::context* sslContext,
                                               std::weak_ptr<local_relay_pair> pair, bool listen,
                                               const std::string& peerIP, int peerPort)
    : base_connection(ioService, sslContext),
      m_nProcState(eLegNew),
      m_nNoDelay(1),
      m_nRecvLen(0),
      islocal(true),
      forlisten(listen),
      m_buffer(kBufferSize),
      m_pRelayPair(std::move(pair)),
      forDirect(false),
      forDirectConnect(false),
      forUpnp(false),
      my_pairid(0),
      partner_pairid(0),
      forcommon(false),
      m_isReadCommon(false) {
    std::memset(m_recvArea, 0, sizeof(m_recvArea));
    m_strPeerIP = peerIP;
    m_nPeerPort = peerPort;
}

// The connecting form towards a remote end: it reuses the other constructor with listen off, then
// adds the key and clears the local mark.
local_relay_connection::local_relay_connection(boost::asio::io_context& ioService,
                                               boost::asio::ssl::context* sslContext,
                                               std::weak_ptr<local_relay_pair> pair, const std::string& key,
                                               const std::string& peerIP, int peerPort)
    : local_relay_connection(ioService, sslContext, std::move(pair), false, peerIP, peerPort) {
    m_strKey = key;
    islocal = false;
}

local_relay_connection::~local_relay_connection() {
    KLOG_INFO(m_strTag, "~local_relay_connection").kv("islocal", islocal);
}

int local_relay_connection::startLocal() {
    m_nProcState = eLegConnecting;
    m_isClosed = false;
    reset_end_state();
    if (forlisten) {
        return -1;
    }
    if (isOpen() && (connStatus == eConnConnected || connStatus == eConnConnecting)) {
        KLOG_ERROR(m_strTag, "startLocal")
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort)
            .kv("msg", "the socket is connecting or connected");
        stop(false);
        return -1;
    }
    connStatus = eConnConnecting;
    ++m_nAttempt;
    connect_socket(&local_relay_connection::handle_local_connect);
    return 0;
}

int local_relay_connection::startRemote() {
    m_nProcState = eLegConnecting;
    m_isClosed = false;
    reset_end_state();
    connStatus = eConnConnecting;
    // A leg can be started afresh: the earlier attempt's socket and its
    // completions are left behind.
    ++m_nAttempt;
    closeSocket();
    if (m_isSSL) {
        m_sslStream = std::make_shared<ssl_stream>(m_ioService, *m_pSslContext);
    }
    connect_socket(&local_relay_connection::handle_remote_connect);
    if (forDirect) {
        arm_timer(timing().directConnectMs, &local_relay_connection::handleConnectTimeout);
    }
    return 0;
}

// Shared by local and remote legs; the completion passed in decides how each goes on. The address
// must be a literal, because nothing here resolves names.
void local_relay_connection::connect_socket(void (local_relay_connection::*completion)(const boost::system::error_code&)) {
    auto done = current([this, completion](const boost::system::error_code& ec) { (this->*completion)(ec); });
    boost::system::error_code parseError;
    boost::asio::ip::address address = boost::asio::ip::make_address(m_strPeerIP, parseError);
    if (parseError || m_nPeerPort <= 0 || m_nPeerPort > 65535) {
        // Not an address literal or not a port: fails like a refused connect,
        // reported from the loop as any other completion.
        boost::asio::post(m_ioService, [done]() mutable { done(boost::asio::error::invalid_argument); });
        return;
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(m_nPeerPort));
    if (m_isSSL) {
        apply_server_check();
        // The completion holds its own reference, because a fresh startRemote replaces m_sslStream
        // while the old operation may still be pending.
        auto stream = m_sslStream;
        stream->lowest_layer().async_connect(
            endpoint, [stream, done](const boost::system::error_code& ec) mutable { done(ec); });
    } else {
        m_socket->async_connect(endpoint, done);
    }
}

// Runs before the connect, so the check is in place when the handshake starts: verify_peer makes a
// client handshake fail on a certificate that does not verify. The name requirement is added only
// when the leg has a server name.
void local_relay_connection::apply_server_check() {
    m_sslStream->set_verify_mode(boost::asio::ssl::verify_peer);
    if (!m_strServerName.empty()) {
        requireServerName(*m_sslStream, m_strServerName);
    }
}

// A nonzero m_nNoDelay turns off Nagle's delay, so small packets leave at once. Both connect
// handlers end the leg when the option cannot be set.
bool local_relay_connection::set_no_delay() {
    boost::system::error_code ec;
    tcpSocket().set_option(tcp::no_delay(m_nNoDelay != 0), ec);
    return !ec;
}

std::string local_relay_connection::pair_ids_text() const {
    return "my_pairid=" + std::to_string(my_pairid) + "&partner_pairid=" + std::to_string(partner_pairid);
}

void local_relay_connection::handle_local_connect(const boost::system::error_code& ec) {
    if (m_isClosed) {
        // An accept may still complete into a leg that stopped meanwhile:
        // the program is let go rather than left connected to nothing.
        closeSocket();
        return;
    }
    if (ec) {
        KLOG_ERROR(m_strTag, "handle_local_connect")
            .kv("forDirect", forDirect)
            .kv("isForSsl", m_isSSL)
            .kv("forDirectConnect", forDirectConnect)
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort)
            .kv("msg", "connect failed.");
        notifyDataNetEvent(islocal, DATA_EVENT_LOCAL_CONNECT_FAILED, forlisten ? 1 : 0, forcommon_text());
        stop(false);
        return;
    }
    if (!set_no_delay()) {
        notifyDataNetEvent(islocal, DATA_EVENT_LOCAL_CONNECT_FAILED, forlisten ? 1 : 0, forcommon_text());
        stop(false);
        return;
    }
    connStatus = eConnConnected;
    m_tLastActive = util::monotonicSeconds();
    if (forDirect && !forDirectConnect) {
        // The direct listener faces the network: a place among its pending
        // legs is held for the handshake's few seconds, not for as long as
        // a byte keeps coming now and then.
        m_handshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing().directHandshakeMs);
    }
    arm_tick();
    m_buffer.clear();
    m_nProcState = eLegWaitingJoin;
    m_bConnected = true;

    const int listenPort = m_nPeerPort;
    boost::system::error_code endpointError;
    tcp::endpoint remote = tcpSocket().remote_endpoint(endpointError);
    if (!endpointError) {
        m_strPeerIP = remote.address().to_string();
        m_nPeerPort = remote.port();
    }
    KLOG_INFO(m_strTag, "handle_local_connect")
        .kv("listenport", listenPort)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("msg", "ok");
    next_step_after_connect();
}

// The order of the tests matters: TLS comes first because nothing may be read or sent before the
// handshake, and handle_handshake then picks the next step. On a plain leg a pending common
// command goes before the direct receive, and only what is left starts proxying.
void local_relay_connection::next_step_after_connect() {
    if (m_isSSL) {
        auto stream = m_sslStream;
        // Only an accepted direct leg acts as the TLS server; a local leg or one that connected
        // out is the client.
        const auto side = (forDirect && !forDirectConnect) ? boost::asio::ssl::stream_base::server
                                                           : boost::asio::ssl::stream_base::client;
        stream->async_handshake(side, current([this, stream](const boost::system::error_code& error) {
                                    handle_handshake(error, true);
                                }));
        return;
    }
    if (m_isReadCommon) {
        m_nRecvLen = 0;
        read_common_cmd(m_recvArea, common_cmd::kLength);
        return;
    }
    if (forDirect) {
        start_remote_receive();
        return;
    }
    // A local leg is joined before it connects or is accepted; one without a
    // partner has nowhere to send what it reads.
    if (!m_pPartner) {
        KLOG_ERROR(m_strTag, "handle_local_connect").kv("msg", "no partner leg to proxy with");
        stop(false);
        return;
    }
    // A copy, so that the post below does not depend on m_pPartner after on_startProxy has run.
    // This leg is already on its own loop, while the partner may use another and is started there.
    auto partner = m_pPartner;
    on_startProxy();
    boost::asio::post(partner->m_ioService, [partner] { partner->on_startProxy(); });
}

void local_relay_connection::handle_remote_connect(const boost::system::error_code& ec) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        connStatus = eConnNotConnected;
        notifyDataNetEvent(islocal, DATA_EVENT_REMOTE_CONNECT_FAILED, 0, forcommon_text());
        KLOG_ERROR(m_strTag, "handle_remote_connect")
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort)
            .kv("forcommon", forcommon)
            .kv("err", ec.value())
            .kv("errmsg", ec.message())
            .kv("msg", "remote connect failed.");
        stop(false);
        // A refused direct connect is a failed attempt like a timed-out one:
        // the route selection moves on to the next kind.
        if (forDirect && forDirectConnect) {
            report_direct_failure();
        }
        return;
    }
    if (!set_no_delay()) {
        stop(false);
        return;
    }
    connStatus = eConnConnected;
    m_tLastActive = util::monotonicSeconds();
    arm_tick();  // replaces a pending direct connect timer
    m_buffer.clear();
    m_bConnected = true;
    KLOG_INFO(m_strTag, "handle_remote_connect")
        .kv("isForSsl", m_isSSL)
        .kv("forDirect", forDirect)
        .kv("forDirectConnect", forDirectConnect)
        .kv("forUpnp", forUpnp)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("msg", "ok");
    if (m_isSSL) {
        auto stream = m_sslStream;
        stream->async_handshake(boost::asio::ssl::stream_base::client,
                                current([this, stream](const boost::system::error_code& error) {
                                    handle_handshake(error, false);
                                }));
        return;
    }
    send_key();
}

// Continues both connect paths. fromLocalListen is true when next_step_after_connect started the
// handshake, and false when it came from handle_remote_connect.
void local_relay_connection::handle_handshake(const boost::system::error_code& ec, bool fromLocalListen) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        KLOG_ERROR(m_strTag, "handle_handshake")
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort)
            .kv("err", ec.value())
            .kv("errmsg", ec.message())
            .kv("msg", "hand shake failed");
        // Who hears of a failure depends on the leg: a leg that is not direct raises a connect
        // event, a connecting direct leg tells the route selection, and an accepted direct leg is
        // only logged and stopped, as it belongs to no session yet.
        if (!forDirect) {
            notifyDataNetEvent(islocal, DATA_EVENT_LOCAL_CONNECT_FAILED, forlisten ? 1 : 0, forcommon_text());
        } else if (forDirectConnect) {
            report_direct_failure();
        }
        stop(false);
        return;
    }
    KLOG_INFO(m_strTag, "local_relay_connection::handle_handshake")
        .kv("forDirect", forDirect)
        .kv("forDirectConnect", forDirectConnect)
        .kv("forUpnp", forUpnp)
        .kv("fromLocalListen", fromLocalListen)
        .kv("msg", "hand shake ok");
    // The accepting end waits for the partner to speak first, while the connecting end opens with
    // its key.
    if (forDirect && fromLocalListen) {
        start_remote_receive();
        return;
    }
    send_key();
}

// shared_from_this puts a strong reference into the result, so the leg lives at least as long as
// the result does, and it must already be owned by a shared_ptr.
DirectConnResult local_relay_connection::direct_result(bool success) {
    DirectConnResult result;
    result.success = success;
    result.forConnect = forDirectConnect;
    result.forUpnp = forUpnp;
    result.connection = shared_from_this();
    result.my_pairid = my_pairid;
    result.partner_pairid = partner_pairid;
    return result;
}

void local_relay_connection::report_direct_failure() { postDirectConnResult(m_wstrIdentifier, direct_result(false)); }

void local_relay_connection::arm_timer(int ms, void (local_relay_connection::*expiry)()) {
    // Cancelling cannot take back a wait whose completion is already queued, so each arming gets a
    // number. If the connect timer is arm 1 and the tick arm 2, a late success from arm 1 no
    // longer matches and does nothing.
    const unsigned arm = ++m_nTimerArm;
    m_timer.expires_after(std::chrono::milliseconds(ms));
    m_timer.async_wait([self = shared_from_this(), arm, expiry](const boost::system::error_code& ec) {
        if (!ec && arm == self->m_nTimerArm) {
            (self.get()->*expiry)();
        }
    });
}

void local_relay_connection::arm_tick() {
    int ms = timing().tickMs;
    if (m_handshakeDeadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_handshakeDeadline -
                                                                        std::chrono::steady_clock::now());
        ms = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, left.count())));
    }
    arm_timer(ms, &local_relay_connection::handleTimeout);
}

void local_relay_connection::handleTimeout() {
    if (m_isClosed || m_nProcState > eLegWaitingJoin) {
        return;
    }
    if (std::chrono::steady_clock::now() >= m_handshakeDeadline) {
        KLOG_ERROR(m_strTag, "handleTimeout")
            .kv("isLocal", islocal)
            .kv("state", m_nProcState)
            .kv("peerip", m_strPeerIP)
            .kv("peerport", m_nPeerPort)
            .kv("received", m_nRecvLen)
            .kv("msg", "direct handshake not complete in time");
        stop(false);
        return;
    }
    const Timing limits = timing();
    const std::time_t limit = m_nProcState == eLegWaitingJoin ? limits.waitLimitSec : limits.idleLimitSec;
    if (util::monotonicSeconds() - m_tLastActive < limit) {
        arm_tick();
        return;
    }
    KLOG_ERROR(m_strTag, "handleTimeout")
        .kv("isLocal", islocal)
        .kv("state", m_nProcState)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("forcommon", forcommon)
        .kv("msg", "data channel connect timeout");
    notifyDataNetEvent(islocal, DATA_EVENT_CONNECT_TIMEOUT, 0, forcommon_text());
    stop(false);
}

// Runs only if no later arming has replaced the connect timer. The closed check keeps a leg that
// has already ended from being reported again as a failed attempt.
void local_relay_connection::handleConnectTimeout() {
    if (m_isClosed) {
        return;
    }
    KLOG_ERROR(m_strTag, "handleConnectTimeout")
        .kv("isLocal", islocal)
        .kv("peerip", m_strPeerIP)
        .kv("peerport", m_nPeerPort)
        .kv("msg", "direct channel connect timeout");
    stop(false);
    report_direct_failure();
}
