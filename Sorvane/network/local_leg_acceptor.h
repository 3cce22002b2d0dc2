#pragma once
// A loopback listener that accepts local legs (the viewer into a relay pair,
// the file-transfer program into the file-transfer channel). It binds
// 127.0.0.1 on the caller's thread and accepts on the network loop. Only
// processes of this agent's own user are taken: another user's connection is
// closed and logged, and the listener goes on waiting. After a failed accept
// it pauses briefly before the next one; a cancelled accept (the listener
// closed) ends the loop.
//
// Threads: open and start/close may be called from any thread;
// the handlers run on the network loop.

#include "controller_calls.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class local_leg_acceptor : public std::enable_shared_from_this<local_leg_acceptor> {
public:
    struct Handlers {
        // The leg for the next accept; null stops accepting.
        std::function<ConnectionPtr()> makeLeg;
        // A leg of this user was accepted; true to accept again.
        std::function<bool(const ConnectionPtr&)> accepted;
        // An accept failed; true to accept again after the pause.
        std::function<bool(const boost::system::error_code&)> failed;
    };

    // Binds 127.0.0.1 at `port` (0: the system chooses) with address reuse
    // and a backlog of 128. On failure: null, and `error` names the step
    // that failed and why ("bind: Address already in use").
    static std::shared_ptr<local_leg_acceptor> open(boost::asio::io_context& ioService, unsigned short port,
                                                    const std::string& tag, std::string& error);
    ~local_leg_acceptor();

    unsigned short port() const { return m_nPort; }
    boost::asio::ip::tcp::endpoint endpoint() const { return m_endpoint; }

    // Starts accepting on the loop.
    void start(Handlers handlers);
    // Closes the listener on the loop; a pending accept ends without a call.
    void close();

    // The pause after a failed accept, process-wide; tests shorten it.
    static void setRetryPauseMs(int ms);

private:
    local_leg_acceptor(boost::asio::io_context& ioService, const std::string& tag);
    void accept_next();
    void on_accept(const boost::system::error_code& ec, const ConnectionPtr& leg);

    boost::asio::io_context& m_ioService;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    boost::asio::ip::tcp::endpoint m_endpoint;
    unsigned short m_nPort;
    std::string m_strTag;
    Handlers m_handlers;
};
