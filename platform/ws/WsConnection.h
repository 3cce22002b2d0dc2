#pragma once
// One accepted websocket connection, as its users see it. The object lives on
// its listener's loop; the operations below may be called from any thread and
// are carried out there in the order of the calls.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace wskit {

class WsConnection {
public:
    virtual ~WsConnection() = default;

    // Queues one text frame. Texts leave in the order of the calls; when the
    // outgoing queue is full the oldest queued text is dropped (and logged).
    // When the unwritten texts pass the byte bound, the connection is closed
    // with 1008 (and logged). After the connection closed, or while it
    // closes, the text is dropped silently.
    virtual void sendText(std::string text) = 0;

    // Starts the closing handshake with the given status, after the text that
    // is being written now; texts still queued behind it are dropped, and
    // messages that arrive from then on are not delivered.
    virtual void close(uint16_t status = 1000) = 0;

    // Unique among the connections of the process, never reused.
    virtual uint64_t id() const = 0;
    virtual const boost::asio::ip::tcp::endpoint& remoteEndpoint() const = 0;
    virtual bool isTls() const = 0;

    // Texts dropped so far because the outgoing queue was full.
    virtual uint64_t droppedTexts() const = 0;
};

using WsConnectionPtr = std::shared_ptr<WsConnection>;

}  // namespace wskit
