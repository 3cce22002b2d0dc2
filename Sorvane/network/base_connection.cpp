#include "base_connection.h"

base_connection::base_connection(boost::asio::io_context& ioService, boost::asio::ssl::context* sslContext)
    : m_ioService(ioService),
      m_pSslContext(sslContext),
      m_timer(ioService),
      m_isClosed(false),
      m_nPeerPort(0),
      m_tLastActive(0),
      connStatus(eConnNotConnected),
      m_isSSL(sslContext != nullptr) {
    if (m_isSSL) {
        m_sslStream = std::make_shared<ssl_stream>(ioService, *sslContext);
    } else {
        m_socket = std::make_shared<tcp::socket>(ioService);
    }
}

base_connection::~base_connection() = default;

void base_connection::closeSocket() {
    // Errors land in ec and are dropped, so closing twice does not throw. No TLS shutdown is sent,
    // and m_isClosed stays as it was.
    boost::system::error_code ec;
    if (m_sslStream) {
        m_sslStream->lowest_layer().close(ec);
    }
    if (m_socket) {
        m_socket->close(ec);
    }
}

bool base_connection::isOpen() const {
    if (m_isSSL) {
        return m_sslStream && m_sslStream->lowest_layer().is_open();
    }
    return m_socket && m_socket->is_open();
}

base_connection::tcp::socket& base_connection::tcpSocket() {
    if (m_isSSL) {
        return m_sslStream->next_layer();
    }
    return *m_socket;
}
