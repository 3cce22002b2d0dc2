#pragma once
// The listener's side of one connection: what the acceptor needs besides the
// public connection handle. Plain and TLS sessions share this face.

#include "ws/WsConnection.h"
#include "ws/WsListenerConfig.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace wskit {

class WsAcceptor;

class WsSessionBase : public WsConnection, public std::enable_shared_from_this<WsSessionBase> {
public:
    // Runs the TLS handshake (for TLS), the upgrade and then the read loop.
    virtual void start() = 0;
    // The listener stops: a websocket goes with status 1001, anything
    // earlier is simply closed.
    virtual void stopFromListener() = 0;
};

using WsSessionPtr = std::shared_ptr<WsSessionBase>;

// The socket must come from an acceptor on a strand: the session runs on it.
WsSessionPtr makePlainSession(boost::asio::ip::tcp::socket&& socket,
                              std::shared_ptr<const WsListenerConfig> config,
                              std::weak_ptr<WsAcceptor> owner);
WsSessionPtr makeTlsSession(boost::asio::ip::tcp::socket&& socket,
                            std::shared_ptr<boost::asio::ssl::context> tls,
                            std::shared_ptr<const WsListenerConfig> config,
                            std::weak_ptr<WsAcceptor> owner);

}  // namespace wskit
