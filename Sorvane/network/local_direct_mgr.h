#pragma once
// The process-wide owner of direct (peer-to-peer) data connections: one
// listener facing the network, plain or TLS with "server.pem", the connecting
// legs towards a partner's listener, and the answers the route selection asks
// before it tries a direct route.
//
// A leg the listener accepts may belong to any session: it finds its
// controller by the id it names, through the registry-wide lookup of
// controller_calls.h, and reports through the process-wide delivery. A
// connecting leg made for a pair reports, and takes its TLS context, as the
// pair does (its session's).

#include "CommunicateBase.h"
#include "Singleton.h"
#include "direct_accept_guard.h"
#include "direct_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class local_relay_connection;
class local_relay_pair;
class upnp_portmapping_mgr;

enum eDirectConnType { eDirectConnLan = 1, eDirectConnPublic = 2 };

class local_direct_mgr : public CommunicateBase, public Singleton<local_direct_mgr> {
public:
    using tcp = boost::asio::ip::tcp;

    local_direct_mgr();
    ~local_direct_mgr() override;

    // The network loop that the listener and every leg run on; the session
    // registry sets it before the first set-up.
    void setIoService(boost::asio::io_context* ioService);
    // The registry's shutdown, once that loop no longer runs: this manager
    // outlives the loop, so it lets go of the listeners on it while the loop
    // still exists. A later set-up may listen again.
    void releaseLoop(boost::asio::io_context* ioService);

    int InitCertInfo(bool isssl, const std::wstring& certPath, const std::string& password);
    int startListen();
    // The work of the session function InitDirectInfo after its argument
    // check: set up, listen, then have the UPnP manager map the new listener.
    // Returns what InitDirectInfo answers (a listener already open counts as
    // done and changes nothing).
    int InitDirect(const std::wstring& identifier, bool isssl, const std::wstring& certPath,
                   const std::string& password);

    // Starts a direct connecting leg towards the partner's listener for the
    // pair (runs on the pair's network loop); its outcome reaches the
    // controller as OnDirectConnResult. connflag: the 78-byte packet of
    // MakeDirectConnFlag. The leg accepts only a reply that names this
    // session, its controller and the pair's two ids. Returns the leg (its
    // results carry it), or null when none could start; the failure is then
    // reported as any other.
    std::shared_ptr<local_relay_connection> startRemote(eDirectConnType eType, const std::string& tag,
                                                        const std::wstring& identifier, const std::string& peerIP,
                                                        int peerPort, const std::string& connflag,
                                                        const std::shared_ptr<local_relay_pair>& pair,
                                                        bool isRemoteSSL);

    bool canTryConnect(const std::string& tag, const std::string& mypublicip, const std::string& peerpublicip,
                       const std::string& localip, bool forCheckNoticeOther);
    bool supportUpnp(const std::string& tag, const std::string& localip, bool forCheckNoticeOther);

    int getLocalPort() const;
    int getPublicPort() const;
    std::string getPassword() const;
    bool isLocalSSL() const { return m_isSSL.load(); }
    bool isListening() const { return m_isListening.load(); }
    void setAcceptDirect(bool allowed) { isAcceptDirect.store(allowed); }
    bool getAcceptDirect() const { return isAcceptDirect.load(); }

    // Controllers that listen for a partner's leg register the wait here
    // (expect), and withdraw it when the attempt ends (cancel) or the
    // controller goes (cancelAll). A leg accepted without a matching wait is
    // closed.
    direct_accept_guard& acceptGuard() { return *m_guard; }

    // Attempts at a free port before startListen gives up.
    static constexpr int kListenAttempts = 5;
    // Accepted legs that have not yet been admitted (each holds its buffer
    // for up to the idle limit); a connection beyond them is closed at once.
    static constexpr size_t kMaxPendingLegs = 64;

    // Seams for tests: the address to listen on (all interfaces by default),
    // the port draw, and the UPnP manager whose mapping is reported.
    void setListenAddress(const std::string& address);
    void setPortChooser(std::function<int()> chooser);
    void setUpnpManager(upnp_portmapping_mgr* upnp);

private:

    void onAccepted(const std::shared_ptr<tcp::socket>& socket, bool isSSL);
    bool roomForPendingLeg();
    int drawPort();
    int listenOn(bool isSSL);
    int listenOnce(bool isSSL);
    upnp_portmapping_mgr& upnp() const;

    std::atomic<int> m_nPort;
    std::atomic<int> m_nSslPort;
    std::atomic<bool> m_isSSL;
    tcp::endpoint m_listenEndpoint;
    tcp::endpoint m_listenEndpointSSL;
    std::shared_ptr<direct_listener> m_acceptor;
    std::shared_ptr<direct_listener> m_acceptorSSL;
    std::atomic<bool> m_isListening;
    std::atomic<bool> isAcceptDirect;
    boost::asio::ssl::context m_sslContext;
    std::atomic<bool> m_isCertLoaded;
    std::string m_strCertPwd;

    mutable std::mutex m_setupMutex;
    boost::asio::io_context* m_ioService;
    std::string m_listenAddress;
    std::function<int()> m_portChooser;
    upnp_portmapping_mgr* m_upnp;
    // Shared with the accepted legs, which may outlive this manager at exit.
    std::shared_ptr<direct_accept_guard> m_guard;
    // Accepted legs not yet admitted; only the listener's loop touches it.
    std::vector<std::weak_ptr<local_relay_connection>> m_pendingLegs;
};
