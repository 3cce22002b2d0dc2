#include "direct_listener.h"

#include "loghelper.h"

#include <boost/system/error_code.hpp>

namespace {

const int kBacklog = 128;
// After a failed accept (out of descriptors, say) the next one waits a
// little, so that a lasting failure does not spin the loop.
const std::chrono::milliseconds kRetryDelay(100);

}  // namespace

direct_listener::direct_listener(boost::asio::io_context& ioService, bool isSSL, AcceptHandler onAccepted)
    : m_ioService(ioService), m_acceptor(ioService), m_retryTimer(ioService), m_isSSL(isSSL), m_onAccepted(std::move(onAccepted)) {}

int direct_listener::open(const std::string& address, int port, tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    const char* step = "resolve";
    tcp::resolver resolver(m_ioService);
    const auto results = resolver.resolve(address, std::to_string(port),
                                          tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (!ec) {
        endpoint = *results.begin();
        step = "open";
        m_acceptor.open(endpoint.protocol(), ec);
    }
    if (!ec) {
        step = "set_option";
        m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        step = "bind";
        m_acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        step = "listen";
        m_acceptor.listen(kBacklog, ec);
    }
    if (!ec) return eDirectSetupDone;
    // The text names the step that failed, then why.
    KLOG_ERROR("", "local_direct_mgr::startListen").kv("err", ec.value()).kv("msg", std::string(step) + ": " + ec.message());
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    return eDirectSetupFailed;
}

void direct_listener::startAccept() {
    KLOG_INFO("", m_isSSL ? "local_direct_mgr::startAcceptSSL" : "local_direct_mgr::startAccept").kv("msg", "begin");
    auto socket = std::make_shared<tcp::socket>(m_ioService);
    m_acceptor.async_accept(*socket, [self = shared_from_this(), socket](const boost::system::error_code& ec) {
        self->handleAccept(socket, ec);
    });
}

void direct_listener::handleAccept(const SocketPtr& socket, const boost::system::error_code& ec) {
    // A closed acceptor ends the loop, since nothing queues another accept.
    if (!m_acceptor.is_open()) {
        return;
    }
    const char* name = m_isSSL ? "local_direct_mgr::handleAcceptSSL" : "local_direct_mgr::handleAccept";
    if (ec) {
        KLOG_ERROR("", name).kv("err", ec.value()).kv("msg", ec.message());
        m_retryTimer.expires_after(kRetryDelay);
        m_retryTimer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->startAccept(); });
        return;
    }
    KLOG_INFO("", name).kv("msg", "ok");
    {
        // Held while the owner takes the socket, so that detach() returns
        // only once no call into the owner is running.
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        // Once detached, the loop still accepts but drops its reference to the socket. The
        // callback must not call detach(), which would lock the same non-recursive mutex again.
        if (m_onAccepted) m_onAccepted(socket);
    }
    startAccept();
}

void direct_listener::detach() {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_onAccepted = nullptr;
}
