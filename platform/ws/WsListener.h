#pragma once
// A websocket listener, plain or TLS, run by one thread: either a loop of its
// own or a loop the caller runs (for example an IOServicePool of one loop).
//
//   wskit::WsListenerConfig cfg;
//   cfg.address = "18600";                      // binds 127.0.0.1:18600
//   cfg.onMessage = [](const wskit::WsConnectionPtr& c, std::string&& text, bool) {
//       c->sendText("got " + text);
//   };
//   wskit::WsListener listener(cfg);            // own loop thread
//   std::string error;
//   if (!listener.start(error)) ...;
//   ...
//   listener.stop();                            // closes everything, joins

#include "ws/WsConnection.h"
#include "ws/WsListenerConfig.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

class IOServicePool;

namespace wskit {

class WsAcceptor;

class WsListener {
public:
    // Runs on a loop thread of its own, started by start().
    explicit WsListener(WsListenerConfig config);
    // Runs on the caller's loop; the caller runs it and stops it.
    WsListener(WsListenerConfig config, boost::asio::io_context& io);
    // stop() with the default bound.
    ~WsListener();
    WsListener(const WsListener&) = delete;
    WsListener& operator=(const WsListener&) = delete;

    // Loads the TLS files, binds and starts accepting. Callable from any
    // thread, the loop's own included. False with the reason on failure
    // (bad address, unreadable or encrypted key, port taken); the listener
    // can then only be destroyed.
    bool start(std::string& error);

    // Closes the listening socket and every connection (websockets with
    // status 1001) and returns at once; stop() then waits. A server with
    // several listeners closes them all before it waits for any.
    void beginStop();

    // Closes the listening socket and every connection (websockets with
    // status 1001) and waits up to the bound for them to end; with its own
    // loop it then stops and joins that loop within what is left of the
    // bound. From the loop's own thread it only starts the closing. True
    // when everything ended in time.
    bool stop(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

    // The bound address; the port is the real one when 0 was asked for.
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    unsigned short localPort() const { return localEndpoint().port(); }
    std::size_t connectionCount() const;
    boost::asio::io_context& ioContext() { return *m_io; }

private:
    // Declared first: the own loop goes last, after the acceptor let go.
    std::unique_ptr<IOServicePool> m_ownPool;
    boost::asio::io_context* m_io;
    std::shared_ptr<const WsListenerConfig> m_config;
    std::shared_ptr<WsAcceptor> m_acceptor;
    bool m_started = false;
    bool m_closing = false;
    bool m_stopped = false;
};

}  // namespace wskit
