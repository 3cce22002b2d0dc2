/*
 * Builds sessions over plain TCP and holds the counter from which sessions take their ids.
 */
#include "ws/WsSessionImpl.h"

#include <atomic>

namespace wskit {

namespace detail {

// The counter is atomic, so sessions built on different threads still get distinct ids, starting
// at 1.
uint64_t nextSessionId() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

}  // namespace detail

WsSessionPtr makePlainSession(tcp::socket&& socket, std::shared_ptr<const WsListenerConfig> config,
                              std::weak_ptr<WsAcceptor> owner) {
    return std::make_shared<detail::WsSessionImpl<beast::tcp_stream>>(std::move(config), std::move(owner),
                                                                        nullptr, std::move(socket));
}

}  // namespace wskit
