#include "local_leg_acceptor.h"

#include "CSocketHelper.h"
#include "local_relay_connection.h"
#include "loghelper.h"

#include <boost/asio/post.hpp>

namespace {

std::atomic<int> g_retryPauseMs{50};

}  // namespace

void local_leg_acceptor::setRetryPauseMs(int ms) { g_retryPauseMs = ms; }

local_leg_acceptor::local_leg_acceptor(boost::asio::io_context& ioService, const std::string& tag)
    : m_ioService(ioService), m_acceptor(ioService), m_retryTimer(ioService), m_nPort(0), m_strTag(tag) {}

std::shared_ptr<local_leg_acceptor> local_leg_acceptor::open(boost::asio::io_context& ioService, unsigned short port,
                                                             const std::string& tag, std::string& error) {
    std::shared_ptr<local_leg_acceptor> self(new local_leg_acceptor(ioService, tag));
    boost::asio::ip::tcp::acceptor& acceptor = self->m_acceptor;
    const boost::asio::ip::tcp::endpoint wanted(boost::asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    const char* step = "open";
    acceptor.open(wanted.protocol(), ec);
    if (!ec) {
        step = "set_option";
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        step = "bind";
        acceptor.bind(wanted, ec);
    }
    if (!ec) {
        step = "listen";
        acceptor.listen(128, ec);
    }
    if (!ec) {
        step = "local_endpoint";
        self->m_endpoint = acceptor.local_endpoint(ec);
    }
    if (ec) {
        error = std::string(step) + ": " + ec.message();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return nullptr;
    }
    self->m_nPort = self->m_endpoint.port();
    return self;
}

local_leg_acceptor::~local_leg_acceptor() = default;

void local_leg_acceptor::start(Handlers handlers) {
    boost::asio::post(m_ioService, [self = shared_from_this(), handlers = std::move(handlers)]() mutable {
        self->m_handlers = std::move(handlers);
        self->accept_next();
    });
}

void local_leg_acceptor::close() {
    boost::asio::post(m_ioService, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->m_acceptor.close(ignored);
        self->m_retryTimer.cancel();
        // Drop the handlers: they may hold the owner of this listener.
        self->m_handlers = Handlers();
    });
}

void local_leg_acceptor::accept_next() {
    if (!m_acceptor.is_open() || !m_handlers.makeLeg) {
        return;
    }
    ConnectionPtr leg = m_handlers.makeLeg();
    if (!leg) {
        return;
    }
    // The lambda keeps the leg alive, since the accept writes into its socket.
    m_acceptor.async_accept(leg->acceptSocket(), [self = shared_from_this(), leg](const boost::system::error_code& ec) {
        self->on_accept(ec, leg);
    });
}

void local_leg_acceptor::on_accept(const boost::system::error_code& ec, const ConnectionPtr& leg) {
    // An accept may have succeeded and been queued just before close ran; the open check drops
    // that one too.
    if (ec == boost::asio::error::operation_aborted || !m_acceptor.is_open()) {
        return;
    }
    if (ec) {
        if (m_handlers.failed && m_handlers.failed(ec)) {
            // A failure such as a full descriptor table repeats at once; the
            // pause keeps the loop from spinning on it.
            m_retryTimer.expires_after(std::chrono::milliseconds(g_retryPauseMs.load()));
            m_retryTimer.async_wait([self = shared_from_this()](const boost::system::error_code& waitError) {
                // close cancels the wait, which arrives here as an error and must not start
                // another accept.
                if (!waitError) {
                    self->accept_next();
                }
            });
        }
        return;
    }
    if (!CSocketHelper::isPeerSameUser(leg->acceptSocket().native_handle())) {
        KLOG_WARN(m_strTag, "handleAccept").kv("port", m_nPort).kv("msg", "connection of another user refused");
        leg->closeSocket();
        accept_next();
        return;
    }
    if (m_handlers.accepted && m_handlers.accepted(leg)) {
        accept_next();
    }
}
