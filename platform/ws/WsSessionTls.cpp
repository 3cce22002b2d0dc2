/*
 * Wraps a TCP socket in a websocket session over TLS.
 */
#include "ws/WsSessionImpl.h"

namespace wskit {

WsSessionPtr makeTlsSession(tcp::socket&& socket, std::shared_ptr<net::ssl::context> tls,
                            std::shared_ptr<const WsListenerConfig> config, std::weak_ptr<WsAcceptor> owner) {
    // Bound before tls is moved into the call, whose last argument still needs the context.
    auto& ctx = *tls;
    return std::make_shared<detail::WsSessionImpl<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(config), std::move(owner), std::move(tls), std::move(socket), ctx);
}

}  // namespace wskit
