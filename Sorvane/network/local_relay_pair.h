#pragma once
// The two legs of one data channel: the remote leg (to the relay server or a
// direct peer) and the local leg (to or from a sibling program). The pair
// creates its legs, joins them (each becomes the other's partner) and starts
// them on the network loop; the legs then carry the channel themselves.
//
// A new remote leg replaces the earlier one, which is stopped first together
// with the local leg of its channel; neither of them reports to the session
// any more, so their ends are never taken for the new channel's.
//
// Threads: the controller calls the public operations on its own thread;
// every leg, the local listener and each join run on the network loop.
// isLocalConnected and channelLive may be called from any thread. m_strTag,
// the identifier, islocalportexist, localfromexternal and the route record
// belong to the controller's thread (set them before the first start).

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
    // Whether the pair carries a channel that has not ended: a remote leg
    // that has not stopped, and no local leg of it that has.
    bool channelLive() const;
    // Ends a leg that no longer belongs to its session: its reports (and
    // those of the partner leg it takes down) reach no controller.
    static void retireLeg(const ConnectionPtr& leg);

    // The host name (or address text) that the relay server's certificate
    // must carry on a TLS relay leg; empty checks the chain only.
    void setRelayServerName(const std::string& name) { m_strServerName = name; }

    // The TLS context of its remote legs (and of direct legs made for it): the
    // source given here (its session's), else getDataTlsContext. Set before
    // the first start.
    void setTlsSource(DataTlsContextSource source) { m_tlsSource = std::move(source); }
    boost::asio::ssl::context* tlsContext(const std::string& tag, bool force) const;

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

    // The controller's record of the pair's route: the route kind it is at
    // (0 none yet), its own direct connecting leg under way, the direct kinds
    // the partner asked this side to connect for in the current round, and
    // the remote leg whose channel it started.
    int m_nRouteKind = 0;
    std::weak_ptr<local_relay_connection> m_directLeg;
    unsigned m_nDirectAsked = 0;
    std::weak_ptr<local_relay_connection> m_startedLeg;

private:
    // On the network loop.
    ConnectionPtr startAccept();
    bool handleAccept(const boost::system::error_code& ec, const ConnectionPtr& leg);
    // False (and the leg still running stopped) when either leg has stopped.
    bool join(const ConnectionPtr& local, const ConnectionPtr& remote);
    // The settings every leg the pair creates gets.
    void configure(const ConnectionPtr& leg, bool withCommonFlag);
    void adoptIds(const ConnectionPtr& leg);
    // Lets go of the channel that a new remote leg replaces.
    void retireChannel(const ConnectionPtr& replacement);

    boost::asio::io_context& m_netLoop;
    mutable std::mutex m_mutex;  // guards the two legs and the listener
    ConnectionPtr m_localConn;
    ConnectionPtr m_remoteConn;
    std::shared_ptr<local_leg_acceptor> m_acceptor;
    std::string m_strServerName;
    DataTlsContextSource m_tlsSource;
};
