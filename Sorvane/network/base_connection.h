#pragma once
// One TCP socket, plain or TLS, with the deadline timer and the bookkeeping
// that the derived connections' handlers read and write directly, and what
// both derived connections do the same way: reads and writes on whichever
// stream is in use, and the guard that drops completions of an earlier
// connect attempt.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

// connStatus: where the socket is. A connection starts not connected, and
// a failed connect brings it back there.
enum eConnStatus { eConnNotConnected = 1, eConnConnected = 2, eConnConnecting = 3 };

class base_connection {
public:
    using tcp = boost::asio::ip::tcp;
    using ssl_stream = boost::asio::ssl::stream<tcp::socket>;

    base_connection(boost::asio::io_context& ioService, boost::asio::ssl::context* sslContext);
    virtual ~base_connection();

    base_connection(const base_connection&) = delete;
    base_connection& operator=(const base_connection&) = delete;

    void closeSocket();
    bool isOpen() const;

    boost::asio::io_context& m_ioService;
    boost::asio::ssl::context* m_pSslContext;
    std::shared_ptr<ssl_stream> m_sslStream;
    std::shared_ptr<tcp::socket> m_socket;
    boost::asio::steady_timer m_timer;
    bool m_isClosed;
    std::string m_strPeerIP;
    int m_nPeerPort;
    std::time_t m_tLastActive;  // util::monotonicSeconds: only intervals are taken from it
    int connStatus;
    std::string m_strTag;
    bool m_isSSL;

protected:
    // The TCP socket in use: the one under the TLS stream, or the plain one.
    tcp::socket& tcpSocket();

    // One read or one whole write on the stream in use, plain or TLS. The
    // TLS stream is held by each completion, so that a stream replaced by a
    // new attempt lives until its own operations have finished.
    template <typename Handler>
    void read_some(char* area, std::size_t size, Handler&& handler);
    template <typename Handler>
    void write_all(const char* data, std::size_t size, Handler&& handler);

    // Every asynchronous completion carries the attempt it was started for
    // (a connect start on the same object begins a new one); wrapped by
    // whileCurrent, a completion of an earlier attempt does nothing. The
    // wrapper holds owner, the connection itself, until it has run.
    template <typename Owner, typename Handler>
    static auto whileCurrent(std::shared_ptr<Owner> owner, Handler&& handler);

    unsigned m_nAttempt = 0;
};

template <typename Handler>
void base_connection::read_some(char* area, std::size_t size, Handler&& handler) {
    if (m_isSSL) {
        auto stream = m_sslStream;
        stream->async_read_some(boost::asio::buffer(area, size),
                                [stream, h = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                                            std::size_t n) mutable { h(ec, n); });
    } else {
        m_socket->async_read_some(boost::asio::buffer(area, size), std::forward<Handler>(handler));
    }
}

template <typename Handler>
void base_connection::write_all(const char* data, std::size_t size, Handler&& handler) {
    if (m_isSSL) {
        auto stream = m_sslStream;
        boost::asio::async_write(*stream, boost::asio::buffer(data, size),
                                 [stream, h = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                                             std::size_t n) mutable { h(ec, n); });
    } else {
        boost::asio::async_write(*m_socket, boost::asio::buffer(data, size), std::forward<Handler>(handler));
    }
}

template <typename Owner, typename Handler>
auto base_connection::whileCurrent(std::shared_ptr<Owner> owner, Handler&& handler) {
    const unsigned attempt = static_cast<const base_connection&>(*owner).m_nAttempt;
    return [owner = std::move(owner), attempt, h = std::forward<Handler>(handler)](auto&&... args) mutable {
        if (static_cast<const base_connection&>(*owner).m_nAttempt == attempt) {
            h(std::forward<decltype(args)>(args)...);
        }
    };
}
