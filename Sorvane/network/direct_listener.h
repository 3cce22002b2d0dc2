#pragma once
// One acceptor of the direct listener with its accept loop. Its handlers hold
// the listener by shared pointer, so it outlives every pending accept.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Results of setting up the direct listener (local_direct_mgr::InitCertInfo,
// startListen, and open below); the session function InitDirectInfo answers
// them to the page, so the numbers stay as they are.
enum eDirectSetupResult {
    eDirectSetupDone = 0,
    eDirectAlreadyListening = 6,
    eDirectNotAllowed = 7,
    eDirectSetupFailed = 8,
    eDirectCertMissing = 9,
};

class direct_listener : public std::enable_shared_from_this<direct_listener> {
public:
    using tcp = boost::asio::ip::tcp;
    using SocketPtr = std::shared_ptr<tcp::socket>;
    using AcceptHandler = std::function<void(const SocketPtr&)>;

    // logName: "local_direct_mgr::startAccept" or its TLS twin, for the records.
    direct_listener(boost::asio::io_context& ioService, bool isSSL, AcceptHandler onAccepted);

    // Resolves, opens, binds and listens; a failure closes what it opened so
    // that a later attempt starts afresh. eDirectSetupDone or eDirectSetupFailed.
    int open(const std::string& address, int port, tcp::endpoint& endpoint);
    void startAccept();
    // Hands no further connection to the owner and waits for a hand-over in
    // progress; the owner may go away after it, even while the loop still
    // runs. Touches no loop.
    void detach();

private:
    void handleAccept(const SocketPtr& socket, const boost::system::error_code& ec);

    boost::asio::io_context& m_ioService;
    tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    bool m_isSSL;
    std::mutex m_handlerMutex;
    AcceptHandler m_onAccepted;
};
