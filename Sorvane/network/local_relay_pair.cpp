#include "local_relay_pair.h"

#include "data_net_event.h"
#include "listener_locale.h"
#include "local_relay_connection.h"
#include "loghelper.h"

#include <boost/asio/post.hpp>

local_relay_pair::local_relay_pair(boost::asio::io_context& netLoop, CRemoteController* owner, uint32_t myPairId,
                                   int type)
    : m_pOwner(owner),
      m_nLocalPort(0),
      m_nAcceptErrors(0),
      my_pairid(myPairId),
      partner_pairid(0),
      m_nType(type),
      localfromexternal(false),
      islocalportexist(false),
      m_netLoop(netLoop) {}

// No shared owner is left here, so m_acceptor is read without the mutex. Listener callbacks that
// still run find their weak pointer expired and do nothing.
local_relay_pair::~local_relay_pair() {
    if (m_acceptor) {
        m_acceptor->close();
    }
    KLOG_INFO(m_strTag, "local_relay_pair::~local_relay_pair");
}

ConnectionPtr local_relay_pair::localConnection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_localConn;
}

ConnectionPtr local_relay_pair::remoteConnection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_remoteConn;
}

boost::asio::ssl::context* local_relay_pair::tlsContext(const std::string& tag, bool force) const {
    return m_tlsSource ? m_tlsSource(tag, force) : getDataTlsContext(tag, force);
}

void local_relay_pair::configure(const ConnectionPtr& leg, bool withCommonFlag) {
    leg->m_strTag = m_strTag;
    leg->setIdentifier(m_wstrIdentifier);
    leg->setReportSink(reportSink());
    leg->my_pairid = my_pairid;
    leg->partner_pairid = partner_pairid;
    if (withCommonFlag) {
        leg->forcommon = m_nType == 1;
    }
}

// The ids are read at the time of the call, so a change to the pair's ids made before the handler
// runs does not reach the leg.
void local_relay_pair::adoptIds(const ConnectionPtr& leg) {
    // The leg already runs on the loop; its ids change there.
    boost::asio::post(m_netLoop, [leg, mine = my_pairid.load(), partner = partner_pairid.load()] {
        leg->my_pairid = mine;
        leg->partner_pairid = partner;
    });
}

bool local_relay_pair::join(const ConnectionPtr& local, const ConnectionPtr& remote) {
    if (local->m_isClosed || remote->m_isClosed) {
        // A stopped leg carries nothing: the other would wait for it forever,
        // and the two would hold each other after the pair is gone.
        KLOG_ERROR(m_strTag, "join")
            .kv("localStopped", local->m_isClosed)
            .kv("remoteStopped", remote->m_isClosed)
            .kv("msg", "a stopped leg is not joined");
        if (!local->m_isClosed) {
            local->stop(false);
        }
        if (!remote->m_isClosed) {
            remote->stop(false);
        }
        return false;
    }
    remote->m_pPartner = local;
    local->m_pPartner = remote;
    return true;
}

void local_relay_pair::startRemote(const std::string& relaySvrIP, int relaySvrPort, const std::string& connflag,
                                   bool forcessl) {
    KLOG_INFO(m_strTag, "local_relay_pair::startRemote")
        .kv("isssl", tlsContext(m_strTag, false) != nullptr)
        .kv("relaySvrIP", relaySvrIP)
        .kv("relaySvrPort", relaySvrPort)
        .kv("forcessl", forcessl);
    boost::asio::ssl::context* context = tlsContext(m_strTag, forcessl);
    auto leg = std::make_shared<local_relay_connection>(m_netLoop, context, weak_from_this(), connflag, relaySvrIP,
                                                        relaySvrPort);
    configure(leg, true);
    leg->setServerName(m_strServerName);
    retireChannel(leg);
    boost::asio::post(m_netLoop, [leg] { leg->startRemote(); });
}

void local_relay_pair::retireChannel(const ConnectionPtr& replacement) {
    ConnectionPtr remote;
    ConnectionPtr local;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        remote = std::move(m_remoteConn);
        m_remoteConn = replacement;
        // An adopted leg (the file-transfer program's) waits for its first
        // remote leg; any other local leg belonged to the channel going now.
        if (remote && m_localConn && !localfromexternal) {
            local = std::move(m_localConn);
        }
    }
    if (!remote || remote == replacement) {
        return;
    }
    KLOG_INFO(m_strTag, "local_relay_pair::retireChannel").kv("msg", "earlier remote leg replaced");
    // Both are silenced before the partner's stop reaches the local leg.
    retireLeg(remote);
    if (local) {
        retireLeg(local);
    }
}

void local_relay_pair::retireLeg(const ConnectionPtr& leg) {
    if (!leg) {
        return;
    }
    boost::asio::post(leg->m_ioService, [leg] {
        leg->setIdentifier(std::wstring());
        leg->stop(false);
    });
}

bool local_relay_pair::channelLive() const {
    ConnectionPtr remote = remoteConnection();
    ConnectionPtr local = localConnection();
    if (!remote || remote->isEndedFlag()) {
        return false;
    }
    return !(local && local->isEndedFlag());
}

bool local_relay_pair::startLocal(const std::string& localip, int localPort, bool isLocalListen) {
    KLOG_INFO(m_strTag, "startLocal").kv("localip", localip).kv("localPort", localPort).kv("isLocalListen", isLocalListen);
    if (isLocalListen) {
        return startListen(localPort);
    }
    ConnectionPtr remote = remoteConnection();
    if (!remote) {
        KLOG_ERROR(m_strTag, "startLocal").kv("msg", "no remote leg to join");
        return false;
    }
    m_nLocalPort = localPort;
    auto leg = std::make_shared<local_relay_connection>(m_netLoop, nullptr, weak_from_this(), false, localip, localPort);
    configure(leg, true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_localConn = leg;
    }
    boost::asio::post(m_netLoop, [self = shared_from_this(), leg, remote] {
        if (self->join(leg, remote)) {
            leg->startLocal();
        }
    });
    return true;
}

bool local_relay_pair::startListen(int port) {
    m_nAcceptErrors = 0;
    m_nLocalPort = port;
    if (port < 0 || port > 65535) {
        KLOG_ERROR(m_strTag, "startListenPort").kv("err", "port out of range");
        return false;
    }
    installListenerLocale();
    std::string error;
    std::shared_ptr<local_leg_acceptor> acceptor =
        local_leg_acceptor::open(m_netLoop, static_cast<unsigned short>(port), m_strTag, error);
    if (!acceptor) {
        KLOG_ERROR(m_strTag, "startListenPort").kv("err", error);
        return false;
    }
    m_listenEndpoint = acceptor->endpoint();
    m_nLocalPort = acceptor->port();
    std::shared_ptr<local_leg_acceptor> earlier;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        earlier = m_acceptor;
        m_acceptor = acceptor;
    }
    if (earlier) {
        earlier->close();
    }
    std::weak_ptr<local_relay_pair> weak = shared_from_this();
    local_leg_acceptor::Handlers handlers;
    handlers.makeLeg = [weak]() -> ConnectionPtr {
        auto self = weak.lock();
        return self ? self->startAccept() : nullptr;
    };
    handlers.accepted = [weak](const ConnectionPtr& leg) {
        auto self = weak.lock();
        if (self) {
            self->handleAccept(boost::system::error_code(), leg);
        }
        return false;  // a pair takes one local connection per listen
    };
    handlers.failed = [weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        return self && self->handleAccept(ec, nullptr);
    };
    acceptor->start(std::move(handlers));
    return true;
}

ConnectionPtr local_relay_pair::startAccept() {
    KLOG_INFO(m_strTag, "startAccept").kv("msg", "begin");
    ConnectionPtr remote = remoteConnection();
    if (!remote) {
        KLOG_ERROR(m_strTag, "startAccept").kv("msg", "no remote leg to join");
        return nullptr;
    }
    auto leg = std::make_shared<local_relay_connection>(m_netLoop, nullptr, weak_from_this(), true, "127.0.0.1",
                                                        m_nLocalPort.load());
    configure(leg, false);
    std::shared_ptr<local_leg_acceptor> acceptor;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_localConn = leg;
        acceptor = m_acceptor;
    }
    if (!join(leg, remote)) {
        // Closed rather than left open without an accept, so that the
        // program's connect is refused instead of waiting in the backlog.
        if (acceptor) {
            acceptor->close();
        }
        return nullptr;
    }
    return leg;
}

bool local_relay_pair::handleAccept(const boost::system::error_code& ec, const ConnectionPtr& leg) {
    if (ec) {
        KLOG_ERROR(m_strTag, "handleAccept").kv("err", ec.value()).kv("msg", ec.message());
        // The value before the increment is compared: the 31st failure in a row sees 30 and goes
        // on, the 32nd sees 31, closes the listener and reports the event.
        const int before = m_nAcceptErrors++;
        if (before < kMaxAcceptErrors - 1) {
            return true;
        }
        // The listener gives up: it is closed so the program is refused
        // rather than left waiting in its backlog.
        std::shared_ptr<local_leg_acceptor> acceptor;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            acceptor = m_acceptor;
        }
        if (acceptor) {
            acceptor->close();
        }
        notifyDataNetEvent(true, DATA_EVENT_LOCAL_CONNECT_FAILED, 0, "");
        return false;
    }
    // A success clears the count, so only consecutive failures add up.
    m_nAcceptErrors = 0;
    KLOG_INFO(m_strTag, "handleAccept").kv("msg", "ok");
    // Posted rather than called, so the leg's connect handling starts after this callback has
    // returned.
    boost::asio::post(m_netLoop, [leg] { leg->handle_local_connect(boost::system::error_code()); });
    return false;
}

void local_relay_pair::setRemoteConnection(const ConnectionPtr& conn) {
    if (conn) {
        retireChannel(conn);
        adoptIds(conn);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_remoteConn = nullptr;
}

void local_relay_pair::setLocalConnection(const ConnectionPtr& conn) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_localConn = conn;
    }
    if (conn) {
        adoptIds(conn);
    }
    localfromexternal = true;
}

void local_relay_pair::startRelay() {
    ConnectionPtr local = localConnection();
    ConnectionPtr remote = remoteConnection();
    if (!local || !remote) {
        KLOG_ERROR(m_strTag, "startRelay").kv("msg", "both legs are needed");
        return;
    }
    boost::asio::post(m_netLoop, [self = shared_from_this(), local, remote] {
        if (!self->join(local, remote)) {
            return;
        }
        local->on_startProxy();
        boost::asio::post(remote->m_ioService, [remote] { remote->on_startProxy(); });
    });
}

// The port only goes into the log; the answer concerns whichever local leg is stored.
bool local_relay_pair::isLocalConnected(int port) {
    ConnectionPtr local = localConnection();
    const bool isopen = local && local->isConnectedFlag();
    KLOG_INFO(m_strTag, "isLocalConnected").kv("isopen", isopen).kv("port", port);
    return isopen;
}

void local_relay_pair::stop() { KLOG_INFO(m_strTag, "local_relay_pair::stop"); }
