#pragma once
// One TCP leg of a data channel: to the relay server, to or from a partner's
// direct listener, or to or from a sibling program on this machine. A leg
// gets from its creation to the point where it can be joined (connect or
// accept, optional TLS, the 78-byte handshake or the 20-byte common_cmd),
// then copies every byte it reads to its partner leg, one 16384-byte buffer
// per direction and no queue, and ends once, telling its partner. A failed
// write ends its direction only; a proxied leg's socket is closed with a
// lingering close, so that no byte already forwarded is lost to a reset.
//
// Threads: everything but the constructors, isConnectedFlag and the fields
// its creator sets before starting it runs on the leg's loop (the network
// loop). Creators set the kind flags, pair ids, tag and identifier before
// the first start, then only the loop touches the leg.

#include "CommunicateBase.h"
#include "base_connection.h"
#include "controller_calls.h"
#include "direct_conn_key.h"
#include "io_buffer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class direct_accept_guard;
class local_relay_pair;

// m_nProcState: a leg's way to the join and past it. A local leg is
// waiting to be joined once connected, a remote leg once handshaked; the
// idle tick watches every state before proxying.
enum eLegProcState { eLegNew = 1, eLegConnecting = 2, eLegWaitingJoin = 3, eLegProxying = 4 };

class local_relay_connection : public base_connection,
                               public CommunicateBase,
                               public std::enable_shared_from_this<local_relay_connection> {
public:
    static constexpr int kHandshakeLen = 78;
    static constexpr std::size_t kBufferSize = 16384;

    // Time limits, process-wide; tests shorten them.
    struct Timing {
        int tickMs = 2000;               // idle check period before proxying
        int idleLimitSec = 20;           // connecting and handshaking
        int waitLimitSec = 30;           // handshaked or connected, waiting to be joined
        int directConnectMs = 200;       // TCP connect of a direct connecting leg
        int localStopDelayMs = 800;      // a local leg's end after its program closed
        int partnerStopDelayMs = 40;     // a remote leg's end after its partner ended
        // The close of a proxied leg's socket: after its last byte has been
        // acknowledged, how long it waits for the peer's end; how long the
        // peer may take none of its bytes; the longest it lingers in all. A
        // forwarding leg whose peer's socket broke is stopped after the same
        // stall.
        int lingerMs = 2000;
        int lingerStallMs = 5000;
        int lingerMaxMs = 30000;
        int directHandshakeMs = 5000;    // an accepted direct leg's whole handshake, from the accept
    };
    static void setTiming(const Timing& timing);
    static Timing timing();

    // Plain constructor: local legs and accepted legs.
    local_relay_connection(boost::asio::io_context& ioService, boost::asio::ssl::context* sslContext,
                           std::weak_ptr<local_relay_pair> pair, bool forlisten, const std::string& peerIP,
                           int peerPort);
    // Key constructor: relay legs and direct connecting legs; key is the
    // complete 78-byte handshake packet the leg sends.
    local_relay_connection(boost::asio::io_context& ioService, boost::asio::ssl::context* sslContext,
                           std::weak_ptr<local_relay_pair> pair, const std::string& key, const std::string& peerIP,
                           int peerPort);
    // A literal would silently pick the plain constructor's bool.
    local_relay_connection(boost::asio::io_context&, boost::asio::ssl::context*, std::weak_ptr<local_relay_pair>,
                           const char*, const std::string&, int) = delete;
    ~local_relay_connection() override;

    // Establishment.
    int startLocal();
    int startRemote();
    void handle_local_connect(const boost::system::error_code& ec);
    void handle_remote_connect(const boost::system::error_code& ec);
    void handle_handshake(const boost::system::error_code& ec, bool fromLocalListen);

    // Proxying and shutdown.
    void on_startProxy();
    void stop(bool fromPartner);
    void on_partnerStop();

    // The name the peer's certificate must carry on a TLS relay or direct
    // connecting leg (host name or address text). Empty: the chain only.
    void setServerName(const std::string& name) { m_strServerName = name; }

    // Whether the leg's TCP connect or accept has completed and the leg has
    // not stopped since; readable from any thread.
    bool isConnectedFlag() const { return m_bConnected.load(); }
    // Whether a remote leg's 78-byte handshake has finished (and the leg has
    // not stopped since), and whether the leg has stopped; readable from any
    // thread. The controller starts a channel only on a handshaked leg.
    bool isHandshakedFlag() const { return m_bHandshaked.load(); }
    bool isEndedFlag() const { return m_bEnded.load(); }

    // The socket that an acceptor accepts into (the TCP socket under the TLS
    // stream when the leg has TLS).
    tcp::socket& acceptSocket() { return tcpSocket(); }
    // Takes a socket that a listener accepted on its own (on the leg's loop,
    // before handle_local_connect is posted).
    void adoptAcceptedSocket(tcp::socket&& socket) { tcpSocket() = std::move(socket); }

    int m_nProcState;
    ConnectionPtr m_pPartner;
    int m_nNoDelay;
    int m_nRecvLen;
    char m_recvArea[80];
    std::string m_strKey;
    bool islocal;
    bool forlisten;
    io_buffer m_buffer;
    std::weak_ptr<local_relay_pair> m_pRelayPair;
    bool forDirect;
    bool forDirectConnect;
    bool forUpnp;
    uint32_t my_pairid;
    uint32_t partner_pairid;
    bool forcommon;
    bool m_isReadCommon;
    // An accepted direct leg is joined only when this guard admits its
    // handshake; without one it admits nobody.
    std::shared_ptr<direct_accept_guard> m_pAcceptGuard;

private:
    // Every completion carries the attempt it belongs to (base_connection::
    // whileCurrent, holding this leg) and every timer wait its arm; those of
    // a replaced attempt or arm do nothing.
    template <typename Handler>
    auto current(Handler&& handler);
    void arm_timer(int ms, void (local_relay_connection::*expiry)());

    void connect_socket(void (local_relay_connection::*completion)(const boost::system::error_code&));
    void apply_server_check();
    bool set_no_delay();
    std::string pair_ids_text() const;
    std::string forcommon_text() const { return forcommon ? "1" : "0"; }
    // This leg's flags, pair ids and itself, as OnDirectConnResult takes them.
    DirectConnResult direct_result(bool success);
    void report_direct_failure();
    void log_io_error(const char* method, const boost::system::error_code& ec);
    void next_step_after_connect();

    void start_remote_receive();
    void write_remote();
    void handle_remote_write(const boost::system::error_code& ec, std::size_t bytes);
    void read_remote(char* area, std::size_t size);
    void handle_remote_read(const boost::system::error_code& ec, std::size_t bytes);
    void on_relay_handshake();
    void on_direct_handshake();
    void on_direct_reply(const direct_conn_key& key);
    void on_direct_accepted();
    void refuse_direct(const char* why);
    void send_key();
    void read_common_cmd(char* area, std::size_t size);
    void handle_common_read(const boost::system::error_code& ec, std::size_t bytes);
    void on_common_cmd();

    void handleTimeout();
    void handleConnectTimeout();
    void handle_delayed_stop();
    void arm_tick();

    void start_proxy_read();
    void handle_proxy_read(const boost::system::error_code& ec, std::size_t bytes);
    void start_proxy_write(bool tryAtOnce);
    void handle_proxy_write(const boost::system::error_code& ec, std::size_t bytes, bool tryAtOnce);
    void allow_at_once();
    bool can_go_at_once() const;
    void on_forward_failed();
    void watch_broken_socket(unsigned progressSeen);

    // The lingering close of a proxied leg's socket: after the partner's last
    // write into it, its end goes out (close_notify, then FIN), and what still
    // arrives is read and dropped until the peer ends too or a bound passes,
    // so that the peer gets every byte and an orderly end instead of a reset.
    void begin_linger();
    void linger_step();
    void send_end();
    void start_drain_read();
    void linger_tick();
    void finish_linger(const char* bound);
    int unacknowledged_bytes();
    void reset_end_state();

    unsigned m_nTimerArm = 0;

    // This leg's own proxy operation in flight: a read of its socket or a
    // write into its partner's.
    enum class LoopOp { None, Reading, Writing };
    LoopOp m_loopOp = LoopOp::None;
    unsigned m_nProgress = 0;      // completed proxy reads and writes
    // Reads and writes done at once since the loop last waited: bounded so
    // that one busy channel lets the loop's other work in between.
    static constexpr int kTurnsAtOnce = 16;
    int m_nTurnsAtOnce = 0;
    bool m_bLastReadFull = false;
    bool m_bForwardEnded = false;  // a write into the partner failed; this direction is over
    bool m_bReadEnded = false;     // reading this leg's socket ended (end of stream or error)
    int m_nWritesIn = 0;           // the partner's proxy writes into this socket in flight
    bool m_bLingering = false;
    bool m_bEndSent = false;
    bool m_bTlsEnding = false;
    std::chrono::steady_clock::time_point m_lingerStart;
    std::chrono::steady_clock::time_point m_lingerProgress;
    std::chrono::steady_clock::time_point m_allAcknowledgedSince;
    bool m_bAllAcknowledged = false;
    int m_nUnacknowledged = 0;
    // An accepted direct leg must have received its 78 bytes by then; bytes
    // that trickle in do not move it.
    std::chrono::steady_clock::time_point m_handshakeDeadline = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bHandshaked{false};
    std::atomic<bool> m_bEnded{false};
    std::string m_strServerName;
};

template <typename Handler>
auto local_relay_connection::current(Handler&& handler) {
    return whileCurrent(shared_from_this(), std::forward<Handler>(handler));
}
