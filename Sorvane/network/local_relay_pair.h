#pragma once
// The two legs of one data channel: the remote leg (to the relay server or a
// direct peer) and the local leg (to or from a sibling program). The pair
// creates its legs, joins them (each becomes the other's partner) and starts
// them on the network loop; the legs then carry the channel themselves.
//
// Threads: the controller calls the public operations on its own thread;
// every leg, the local listener and each join run on the network loop.
// isLocalConnected may be called from any thread. m_strTag, the identifier,
// islocalportexist and localfromexternal belong to the controller's thread
// (set them before the first start).

#include "CommunicateBase.h"
#include "controller_calls.h"
#include "local_leg_acceptor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CRemoteController;
class local_relay_pair;
using LocalRelayPairPtr = std::shared_ptr<local_relay_pair>;

class local_relay_pair : public CommunicateBase, public std::enable_shared_from_this<local_relay_pair> {
public:
    // A pair's local listener gives up (and reports 2002) after this many
    // failed accepts in a row.
    static constexpr int kMaxAcceptErrors = 32;

    // netLoop: the network loop on which every leg and the listener run.
    local_relay_pair(boost::asio::io_context& netLoop, CRemoteController* owner, uint32_t myPairId, int type);
    ~local_relay_pair() override;

    void startRemote(const std::string& relaySvrIP, int relaySvrPort, const std::string& connflag, bool forcessl);
    bool startLocal(const std::string& localip, int localPort, bool isLocalListen);
    bool startListen(int port);
    void setRemoteConnection(const ConnectionPtr& conn);
    void setLocalConnection(const ConnectionPtr& conn);
    void startRelay();
    bool isLocalConnected(int port);
    void stop();

    // The host name (or address text) that the relay server's certificate
    // must carry on a TLS relay leg; empty checks the chain only.
    void setRelayServerName(const std::string& name) { m_strServerName = name; }

    // The network loop of its legs; direct legs made for the pair run there too.
    boost::asio::io_context& netLoop() const { return m_netLoop; }

    ConnectionPtr localConnection() const;
    ConnectionPtr remoteConnection() const;

    std::string m_strTag;
    CRemoteController* const m_pOwner;
    std::atomic<int> m_nLocalPort;
    boost::asio::ip::tcp::endpoint m_listenEndpoint;
    std::atomic<int> m_nAcceptErrors;
    std::atomic<uint32_t> my_pairid;
    std::atomic<uint32_t> partner_pairid;
    const int m_nType;
    bool localfromexternal;
    bool islocalportexist;

private:
    // On the network loop.
    ConnectionPtr startAccept();
    bool handleAccept(const boost::system::error_code& ec, const ConnectionPtr& leg);
    // False (and the leg still running stopped) when either leg has stopped.
    bool join(const ConnectionPtr& local, const ConnectionPtr& remote);
    // The settings every leg the pair creates gets.
    void configure(const ConnectionPtr& leg, bool withCommonFlag);
    void adoptIds(const ConnectionPtr& leg);

    boost::asio::io_context& m_netLoop;
    mutable std::mutex m_mutex;  // guards the two legs and the listener
    ConnectionPtr m_localConn;
    ConnectionPtr m_remoteConn;
    std::shared_ptr<local_leg_acceptor> m_acceptor;
    std::string m_strServerName;
};
