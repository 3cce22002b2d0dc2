#pragma once
// The listening socket of one listener and the registry of its connections.
// Shared with the handlers of its loop; WsListener is its owner's face.

#include "ws/WsListenerConfig.h"
#include "ws/WsSession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wskit {

class WsAcceptor : public std::enable_shared_from_this<WsAcceptor> {
public:
    WsAcceptor(boost::asio::io_context& io, std::shared_ptr<const WsListenerConfig> config);

    // Loads the TLS files and binds; on the caller's thread, before accepting.
    bool open(std::string& error);
    void startAccepting();
    // Closes the listening socket and every connection; returns at once.
    void closeAll();

    boost::asio::ip::tcp::endpoint localEndpoint() const { return m_local; }
    std::size_t connectionCount() const;
    // True once the listening socket is closed and no connection is left.
    bool idle() const;

    void forget(uint64_t id);

private:
    bool loadTls(std::string& error);
    void doAccept();
    void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    bool passesAcceptFilter(boost::asio::ip::tcp::socket& socket);

    boost::asio::io_context& m_io;
    std::shared_ptr<const WsListenerConfig> m_config;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    std::shared_ptr<boost::asio::ssl::context> m_tls;
    boost::asio::ip::tcp::endpoint m_local;
    std::atomic<bool> m_accepting{false};

    mutable std::mutex m_mutex;
    std::map<uint64_t, std::weak_ptr<WsSessionBase>> m_sessions;
};

}  // namespace wskit
