#pragma once
// One websocket connection of a listener, over a plain or a TLS byte stream.
// Plain and TLS instances are built in separate files: each is a large
// instantiation of the websocket layer, and the build runs them side by side.

#include "ws/WsSession.h"

#include "ws/WsAcceptor.h"
#include "ws/WsSendQueue.h"
#include "ws/WsUncheckedTextStream.h"

#include "loghelper.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

namespace wskit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace detail {

// Limits of the upgrade request: it carries only headers.
inline constexpr std::size_t kMaxRequestHeader = 16 * 1024;
// A request beyond these limits fails the read, and onRequest then ends the session without an
// HTTP answer.
inline constexpr std::size_t kMaxRequestBody = 1024;
// A full queue is logged on its first drop and then every so many drops.
inline constexpr uint64_t kDropLogEvery = 100;

// Connection numbers for the log, shared by plain and TLS sessions.
uint64_t nextSessionId();

template <class NextLayer>
class WsSessionImpl final : public WsSessionBase {
public:
    // Chosen at compile time from the layer below, so the plain instance contains no handshake
    // call.
    static constexpr bool kTls = !std::is_same<NextLayer, beast::tcp_stream>::value;

    // The initializers follow the declaration order of the members and depend on it: m_remote is
    // read before the socket is moved into m_ws, and m_queue reads its limit through m_config, not
    // through the moved-from parameter. The extra arguments go to the stream after the socket;
    // makePlainSession passes none.
    template <class... StreamArgs>
    WsSessionImpl(std::shared_ptr<const WsListenerConfig> config, std::weak_ptr<WsAcceptor> owner,
                  std::shared_ptr<net::ssl::context> tls, tcp::socket&& socket, StreamArgs&&... args)
        : m_config(std::move(config)),
          m_owner(std::move(owner)),
          m_tls(std::move(tls)),
          m_remote(remoteOf(socket)),
          m_ws(std::move(socket), std::forward<StreamArgs>(args)...),
          m_closeTimer(m_ws.get_executor()),
          m_queue(m_config->maxQueuedTexts),
          m_id(nextSessionId()) {}

    // WsConnection
    void sendText(std::string text) override {
        // post, unlike dispatch, never runs the work inside this call, so a callback that sends a
        // text does not re-enter the session while it is still in onRead or onAccept.
        net::post(m_ws.get_executor(), [self = self(), t = std::move(text)]() mutable {
            self->enqueue(std::move(t));
        });
    }
    void close(uint16_t status) override {
        net::post(m_ws.get_executor(), [self = self(), status] { self->beginClose(status); });
    }
    uint64_t id() const override { return m_id; }
    const tcp::endpoint& remoteEndpoint() const override { return m_remote; }
    bool isTls() const override { return kTls; }
    uint64_t droppedTexts() const override { return m_dropped.load(); }

    // WsSessionBase
    void start() override {
        // dispatch may run onStart at once when the caller is already on the executor.
        net::dispatch(m_ws.get_executor(), [self = self()] { self->onStart(); });
    }
    void stopFromListener() override {
        net::post(m_ws.get_executor(), [self = self()] {
            // Decided on the executor, because m_open may change until then. Before the websocket
            // is open there is no close frame to send; closing the socket fails the pending
            // operation, whose handler calls finish.
            if (self->m_open)
                self->beginClose(static_cast<uint16_t>(websocket::close_code::going_away));
            else
                self->closeSocket();
        });
    }

private:
    std::shared_ptr<WsSessionImpl> self() {
        return std::static_pointer_cast<WsSessionImpl>(shared_from_this());
    }
    static tcp::endpoint remoteOf(const tcp::socket& socket) {
        // A peer may already be gone when the socket gets here; the error code form then yields an
        // empty endpoint where the other overload would throw.
        boost::system::error_code ec;
        auto ep = socket.remote_endpoint(ec);
        return ec ? tcp::endpoint() : ep;
    }
    const std::string& tag() const { return m_config->logTag; }

    // --- opening: TLS handshake, upgrade request, filters, websocket accept
    void onStart() {
        if constexpr (kTls) {
            // Covers the TLS handshake alone. readRequest sets the time anew, so a TLS client gets
            // the full handshakeTimeout for each of the two steps.
            beast::get_lowest_layer(m_ws).expires_after(m_config->handshakeTimeout);
            m_ws.next_layer().next_layer().async_handshake(
                net::ssl::stream_base::server,
                [self = self()](beast::error_code ec) { self->onTlsHandshake(ec); });
        } else {
            readRequest();
        }
    }

    void onTlsHandshake(beast::error_code ec) {
        if (ec) {
            KLOG_INFO(tag(), "WsSession::onTlsHandshake").kv("peer", m_remote).kv("error", ec.message())
                .kv("msg", "tls handshake failed.");
            return finish();
        }
        readRequest();
    }

    void readRequest() {
        // A parser serves a single message, so a fresh one is made, and the limits must be set
        // before the read begins.
        m_parser.emplace();
        m_parser->header_limit(kMaxRequestHeader);
        m_parser->body_limit(kMaxRequestBody);
        beast::get_lowest_layer(m_ws).expires_after(m_config->handshakeTimeout);
        http::async_read(m_ws.next_layer(), m_buffer, *m_parser,
                         [self = self()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(beast::error_code ec) {
        if (ec) {
            KLOG_DEBUG(tag(), "WsSession::onRequest").kv("peer", m_remote).kv("error", ec.message());
            return finish();
        }
        m_request = m_parser->release();
        m_parser.reset();
        if (!websocket::is_upgrade(m_request)) {
            // The callback decides the outcome: with onPlainRequest set the client gets no answer,
            // without it a 400.
            if (m_config->onPlainRequest) return dropPlainRequest();
            return refuse(http::status::bad_request, "a websocket upgrade is expected\n");
        }
        if (m_config->handshakeFilter && !runFilter())
            return refuse(http::status::forbidden, "forbidden\n");
        // The websocket stream has timeouts of its own, and the timer of the TCP stream must be
        // off before they take over, or it would cut an open connection when the request's time
        // ran out.
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = m_config->handshakeTimeout;
        // An open connection may stay silent for any length of time; nothing here closes or pings
        // it for being idle.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        m_ws.set_option(timeouts);
        m_ws.read_message_max(m_config->maxIncomingBytes);
        // Called before the accept, so that frame handling is on by the time the first message is
        // read.
        m_ws.next_layer().startFrames();
        m_ws.async_accept(m_request, [self = self()](beast::error_code ec) { self->onAccept(ec); });
    }

    WsUpgradeRequest requestInfo() const {
        // The strings are copied, so the filter may keep the result after m_request is gone.
        WsUpgradeRequest info;
        info.target = std::string(m_request.target());
        info.remote = m_remote;
        for (const auto& field : m_request)
            info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        return info;
    }

    // The listener's owner hears of the request; the client gets no answer.
    void dropPlainRequest() {
        try {
            m_config->onPlainRequest(requestInfo());
        } catch (const std::exception& e) {
            KLOG_ERROR(tag(), "WsSession::dropPlainRequest").kv("error", e.what());
        }
        finish();
    }

    bool runFilter() {
        try {
            return m_config->handshakeFilter(requestInfo());
        } catch (const std::exception& e) {
            // A filter that throws a standard exception counts as a refusal, so the client gets a
            // 403.
            KLOG_ERROR(tag(), "WsSession::runFilter").kv("error", e.what());
            return false;
        }
    }

    void refuse(http::status status, const char* body) {
        // The response is a member because async_write keeps a reference to it until the handler
        // runs; a local would be gone by then.
        m_response.emplace(status, m_request.version());
        m_response->set(http::field::content_type, "text/plain");
        m_response->set(http::field::connection, "close");
        m_response->body() = body;
        // Sets Content-Length from the body, so the body must be filled in first.
        m_response->prepare_payload();
        m_response->keep_alive(false);
        http::async_write(m_ws.next_layer(), *m_response, [self = self()](beast::error_code, std::size_t) {
            self->closeSocket();
            self->finish();
        });
    }

    void onAccept(beast::error_code ec) {
        if (ec) {
            KLOG_DEBUG(tag(), "WsSession::onAccept").kv("peer", m_remote).kv("error", ec.message());
            return finish();
        }
        // Set before onOpen runs, because finish uses it to decide whether onClose is due. A
        // failed accept leaves it false, and neither callback comes.
        m_open = true;
        m_buffer.clear();
        notify([this](const WsConnectionPtr& c) {
            if (m_config->onOpen) m_config->onOpen(c);
        });
        // Started even when onOpen asked for a close: that request is only posted, and the pending
        // read is what later notices the end and calls finish.
        doRead();
    }

    // --- reading
    void doRead() {
        if (m_finished) return;
        // One read is pending at a time, as onRead starts the next. It also handles the peer's
        // close frame, so reading goes on while the session closes.
        m_ws.async_read(m_buffer, [self = self()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            if (ec == websocket::error::message_too_big)
                KLOG_WARN(tag(), "WsSession::onRead").kv("peer", m_remote)
                    .kv("limit", m_config->maxIncomingBytes).kv("msg", "message too big, closed with 1009.");
            return finish();
        }
        std::string payload = beast::buffers_to_string(m_buffer.data());
        m_buffer.consume(m_buffer.size());
        // The websocket layer saw every frame as binary (it would have judged
        // text as UTF-8); the kind it arrived with is remembered below it.
        const bool isText = m_ws.next_layer().takeMessageKind();
        // Whatever a closing connection asks can no longer be answered.
        if (!m_closing && m_config->onMessageAsync) return deliverHeld(std::move(payload), isText);
        if (!m_closing)
            notify([&](const WsConnectionPtr& c) {
                if (m_config->onMessage) m_config->onMessage(c, std::move(payload), isText);
            });
        doRead();
    }

    // Reads the next message once the handler let go of this one, whichever
    // thread it did that on; a handler that throws lets go at once.
    class ReadResume {
    public:
        explicit ReadResume(std::shared_ptr<WsSessionImpl> session) : m_session(std::move(session)) {}
        ~ReadResume() { resume(); }
        void resume() {
            if (m_resumed.exchange(true)) return;
            auto session = m_session;
            net::post(session->m_ws.get_executor(), [session] { session->doRead(); });
        }

    private:
        std::shared_ptr<WsSessionImpl> m_session;
        std::atomic<bool> m_resumed{false};
    };

    void deliverHeld(std::string payload, bool isText) {
        auto resume = std::make_shared<ReadResume>(self());
        WsListenerConfig::MessageDone done = [resume] { resume->resume(); };
        notify([&](const WsConnectionPtr& c) { m_config->onMessageAsync(c, std::move(payload), isText, done); });
    }

    // --- writing and closing
    void enqueue(std::string text) {
        // A text posted before a close request took effect can still arrive after it, so the state
        // is checked here and not in sendText.
        if (!m_open || m_closing || m_finished) return;
        if (m_queue.push(std::move(text)) > 0) {
            uint64_t dropped = ++m_dropped;
            if (dropped == 1 || dropped % kDropLogEvery == 0)
                KLOG_WARN(tag(), "WsSession::sendText").kv("peer", m_remote).kv("dropped", dropped)
                    .kv("msg", "outgoing queue full, oldest text dropped.");
        }
        // The sum includes the text in flight and the one just pushed, so a single text above the
        // limit closes the connection even when the queue was empty. A drop in push has already
        // lowered the sum.
        if (m_queue.bytes() > m_config->maxQueuedBytes) {
            KLOG_WARN(tag(), "WsSession::sendText").kv("peer", m_remote).kv("bytes", m_queue.bytes())
                .kv("limit", m_config->maxQueuedBytes).kv("msg", "reader too slow, closed with 1008.");
            return beginClose(static_cast<uint16_t>(websocket::close_code::policy_error));
        }
        // While a write is pending this is false, and onWrite picks the text up later.
        if (m_queue.canStartWrite()) doWrite();
    }

    void doWrite() {
        // A reference into the queue, not a copy: the buffer given to async_write points at this
        // text until finishWrite removes it.
        const std::string& text = m_queue.startWrite();
        m_ws.text(true);
        m_ws.async_write(net::buffer(text),
                         [self = self()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        // Comes first on success and failure alike, since dropWaiting and canStartWrite count by
        // the writing mark.
        m_queue.finishWrite();
        if (ec) {
            // The read side sees the same failure and finishes the session.
            m_queue.dropWaiting();
            closeSocket();
            return;
        }
        // A close that began during the write waited for this moment; it goes before any further
        // text.
        if (m_closing)
            doClose();
        else if (m_queue.canStartWrite())
            doWrite();
    }

    void beginClose(uint16_t status) {
        // The first close wins: a later one, also that of a stopping listener, does not change the
        // status.
        if (m_finished || m_closing) return;
        // Not open yet, so the pending handshake or request read fails and its handler finishes
        // the session.
        if (!m_open) return closeSocket();
        m_closing = true;
        m_closeStatus = status;
        m_queue.dropWaiting();
        // Armed before the wait for the text in flight, so the deadline covers that text and the
        // close handshake together, 10 seconds by default.
        armCloseDeadline();
        // With a write pending, onWrite calls doClose once the text has left.
        if (!m_queue.writing()) doClose();
    }

    // A peer that reads nothing never lets the text in flight, or the close
    // frame behind it, leave: its socket goes when the deadline passes.
    void armCloseDeadline() {
        m_closeTimer.expires_after(m_config->handshakeTimeout);
        m_closeTimer.async_wait([self = self()](beast::error_code ec) {
            // An error means the timer was cancelled by finish. The flag covers the case where the
            // timer had already expired and its handler was queued before the cancel.
            if (ec || self->m_finished) return;
            KLOG_INFO(self->tag(), "WsSession::onCloseDeadline").kv("peer", self->m_remote)
                .kv("msg", "close did not end in time, socket closed.");
            self->closeSocket();
        });
    }

    void doClose() {
        // The read may have finished the session while the last text was still being written, and
        // onWrite comes here afterwards.
        if (m_closeSent || m_finished) return;
        m_closeSent = true;
        m_ws.async_close(websocket::close_reason(m_closeStatus), [self = self()](beast::error_code ec) {
            // On success the pending read ends with an error and calls finish; on failure, closing
            // the socket makes it end.
            if (ec) self->closeSocket();
        });
    }

    void closeSocket() {
        // Errors are dropped, as the socket may already be closed by an earlier call. Neither a
        // close frame nor a TLS shutdown is sent.
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

    void finish() {
        if (m_finished) return;
        // Set before anything else, so handlers that fail because of the closing below find the
        // session finished, and onClose and forget run once.
        m_finished = true;
        closeSocket();
        m_closeTimer.cancel();
        if (m_open)
            notify([this](const WsConnectionPtr& c) {
                if (m_config->onClose) m_config->onClose(c);
            });
        // The weak pointer may be empty when the acceptor is already gone; then there is nobody to
        // tell. onClose has run before this.
        if (auto owner = m_owner.lock()) owner->forget(m_id);
    }

    // A throwing callback must not take the listener's loop down.
    template <class F>
    void notify(F&& call) {
        try {
            // The callback runs synchronously, so the lambdas may capture this and locals by
            // reference.
            call(shared_from_this());
        } catch (const std::exception& e) {
            KLOG_ERROR(tag(), "WsSession::notify").kv("peer", m_remote).kv("error", e.what());
        }
    }

    std::shared_ptr<const WsListenerConfig> m_config;
    std::weak_ptr<WsAcceptor> m_owner;
    std::shared_ptr<net::ssl::context> m_tls;  // outlives the stream that uses it
    tcp::endpoint m_remote;
    websocket::stream<WsUncheckedTextStream<NextLayer>> m_ws;
    // Built on the stream's executor, so its handler never runs beside the others.
    net::steady_timer m_closeTimer;
    // Used first for the upgrade request and then for messages; onAccept clears it in between.
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::request<http::string_body> m_request;
    std::optional<http::response<http::string_body>> m_response;
    WsSendQueue m_queue;
    const uint64_t m_id;
    // Atomic because droppedTexts reads it from any thread while enqueue counts on the executor.
    std::atomic<uint64_t> m_dropped{0};
    uint16_t m_closeStatus = 1000;
    bool m_open = false;
    // Set once by beginClose and never reset; m_closeSent follows only when the close frame is
    // started, possibly a whole write later.
    bool m_closing = false;
    bool m_closeSent = false;
    bool m_finished = false;
};

}  // namespace detail

}  // namespace wskit
