#include "local_relay_mgr.h"

#include "listener_locale.h"
#include "local_relay_connection.h"
#include "loghelper.h"

#include <boost/asio/post.hpp>

#include <thread>

local_relay_mgr::local_relay_mgr() : m_nPort(0), m_started(false) {}

local_relay_mgr::~local_relay_mgr() {
    if (m_acceptor) {
        m_acceptor->close();
    }
}

bool local_relay_mgr::start(boost::asio::io_context& netLoop) {
    // Held through all attempts and pauses, so a concurrent caller waits, then finds m_started set
    // instead of binding a second port.
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_started) {
        return true;
    }
    // Binding 127.0.0.1 with port 0 fails only when the system has no port
    // or no descriptor to give; a few attempts ride out a short shortage
    // without holding the controller's thread for long.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // Pauses fall only between attempts: three attempts would sleep twice.
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStartPauseMs));
        }
        if (doStartListen(netLoop)) {
            m_started = true;
            return true;
        }
    }
    return false;
}

bool local_relay_mgr::doStartListen(boost::asio::io_context& netLoop) {
    installListenerLocale();
    std::string error;
    std::shared_ptr<local_leg_acceptor> acceptor = local_leg_acceptor::open(netLoop, 0, "", error);
    if (!acceptor) {
        KLOG_ERROR("", "local_relay_mgr::startListenPort").kv("err", error);
        return false;
    }
    const int port = acceptor->port();
    m_nPort = port;
    local_leg_acceptor::Handlers handlers;
    // The handlers hold nothing of this object, which is destroyed at exit,
    // maybe while the network loop still runs.
    handlers.makeLeg = [&netLoop, port] { return startAccept(netLoop, port); };
    handlers.accepted = [](const ConnectionPtr& leg) { return handleAccept(boost::system::error_code(), leg); };
    handlers.failed = [](const boost::system::error_code& ec) { return handleAccept(ec, nullptr); };
    acceptor->start(std::move(handlers));
    m_acceptor = acceptor;
    KLOG_INFO("", "local_relay_mgr::startListenPort").kv("port", port).kv("msg", "ok");
    return true;
}

ConnectionPtr local_relay_mgr::startAccept(boost::asio::io_context& netLoop, int port) {
    KLOG_INFO("", "startAccept").kv("msg", "begin");
    // No TLS context, because read_common_cmd reads the plain socket directly. The pair is empty,
    // so a leg that ends before being given one has no pair to stop.
    auto leg = std::make_shared<local_relay_connection>(netLoop, nullptr, std::weak_ptr<local_relay_pair>(), true,
                                                        "127.0.0.1", port);
    leg->forDirect = false;
    leg->forDirectConnect = false;
    leg->islocal = true;
    leg->forcommon = true;
    leg->m_isReadCommon = true;
    return leg;
}

bool local_relay_mgr::handleAccept(const boost::system::error_code& ec, const ConnectionPtr& leg) {
    // Must come before any use of leg, which is null when the failed handler calls.
    if (ec) {
        KLOG_ERROR("", "handleAccept").kv("err", ec.value()).kv("msg", ec.message());
        return true;
    }
    KLOG_INFO("", "handleAccept").kv("msg", "ok");
    // The captured pointer keeps the leg alive until its loop runs this.
    boost::asio::post(leg->m_ioService, [leg] { leg->handle_local_connect(boost::system::error_code()); });
    return true;
}
