/*
 * Binds a listening socket, takes connections one pending accept at a time, and turns each
 * accepted one into a plain or TLS session recorded by id. open() comes before startAccepting(),
 * because the accept loop ends at once on a closed acceptor. The loop, its retry timer and the
 * shutdown all run on m_strand and so need no lock between them; the session map has m_mutex
 * instead, as forget() and the counts do not pass through the strand.
 */
#include "ws/WsAcceptor.h"

#include "ws/WsAddress.h"

#include "loghelper.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <vector>

namespace wskit {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// Back-off after an accept error that is not the listener's own close (for
// example out of descriptors), so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetry{100};
}  // namespace

WsAcceptor::WsAcceptor(net::io_context& io, std::shared_ptr<const WsListenerConfig> config)
    : m_io(io),
      m_config(std::move(config)),
      m_strand(net::make_strand(io)),
      m_acceptor(m_strand),
      m_retryTimer(m_strand) {}

// m_tls is set only after both files have loaded, so a non-null m_tls means a complete context;
// onAccept() chooses the session kind by it.
bool WsAcceptor::loadTls(std::string& error) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::single_dh_use);
    // An encrypted key gets an empty password instead of a terminal prompt,
    // so loading it fails.
    ctx->set_password_callback([](std::size_t, net::ssl::context::password_purpose) { return std::string(); });
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(m_config->certFile, ec);
    if (ec) {
        error = "cannot load certificate '" + m_config->certFile + "': " + ec.message();
        return false;
    }
    ctx->use_private_key_file(m_config->keyFile, net::ssl::context::pem, ec);
    if (ec) {
        error = "cannot load private key '" + m_config->keyFile + "': " + ec.message();
        return false;
    }
    m_tls = std::move(ctx);
    return true;
}

bool WsAcceptor::open(std::string& error) {
    tcp::endpoint endpoint;
    if (!WsAddress::parse(m_config->address, endpoint, error)) return false;
    if (m_config->tls && !loadTls(error)) return false;
    boost::system::error_code ec;
    m_acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the first failure is the one reported. The option
    // has to precede bind to have an effect on it.
    if (!ec) m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(net::socket_base::max_listen_connections, ec);
    // Read back from the socket, so a bind to port 0 yields the port the system picked.
    if (!ec) m_local = m_acceptor.local_endpoint(ec);
    if (ec) {
        error = "cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
                ": " + ec.message();
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        return false;
    }
    return true;
}

void WsAcceptor::startAccepting() {
    // Set before the post, so idle() does not report true while the first doAccept() is still
    // queued.
    m_accepting = true;
    net::post(m_strand, [self = shared_from_this()] { self->doAccept(); });
}

void WsAcceptor::doAccept() {
    // Reached with a closed acceptor when closeAll() ran before the first accept or during a retry
    // wait; the loop ends here.
    if (!m_acceptor.is_open()) {
        m_accepting = false;
        return;
    }
    // Each connection gets its own strand, so a loop run by several threads
    // still touches a connection from one thread at a time.
    m_acceptor.async_accept(net::make_strand(m_io),
                            [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                self->onAccept(ec, std::move(socket));
                            });
}

void WsAcceptor::onAccept(boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
        if (ec == net::error::operation_aborted || !m_acceptor.is_open()) {
            m_accepting = false;
            return;
        }
        KLOG_WARN(m_config->logTag, "WsAcceptor::onAccept").kv("error", ec.message());
        m_retryTimer.expires_after(kAcceptRetry);
        // The timer's error is ignored on purpose: a cancel from closeAll() also leads to
        // doAccept(), which sees the closed acceptor and clears m_accepting.
        m_retryTimer.async_wait([self = shared_from_this()](boost::system::error_code) { self->doAccept(); });
        return;
    }
    if (!m_acceptor.is_open()) {
        // Taken from the backlog just before the listener closed: the close
        // has already told every session to stop, so this one is never made.
        boost::system::error_code ignored;
        socket.close(ignored);
        m_accepting = false;
        return;
    }
    if (passesAcceptFilter(socket)) {
        WsSessionPtr session = m_tls ? makeTlsSession(std::move(socket), m_tls, m_config, weak_from_this())
                                     : makePlainSession(std::move(socket), m_config, weak_from_this());
        {
            // Recorded before start(), since a forget() that came ahead of the insert would leave
            // an entry that keeps idle() false. The lock is released first, so start() runs
            // without it.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions[session->id()] = session;
        }
        session->start();
    }
    doAccept();
}

// Without a filter every connection passes. With one, a peer whose endpoints cannot be read, or a
// filter that throws a std::exception, counts as refused.
bool WsAcceptor::passesAcceptFilter(tcp::socket& socket) {
    if (!m_config->acceptFilter) return true;
    boost::system::error_code ec1, ec2;
    auto local = socket.local_endpoint(ec1);
    auto remote = socket.remote_endpoint(ec2);
    bool pass = false;
    if (!ec1 && !ec2) {
        try {
            pass = m_config->acceptFilter(socket.native_handle(), local, remote);
        } catch (const std::exception& e) {
            KLOG_ERROR(m_config->logTag, "WsAcceptor::passesAcceptFilter").kv("error", e.what());
        }
    }
    if (!pass) {
        KLOG_WARN(m_config->logTag, "WsAcceptor::passesAcceptFilter").kv("peer", remote)
            .kv("msg", "connection refused by the accept filter.");
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    return pass;
}

void WsAcceptor::closeAll() {
    net::post(m_strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->m_acceptor.close(ignored);
        self->m_retryTimer.cancel();
        // The acceptor is already closed, so onAccept() adds nothing after this copy. The sessions
        // are stopped outside the lock because m_mutex is not recursive and forget() takes it.
        std::vector<WsSessionPtr> sessions;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            for (auto& entry : self->m_sessions)
                if (auto s = entry.second.lock()) sessions.push_back(std::move(s));
        }
        for (auto& s : sessions) s->stopFromListener();
    });
}

std::size_t WsAcceptor::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts entries, not live objects: an expired session still counts until forget() removes its
    // id.
    return m_sessions.size();
}

bool WsAcceptor::idle() const {
    // The flag is read first: sessions are added only while it is true. Counting first could see
    // 0, miss a last session added just then, and still find the flag false.
    return !m_accepting && connectionCount() == 0;
}

void WsAcceptor::forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(id);
}

}  // namespace wskit
