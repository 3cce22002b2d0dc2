#pragma once
// The bind address text of a listener.

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace wskit {

class WsAddress {
public:
    // "port" -> 127.0.0.1:port; "host:port" and "[v6]:port" -> that host (a
    // name is resolved, its first address used). False with a reason when the
    // text is not such an address.
    static bool parse(const std::string& text, boost::asio::ip::tcp::endpoint& out, std::string& error);
};

}  // namespace wskit
