/*
 * Turns the text of a bind address into a TCP endpoint. parse cuts it into host and port,
 * parsePort checks the digits, and resolveHost makes an address of the host, asking the resolver
 * only when the host is not numeric. The port is checked before the host, so a bad port costs no
 * lookup. The endpoint is written only after every step succeeded.
 */
#include "ws/WsAddress.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <cctype>

namespace wskit {

namespace {

bool parsePort(const std::string& text, unsigned short& port) {
    // At most five digits keep the value at 99999 or below, so it cannot overflow before the range
    // check. "00080" gives 80, while "000080" is refused.
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

bool resolveHost(const std::string& host, boost::asio::ip::address& out, std::string& error) {
    boost::system::error_code ec;
    out = boost::asio::ip::make_address(host, ec);
    if (!ec) return true;
    // A name: its first address, as a listener can bind only one.
    boost::asio::io_context io;
    // The synchronous resolve blocks the calling thread and needs no run() on io.
    boost::asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
        error = "cannot resolve host '" + host + "'";
        return false;
    }
    out = results.begin()->endpoint().address();
    return true;
}

}  // namespace

bool WsAddress::parse(const std::string& text, boost::asio::ip::tcp::endpoint& out, std::string& error) {
    unsigned short port = 0;
    std::string host;
    std::string portText;
    if (text.find(':') == std::string::npos) {
        // A bare port: the page runs on this machine.
        host = "127.0.0.1";
        portText = text;
    } else if (!text.empty() && text[0] == '[') {
        // In "[::1]:80" close is 4: the host is the 3 characters from index 1 and the port text
        // starts at 6. "[::1]" without a port is refused.
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "bad address '" + text + "'";
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves host ":" for a bare "::1", which the check below
        // refuses.
        auto colon = text.rfind(':');
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "bad address '" + text + "' (write an IPv6 host in brackets)";
            return false;
        }
    }
    if (!parsePort(portText, port)) {
        error = "bad port in address '" + text + "'";
        return false;
    }
    if (host.empty()) {
        error = "empty host in address '" + text + "'";
        return false;
    }
    boost::asio::ip::address address;
    if (!resolveHost(host, address, error)) return false;
    out = boost::asio::ip::tcp::endpoint(address, port);
    return true;
}

}  // namespace wskit
