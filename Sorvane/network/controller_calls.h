#pragma once
// Calls from the data connections into the session registry and its
// controllers, beside the plain reports of controller_report.h. The registry
// installs each function; until then (and in tests) whoever installs them
// observes the calls. Every function may be called from any thread; the
// installed ones must not block (they post onto the controller's loop).
//
// What the registry installs:
//   setControllerByIdLookup: CRemoteContainer::getControllerById. Fills a
//     ControllerById for the controller with that numeric id: its log tag, its
//     session identifier, and three calls bound to that controller (holding
//     it): CRemoteController::MakeDirectConnFlag (runs on the caller's thread
//     and returns the 78-byte packet), and posts of
//     CRemoteController::OnDirectConnResult and
//     CRemoteController::OnLocalPortConnected onto its loop.
//   setDirectConnResultPost: CRemoteContainer::getController (identifier, no
//     creation), then a post of CRemoteController::OnDirectConnResult.
//   setDataTlsContextSource: CRemoteContainer::getContext (tag, force): the
//     shared client context when the SSL mode is on or force is set, else null.
//     A pair that a controller made takes its session's source instead
//     (local_relay_pair::setTlsSource); this one serves the others.

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>

class local_relay_connection;
using ConnectionPtr = std::shared_ptr<local_relay_connection>;

// The arguments of CRemoteController::OnDirectConnResult.
struct DirectConnResult {
    bool success = false;
    bool forConnect = false;
    bool forUpnp = false;
    ConnectionPtr connection;
    unsigned my_pairid = 0;
    unsigned partner_pairid = 0;
};

struct ControllerById {
    std::string tag;
    std::wstring identifier;
    std::function<std::string(bool forUpnp, unsigned my_pairid, unsigned partner_pairid)> makeDirectConnFlag;
    std::function<void(const DirectConnResult& result)> postDirectConnResult;
    std::function<void(const ConnectionPtr& connection, int dstport)> postLocalPortConnected;
};

using ControllerByIdLookup = std::function<bool(int controllerId, ControllerById& out)>;
using DirectConnResultPost = std::function<bool(const std::wstring& identifier, const DirectConnResult& result)>;
using DataTlsContextSource = std::function<boost::asio::ssl::context*(const std::string& tag, bool force)>;

// An empty function restores the default: no controller exists (lookups and
// posts answer false), and the TLS source gives getClientTlsContext() when
// forced, else none.
void setControllerByIdLookup(ControllerByIdLookup lookup);
void setDirectConnResultPost(DirectConnResultPost post);
void setDataTlsContextSource(DataTlsContextSource source);

// False when no controller has the id; `out` is then untouched.
bool findControllerById(int controllerId, ControllerById& out);
// False when no controller exists for the identifier; nothing is posted.
bool postDirectConnResult(const std::wstring& identifier, const DirectConnResult& result);
boost::asio::ssl::context* getDataTlsContext(const std::string& tag, bool force);
