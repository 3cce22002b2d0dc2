#pragma once
// One TCP socket, plain or TLS, with the deadline timer and the bookkeeping
// that the derived connections' handlers read and write directly.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <ctime>
#include <memory>
#include <string>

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
};
