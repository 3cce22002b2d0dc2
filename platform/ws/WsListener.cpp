#include "ws/WsListener.h"

#include "ws/WsAcceptor.h"

#include "IOServicePool.h"
#include "loghelper.h"

#include <thread>

namespace wskit {

namespace {
constexpr std::chrono::milliseconds kIdlePoll{5};
// The join gets at least this long even when waiting for the connections used up the bound: with
// 3000 ms and 2950 ms spent, 50 ms are left but 200 ms are given.
constexpr std::chrono::milliseconds kMinJoin{200};
}  // namespace

WsListener::WsListener(WsListenerConfig config)
    : m_ownPool(std::make_unique<IOServicePool>(1)),
      m_io(&m_ownPool->getIoService()),
      m_config(std::make_shared<const WsListenerConfig>(std::move(config))),
      m_acceptor(std::make_shared<WsAcceptor>(*m_io, m_config)) {}

WsListener::WsListener(WsListenerConfig config, boost::asio::io_context& io)
    : m_io(&io),
      m_config(std::make_shared<const WsListenerConfig>(std::move(config))),
      m_acceptor(std::make_shared<WsAcceptor>(*m_io, m_config)) {}

WsListener::~WsListener() {
    stop();
}

bool WsListener::start(std::string& error) {
    if (m_started || m_stopped) {
        error = "listener already started";
        return false;
    }
    if (!m_acceptor->open(error)) {
        KLOG_ERROR(m_config->logTag, "WsListener::start").kv("address", m_config->address).kv("error", error);
        return false;
    }
    m_started = true;
    if (m_ownPool) m_ownPool->start();
    m_acceptor->startAccepting();
    KLOG_INFO(m_config->logTag, "WsListener::start").kv("address", m_config->address)
        .kv("bound", m_acceptor->localEndpoint()).kv("tls", m_config->tls).kv("msg", "listening.");
    return true;
}

void WsListener::beginStop() {
    // Does nothing before a successful start or on a second call, so stop() can call it again
    // after the caller did.
    if (!m_started || m_closing) return;
    m_closing = true;
    m_acceptor->closeAll();
}

bool WsListener::stop(std::chrono::milliseconds bound) {
    if (m_stopped) return true;
    m_stopped = true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool done = true;
    if (m_started) {
        beginStop();
        // Waiting here on the loop's own thread would block the very handlers that have to end the
        // connections.
        if (m_io->get_executor().running_in_this_thread()) return false;
        while (!m_acceptor->idle() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kIdlePoll);
        done = m_acceptor->idle();
        if (!done)
            KLOG_WARN(m_config->logTag, "WsListener::stop").kv("address", m_config->address)
                .kv("connections", m_acceptor->connectionCount()).kv("msg", "connections still open at the bound.");
    }
    if (m_ownPool) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // stopAndJoin stands left of && so that the loop is joined even when connections were
        // still open.
        done = m_ownPool->stopAndJoin(std::max(left, kMinJoin)) && done;
    }
    return done;
}

boost::asio::ip::tcp::endpoint WsListener::localEndpoint() const {
    return m_acceptor->localEndpoint();
}

std::size_t WsListener::connectionCount() const {
    return m_acceptor->connectionCount();
}

}  // namespace wskit
