// Set-up of the direct listener and the answers to the route selection.
#include "local_direct_mgr.h"

#include "CSocketHelper.h"
#include "local_relay_connection.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "upnp_portmapping_mgr.h"
#include "util.h"

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>

namespace {

// Passed to getRandomPort as its base when no port chooser is installed.
const int kDirectPortBase = 22021;
// In OpenSSL's cipher syntax "!" removes suites for good, so HIGH and MEDIUM cannot bring back
// those without authentication or those using single DES, MD5 or RC4. The list governs TLS 1.2 and
// below.
const char* const kCipherList = "HIGH:MEDIUM:!aNULL:!DES:!MD5:!RC4";

}  // namespace

// Direct accepting starts switched off, so InitCertInfo and startListen answer 7 until
// setAcceptDirect(true). A port of 0 means that no listener of that kind has opened.
local_direct_mgr::local_direct_mgr()
    : m_nPort(0),
      m_nSslPort(0),
      m_isSSL(false),
      m_isListening(false),
      isAcceptDirect(false),
      m_sslContext(boost::asio::ssl::context::sslv23),
      m_isCertLoaded(false),
      m_ioService(nullptr),
      m_listenAddress("0.0.0.0"),
      m_upnp(nullptr),
      m_guard(std::make_shared<direct_accept_guard>()) {}

// The network loop may already be gone at exit, or may still run: the
// listeners only stop handing connections to this object, and end with the loop.
local_direct_mgr::~local_direct_mgr() {
    if (m_acceptor) m_acceptor->detach();
    if (m_acceptorSSL) m_acceptorSSL->detach();
}

void local_direct_mgr::setIoService(boost::asio::io_context* ioService) {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    m_ioService = ioService;
}

void local_direct_mgr::releaseLoop(boost::asio::io_context* ioService) {
    std::shared_ptr<direct_listener> listeners[2];
    {
        std::lock_guard<std::mutex> lock(m_setupMutex);
        if (m_ioService != ioService) return;
        listeners[0] = std::move(m_acceptor);
        listeners[1] = std::move(m_acceptorSSL);
        m_pendingLegs.clear();
        m_isListening.store(false);
        m_nPort.store(0);
        m_nSslPort.store(0);
        m_ioService = nullptr;
    }
    // Outside the set-up lock: a hand-over takes the listener's lock, then this one.
    for (auto& listener : listeners) {
        if (listener) listener->detach();
    }
}

void local_direct_mgr::setListenAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    m_listenAddress = address;
}

// The chooser runs inside startListen while m_setupMutex is held, so it must not call a method of
// this object that takes that mutex: std::mutex is not recursive.
void local_direct_mgr::setPortChooser(std::function<int()> chooser) {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    m_portChooser = std::move(chooser);
}

// The pointer is borrowed and must stay valid while this manager can use it. Null selects the
// process-wide UPnP manager.
void local_direct_mgr::setUpnpManager(upnp_portmapping_mgr* upnp) {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    m_upnp = upnp;
}

// Takes m_setupMutex, so it must not be called with that mutex held; InitDirect calls it only
// after both set-up steps have released it. The lock covers the choice of manager, not the later
// use of the reference.
upnp_portmapping_mgr& local_direct_mgr::upnp() const {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    return m_upnp ? *m_upnp : upnp_portmapping_mgr::getInstance();
}

int local_direct_mgr::InitCertInfo(bool isssl, const std::wstring& certPath, const std::string& password) {
    // Checked under the lock: a set-up that waited while another opened the
    // listener must not change its TLS choice or its context afterwards.
    std::lock_guard<std::mutex> lock(m_setupMutex);
    if (!isAcceptDirect.load()) return eDirectNotAllowed;
    if (m_isListening.load()) return eDirectAlreadyListening;
    // The password is a secret: it never goes into a record.
    KLOG_INFO("", "local_direct_mgr::InitCertInfo").kv("isssl", isssl).kv("certPath", certPath);
    m_isSSL.store(isssl);
    if (!isssl) return eDirectSetupDone;
    if (certPath.empty() || password.empty()) return eDirectCertMissing;
    SSL_CTX_set_cipher_list(m_sslContext.native_handle(), kCipherList);
    m_strCertPwd = password;
    boost::system::error_code ec;
    const char* step = "set_password_callback";
    m_sslContext.set_password_callback(
        [this](std::size_t, boost::asio::ssl::context::password_purpose) { return m_strCertPwd; }, ec);
    const std::string path = util::wideToUtf8(certPath);
    if (!ec) {
        step = "use_certificate_chain_file";
        m_sslContext.use_certificate_chain_file(path, ec);
    }
    if (!ec) {
        step = "use_private_key_file";
        m_sslContext.use_private_key_file(path, boost::asio::ssl::context::pem, ec);
    }
    if (ec) {
        // The text names the step that failed (the chain or the key), then why.
        KLOG_ERROR("", "InitCertInfo").kv("error", ec.value()).kv("msg", std::string(step) + ": " + ec.message());
        return eDirectSetupFailed;
    }
    m_isCertLoaded.store(true);
    return eDirectSetupDone;
}

int local_direct_mgr::startListen() {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    if (!isAcceptDirect.load()) return eDirectNotAllowed;
    if (m_isListening.load()) return eDirectAlreadyListening;
    if (!m_ioService) {
        KLOG_ERROR("", "local_direct_mgr::startListen").kv("err", "no network loop");
        return eDirectSetupFailed;
    }
    return listenOn(m_isSSL.load());
}

int local_direct_mgr::InitDirect(const std::wstring& identifier, bool isssl, const std::wstring& certPath,
                                 const std::string& password) {
    int ret = InitCertInfo(isssl, certPath, password);
    if (ret == eDirectAlreadyListening) return eDirectSetupDone;
    if (ret != 0) {
        KLOG_ERROR("", "local_direct_mgr::InitCertInfo").kv("identifier", identifier).kv("nRet", ret);
        return ret;
    }
    ret = startListen();
    if (ret != 0) {
        KLOG_ERROR("", "local_direct_mgr::startListen").kv("identifier", identifier).kv("nRet", ret);
        return ret;
    }
    // UPnP is armed only here: a mapping allowed after the listener opened is never made.
    upnp_portmapping_mgr& mapping = upnp();
    mapping.setInternalPort(getLocalPort());
    mapping.postDiscover();
    return 0;
}

// A draw is only a candidate: listenOnce rejects values of 0 or less, and opening the listener
// shows whether the port can be used.
int local_direct_mgr::drawPort() {
    return m_portChooser ? m_portChooser() : CSocketHelper::getRandomPort(kDirectPortBase);
}

// Opens the one listener, TLS or plain. A drawn port may be in use: each
// failed attempt closes the acceptor it opened, and the next draws anew.
int local_direct_mgr::listenOn(bool isSSL) {
    if (isSSL && !m_isCertLoaded.load()) return eDirectSetupFailed;
    int ret = eDirectSetupFailed;
    for (int attempt = 0; attempt < kListenAttempts && ret == eDirectSetupFailed; ++attempt) {
        ret = listenOnce(isSSL);
    }
    return ret;
}

int local_direct_mgr::listenOnce(bool isSSL) {
    const int port = drawPort();
    if (port <= 0) return eDirectSetupFailed;
    auto listener = std::make_shared<direct_listener>(
        *m_ioService, isSSL, [this, isSSL](const std::shared_ptr<tcp::socket>& socket) { onAccepted(socket, isSSL); });
    const int ret = listener->open(m_listenAddress, port, isSSL ? m_listenEndpointSSL : m_listenEndpoint);
    if (ret != 0) return ret;
    (isSSL ? m_acceptorSSL : m_acceptor) = listener;
    (isSSL ? m_nSslPort : m_nPort).store(port);
    m_isListening.store(true);
    KLOG_INFO("", isSSL ? "local_direct_mgr::startListenSSL" : "local_direct_mgr::startListen").kv("port", port)
        .kv("isSSL", isSSL).kv("msg", "ok");
    listener->startAccept();
    return 0;
}

// On the network loop. The accepted leg belongs to no session until the
// guard admits its handshake.
void local_direct_mgr::onAccepted(const std::shared_ptr<tcp::socket>& socket, bool isSSL) {
    // The pointer is copied under the lock and used after it, so building the leg does not hold up
    // set-up calls.
    boost::asio::io_context* loop = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_setupMutex);
        loop = m_ioService;
    }
    if (!loop) return;
    if (!roomForPendingLeg()) {
        KLOG_WARN("", isSSL ? "local_direct_mgr::handleAcceptSSL" : "local_direct_mgr::handleAccept")
            .kv("pending", m_pendingLegs.size())
            .kv("msg", "too many legs wait for their handshake, connection closed");
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    // The leg carries the listening port as its peer port for now; handle_local_connect logs it as
    // the listen port and then puts in the remote end's real address and port.
    const int listenPort = isSSL ? m_nSslPort.load() : m_nPort.load();
    auto leg = std::make_shared<local_relay_connection>(*loop, isSSL ? &m_sslContext : nullptr,
                                                        std::weak_ptr<local_relay_pair>(), true, "127.0.0.1",
                                                        listenPort);
    // The listening constructor marks a leg as local, which is undone here. forDirect without
    // forDirectConnect makes next_step_after_connect take the server side of a TLS handshake.
    leg->islocal = false;
    leg->forDirect = true;
    leg->forDirectConnect = false;
    leg->m_pAcceptGuard = m_guard;
    leg->adoptAcceptedSocket(std::move(*socket));
    m_pendingLegs.push_back(leg);
    // The socket is already connected, so the leg enters the normal path with a success code. The
    // lambda holds a strong reference because m_pendingLegs keeps only a weak one.
    boost::asio::post(*loop, [leg] { leg->handle_local_connect(boost::system::error_code()); });
}

// A leg stops counting once it has ended or been admitted to a session (it
// then carries the session's identifier). Runs on the legs' loop.
bool local_direct_mgr::roomForPendingLeg() {
    auto settled = [](const std::weak_ptr<local_relay_connection>& weak) {
        ConnectionPtr leg = weak.lock();
        return !leg || leg->m_isClosed || !leg->m_wstrIdentifier.empty();
    };
    // Pruning happens only when a connection arrives. With 64 entries of which one has settled, 63
    // remain and the newcomer fits; with 64 still waiting it is refused.
    m_pendingLegs.erase(std::remove_if(m_pendingLegs.begin(), m_pendingLegs.end(), settled), m_pendingLegs.end());
    return m_pendingLegs.size() < kMaxPendingLegs;
}

ConnectionPtr local_direct_mgr::startRemote(eDirectConnType eType, const std::string& tag,
                                            const std::wstring& identifier, const std::string& peerIP, int peerPort,
                                            const std::string& connflag,
                                            const std::shared_ptr<local_relay_pair>& pair, bool isRemoteSSL) {
    KLOG_INFO(tag, "local_direct_mgr::startRemote").kv("isRemoteSSL", isRemoteSSL).kv("peerIP", peerIP)
        .kv("peerPort", peerPort).kv("eType", static_cast<int>(eType));
    boost::asio::io_context* loop = pair ? &pair->netLoop() : nullptr;
    if (!loop) {
        std::lock_guard<std::mutex> lock(m_setupMutex);
        loop = m_ioService;
    }
    const uint32_t myPair = pair ? pair->my_pairid.load() : 0;
    const uint32_t partnerPair = pair ? pair->partner_pairid.load() : 0;
    if (!loop) {
        // Nothing can connect: the route selection moves on at once.
        KLOG_ERROR(tag, "local_direct_mgr::startRemote").kv("msg", "no network loop");
        DirectConnResult result;
        result.forConnect = true;
        result.forUpnp = eType == eDirectConnPublic;
        result.my_pairid = myPair;
        result.partner_pairid = partnerPair;
        postDirectConnResult(identifier, result);
        return nullptr;
    }
    boost::asio::ssl::context* context = nullptr;
    if (isRemoteSSL) context = pair ? pair->tlsContext(tag, true) : getDataTlsContext(tag, true);
    // Held by this call only: several controller threads may start legs at once.
    auto leg = std::make_shared<local_relay_connection>(*loop, context, std::weak_ptr<local_relay_pair>(pair),
                                                        connflag, peerIP, peerPort);
    leg->m_strTag = tag;
    leg->setIdentifier(identifier);
    if (pair) leg->setReportSink(pair->reportSink());
    leg->forDirectConnect = true;
    leg->forDirect = true;
    leg->forUpnp = eType == eDirectConnPublic;
    leg->forcommon = pair && pair->m_nType == 1;
    leg->my_pairid = myPair;
    leg->partner_pairid = partnerPair;
    boost::asio::post(*loop, [leg] { leg->startRemote(); });
    return leg;
}

bool local_direct_mgr::canTryConnect(const std::string& tag, const std::string& mypublicip,
                                     const std::string& peerpublicip, const std::string& localip,
                                     bool forCheckNoticeOther) {
    if (!m_isListening.load()) return false;
    // Either both sides appear under one public address, or this machine's public address is its
    // local one. The accept switch and forCheckNoticeOther are only logged and do not affect the
    // answer.
    const bool ret = mypublicip == peerpublicip || mypublicip == localip;
    KLOG_INFO(tag, "local_direct_mgr::canTryConnect").kv("mypublicip", mypublicip).kv("peerpublicip", peerpublicip)
        .kv("localip", localip).kv("isAcceptDirect", isAcceptDirect.load()).kv("forCheckNoticeOther", forCheckNoticeOther)
        .kv("isLocalSSL", m_isSSL.load()).kv("localPort", getLocalPort()).kv("publicPort", getPublicPort())
        .kv("ret", ret);
    return ret;
}

bool local_direct_mgr::supportUpnp(const std::string& tag, const std::string& localip, bool forCheckNoticeOther) {
    if (!m_isListening.load()) return false;
    upnp_portmapping_mgr& mapping = upnp();
    const int state = mapping.getState();
    const std::string mappedIp = state == 3 ? mapping.getLocalIp() : std::string();
    // The state is tested again because mappedIp is empty in other states and would equal an empty
    // localip.
    const bool ret = state == 3 && mappedIp == localip;
    KLOG_INFO(tag, "local_direct_mgr::supportUpnp").kv("localip", localip).kv("upnpLocalIp", mappedIp)
        .kv("state", state).kv("isAcceptDirect", isAcceptDirect.load()).kv("isEnableUpnp", mapping.isEnabled())
        .kv("forCheckNoticeOther", forCheckNoticeOther).kv("ret", ret);
    return ret;
}

// Needs no mutex: InitCertInfo cannot change m_isSSL once a listener is open. The result is 0
// before that; with TLS on port 22050, m_nSslPort holds 22050 and m_nPort stays 0.
int local_direct_mgr::getLocalPort() const { return m_isSSL.load() ? m_nSslPort.load() : m_nPort.load(); }

// 0 while no mapping exists: a port whose add failed is not announced.
int local_direct_mgr::getPublicPort() const {
    const upnp_portmapping_mgr& mapping = upnp();
    return mapping.getState() == 3 ? mapping.getExternalPort() : 0;
}

std::string local_direct_mgr::getPassword() const {
    // The copy is made under the lock because InitCertInfo may be replacing the password on
    // another thread.
    std::lock_guard<std::mutex> lock(m_setupMutex);
    return m_strCertPwd;
}
