#pragma once
// A layer between the byte stream (plain or TLS) and the websocket stream.
// The websocket layer fails a connection with 1007 on a text message that is
// not UTF-8; this kit hands every whole message to its owner unchecked (a
// client program may send GBK text). Once the frames start, each incoming text
// frame is marked binary before the websocket layer parses its header, and the
// layer remembers, per message, that it began as text.

#include "ws/WsFrameKindScanner.h"

#include <boost/asio/compose.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace wskit {

template <class NextLayer>
class WsUncheckedTextStream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit WsUncheckedTextStream(Args&&... args) : m_next(std::forward<Args>(args)...) {}

    NextLayer& next_layer() { return m_next; }
    const NextLayer& next_layer() const { return m_next; }
    executor_type get_executor() { return m_next.get_executor(); }

    // From now on the bytes read are websocket frames: called once the
    // upgrade request has been read, before the websocket layer reads.
    void startFrames() { m_frames = true; }
    bool takeMessageKind() { return m_scanner.takeMessageKind(); }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return boost::asio::async_compose<ReadHandler, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{*this, buffers}, handler, m_next);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return m_next.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

private:
    template <class MutableBufferSequence>
    struct ReadOp {
        WsUncheckedTextStream& stream;
        MutableBufferSequence buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                stream.m_next.async_read_some(buffers, std::move(self));
                return;
            }
            if (stream.m_frames) stream.scanRead(buffers, n);
            self.complete(ec, n);
        }
    };

    template <class MutableBufferSequence>
    void scanRead(const MutableBufferSequence& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            const std::size_t k = b.size() < n ? b.size() : n;
            m_scanner.scan(static_cast<unsigned char*>(b.data()), k);
            n -= k;
        }
    }

    NextLayer m_next;
    WsFrameKindScanner m_scanner;
    bool m_frames = false;
};

// The websocket layer ends a connection through these (found by argument
// lookup); the byte stream underneath does the work.
template <class NextLayer>
void teardown(boost::beast::role_type role, WsUncheckedTextStream<NextLayer>& stream,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WsUncheckedTextStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace wskit
