#pragma once
// What a websocket listener is told: where to bind, whether it speaks TLS,
// its limits, its filters and the callbacks of its connections.

#include "ws/WsConnection.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace wskit {

// The HTTP upgrade request of a connection, for the handshake filter.
struct WsUpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    boost::asio::ip::tcp::endpoint remote;

    // Header names compare without regard to letter case.
    bool hasHeader(const std::string& name) const;
    // The first value of the header, or "" when it is absent.
    std::string header(const std::string& name) const;
    // How many times the header appears.
    std::size_t headerCount(const std::string& name) const;
};

struct WsListenerConfig {
    static constexpr std::size_t kDefaultMaxQueuedBytes = 16u << 20;

    // "18600" binds 127.0.0.1:18600; "host:port" (or "[v6]:port") binds that
    // host. Port 0 takes a free port (see WsListener::localPort).
    std::string address;

    // TLS listener: certificate chain and private key, PEM files. A key that
    // is encrypted is refused (nothing ever prompts on the terminal).
    bool tls = false;
    std::string certFile;
    std::string keyFile;

    // An incoming message larger than this closes the connection with status
    // 1009 (message too big).
    std::size_t maxIncomingBytes = 1 << 20;
    // Texts waiting to be written per connection; on overflow the oldest goes.
    std::size_t maxQueuedTexts = 1000;
    // Bytes of the texts a connection holds unwritten. A reader slow enough
    // to let them pass this is closed with status 1008 (policy violation).
    std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes;
    // Time for the TLS handshake, the upgrade request and the closing
    // handshake; a connection that has not ended this long after its close
    // began (a peer that reads nothing) loses its socket.
    std::chrono::milliseconds handshakeTimeout{10000};

    std::string logTag = "ws";

    // Called on the loop with the accepted TCP socket before anything is read
    // from it; false closes it at once.
    std::function<bool(int fd, const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote)>
        acceptFilter;
    // Called on the loop with the upgrade request; false answers HTTP 403.
    std::function<bool(const WsUpgradeRequest&)> handshakeFilter;
    // Called on the loop with a request that is not a websocket upgrade. When
    // set, the connection is then closed without an answer; when not, the
    // request is answered with HTTP 400.
    std::function<void(const WsUpgradeRequest&)> onPlainRequest;

    // Callbacks, all on the listener's loop. onOpen follows the websocket
    // handshake; onMessage receives each whole message; onClose comes once for
    // every connection that was opened.
    std::function<void(const WsConnectionPtr&)> onOpen;
    std::function<void(const WsConnectionPtr&, std::string&& payload, bool isText)> onMessage;
    std::function<void(const WsConnectionPtr&)> onClose;

    // In place of onMessage: each whole message comes with a function to call
    // (once, from any thread) when the handler is done with it, and the
    // connection reads its next message only then. A handler can so hand its
    // messages to another thread and still take them one at a time, in
    // order; a peer that sends faster is held back by TCP, not buffered.
    // Dropping every copy of the function without calling it counts as done.
    using MessageDone = std::function<void()>;
    std::function<void(const WsConnectionPtr&, std::string&& payload, bool isText, MessageDone done)>
        onMessageAsync;
};

}  // namespace wskit
