#pragma once
// The client TLS context of the legs to the relay server and to partners.
// The session registry owns the shared one and installs it here; without a
// registry (some tests) getClientTlsContext builds its own.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

// A client context that verifies the peer's chain against the system's trust
// store plus the certificates of caFile (when not empty), TLS 1.2 at least.
// A caFile that cannot be read is logged and leaves the system store alone.
std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(const std::string& caFile);

// The process-wide client context: the installed one, else one built on first
// use from the setting "caFile". Any thread.
boost::asio::ssl::context* getClientTlsContext();
// Installs (or, with null, removes) the shared context; its owner keeps it
// alive while installed.
void setClientTlsContext(std::shared_ptr<boost::asio::ssl::context> context);

// Makes the stream check that the peer's certificate names `name` (a host
// name, also sent as the server name, or an address text), besides its chain.
void requireServerName(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const std::string& name);
