#include "sorvanesvr/WebsocketServer.h"

#include "sorvanesvr/CCallbackObjMgr.h"
#include "sorvanesvr/CWebControlWrapper.h"
#include "sorvanesvr/RequestLock.h"
#include "sorvanesvr/RequestText.h"
#include "sorvanesvr/WebOriginPolicy.h"
#include "sorvanesvr/WebsocketReplyMap.h"

#include "CSocketHelper.h"
#include "Singleton.h"
#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include "ws/WsAddress.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <utility>

std::shared_mutex g_connMutex;
std::atomic<void*> g_currentConn{nullptr};

namespace {
const char* const kEchoFrame = "1{\"command\":\"echo\"}";
const char* const kWelcomeFrame = "0,welcome!";
const std::chrono::milliseconds kRequestJoinBound = util::kResolveBound + std::chrono::milliseconds(1000);
}  // namespace

WebsocketServer::WebsocketServer() : m_plainPool(1), m_tlsPool(1), m_requestWorkers(kRequestWorkers) {
    m_plainPool.start();
    m_tlsPool.start();
}

WebsocketServer::~WebsocketServer() {
    Stop();
}

// Run returns nothing, so the outcome is read from the up flags. With both texts empty no listener
// is started and the result is true.
bool WebsocketServer::Start(const std::string& plainPort, const std::string& tlsPort) {
    m_plainPort = plainPort;
    m_tlsPort = tlsPort;
    if (!m_plainPort.empty()) {
        Run(false);
        if (!m_plainUp) return false;
    }
    if (m_tlsPort.empty()) return true;
    Run(true);
    return m_tlsUp;
}

bool WebsocketServer::certPaths(std::string& cert, std::string& key) {
    // Kept for the rest of the process, like the first TLS start found them.
    static std::string s_cert, s_key;
    static bool s_found = false;
    static std::once_flag once;
    // The search runs once per process, so a certificate put in place later is not noticed until a
    // restart. Both paths are filled in even when the result is false; they then name the
    // resources folder.
    std::call_once(once, [] {
        std::wstring certPath = util::getExeDir() + L"/websocket.pem";
        std::wstring keyPath = util::getExeDir() + L"/websocket.key";
        if (!util::isFileExist(certPath)) {
            // Only the certificate decides; a lone key beside the executable is ignored.
            certPath = util::getResourcesDir() + L"websocket.pem";
            keyPath = util::getResourcesDir() + L"websocket.key";
        }
        s_found = util::isFileExist(certPath);
        if (!s_found)
            KLOG_WARN("", "WebsocketServer::Run").kv("msg", "websocket cert not found").kv("path1", certPath)
                .kv("path2", keyPath);
        s_cert = util::wideToUtf8(certPath);
        s_key = util::wideToUtf8(keyPath);
    });
    cert = s_cert;
    key = s_key;
    return s_found;
}

wskit::WsListenerConfig WebsocketServer::listenerConfig(bool ssl) {
    wskit::WsListenerConfig cfg;
    cfg.address = ssl ? m_tlsPort : m_plainPort;
    cfg.maxIncomingBytes = kMaxFrameBytes;
    cfg.maxQueuedTexts = kMaxQueuedReplies;
    cfg.maxQueuedBytes = kMaxQueuedReplyBytes;
    cfg.logTag = "";
    cfg.acceptFilter = acceptFilter(cfg.address);
    auto policy = std::make_shared<WebOriginPolicy>(Singleton<remote_config>::getInstance().getAllowedOrigins());
    cfg.handshakeFilter = [policy](const wskit::WsUpgradeRequest& request) {
        // A local client program sends no Origin; a browser always does.
        const std::size_t origins = request.headerCount("Origin");
        if (origins == 0) return true;
        if (origins > 1) {
            // Which one would a proxy or the browser have meant? None is trusted.
            KLOG_WARN("", "WebsocketServer::OnHandshake").kv("origins", origins).kv("peer", request.remote)
                .kv("msg", "several origins, refused.");
            return false;
        }
        const std::string origin = request.header("Origin");
        if (policy->allows(origin)) return true;
        KLOG_WARN("", "WebsocketServer::OnHandshake").kv("origin", origin).kv("peer", request.remote)
            .kv("msg", "origin not allowed, refused.");
        return false;
    };
    cfg.onOpen = &WebsocketServer::OnOpen;
    cfg.onMessageAsync = [this](const wskit::WsConnectionPtr& conn, std::string&& payload, bool,
                                wskit::WsListenerConfig::MessageDone done) {
        OnMessage(conn, std::move(payload), std::move(done));
    };
    cfg.onClose = &WebsocketServer::OnClose;
    return cfg;
}

namespace {

bool isLoopback(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

}  // namespace

WebsocketServer::AcceptFilter WebsocketServer::acceptFilter(const std::string& address) {
    // Another machine may reach the channel only when the setting names an
    // address beyond this machine's loopback on purpose.
    boost::asio::ip::tcp::endpoint bound;
    std::string error;
    const bool othersAllowed = wskit::WsAddress::parse(address, bound, error) && !isLoopback(bound.address());
    return [othersAllowed](int fd, const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint& remote) {
        // Loopback peers must pass the user check even when other machines are allowed, so this
        // test comes before othersAllowed.
        if (isLoopback(remote.address())) {
            // Any local user can reach a loopback port; only ours may drive the agent.
            if (CSocketHelper::isPeerSameUser(fd)) return true;
            KLOG_WARN("", "WebsocketServer::OnAccept").kv("peer", remote)
                .kv("msg", "connection of another user refused.");
            return false;
        }
        if (othersAllowed) return true;
        KLOG_WARN("", "WebsocketServer::OnAccept").kv("peer", remote)
            .kv("msg", "connection from another address refused.");
        return false;
    };
}

void WebsocketServer::Run(bool ssl) {
    std::atomic<bool>& up = ssl ? m_tlsUp : m_plainUp;
    const std::string& port = ssl ? m_tlsPort : m_plainPort;
    if (port.empty()) {
        std::printf("s_http_port is empty");
        std::fflush(stdout);
        return;
    }
    up = false;
    wskit::WsListenerConfig cfg = listenerConfig(ssl);
    if (ssl && m_tlsEnabled) {
        certPaths(cfg.certFile, cfg.keyFile);
        cfg.tls = true;
        std::printf("Starting SSL server on port %s, cert from %s, key from %s\n", port.c_str(), cfg.certFile.c_str(),
                    cfg.keyFile.c_str());
    }
    IOServicePool& pool = ssl ? m_tlsPool : m_plainPool;
    auto listener = std::make_unique<wskit::WsListener>(cfg, pool.getIoService());
    std::string error;
    if (!listener->start(error)) {
        if (ssl)
            KLOG_ERROR("", "WebsocketServer::Run").kv("port", port).kv("error", error).kv("msg", "bind ssl failed.");
        else
            KLOG_ERROR("", "WebsocketServer::Run").kv("port", port).kv("msg", "bind failed.");
        std::printf("websocket listen(%s/%d) failed: %s.\n", port.c_str(), ssl ? 1 : 0, ssl ? error.c_str() : "");
        std::fflush(stdout);
        return;
    }
    std::printf("Started on port %s\n", port.c_str());
    std::fflush(stdout);
    (ssl ? m_tlsListener : m_plainListener) = std::move(listener);
    up = true;
}

bool WebsocketServer::Stop(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::max(ms, std::chrono::milliseconds(100));
    };
    bool ok = true;
    m_stopping->store(true);
    // Neither listener takes a new connection or request while the other
    // one waits for its connections to end.
    if (m_plainListener) m_plainListener->beginStop();
    if (m_tlsListener) m_tlsListener->beginStop();
    // Requests handed over but not begun are let go without running; one
    // that runs may be waiting on a name server for the whole of its bound.
    // Each connection then reads on and sees its end.
    ok = m_requestWorkers.finishAndJoin(std::max(left(), kRequestJoinBound)) && ok;
    if (m_plainListener) ok = m_plainListener->stop(left()) && ok;
    if (m_tlsListener) ok = m_tlsListener->stop(left()) && ok;
    ok = m_plainPool.stopAndJoin(left()) && ok;
    ok = m_tlsPool.stopAndJoin(left()) && ok;
    m_plainListener.reset();
    m_tlsListener.reset();
    m_plainUp = false;
    m_tlsUp = false;
    return ok;
}

unsigned short WebsocketServer::PlainPort() const {
    return m_plainListener ? m_plainListener->localPort() : 0;
}

unsigned short WebsocketServer::TlsPort() const {
    return m_tlsListener ? m_tlsListener->localPort() : 0;
}

// Sends the greeting but does not register the connection; that waits for its first accepted
// request in OnMessage.
void WebsocketServer::OnOpen(const wskit::WsConnectionPtr& conn) {
    std::printf("received MG_EV_WEBSOCKET_HANDSHAKE_DONE\n");
    conn->sendText(kWelcomeFrame);
}

void WebsocketServer::OnMessage(const wskit::WsConnectionPtr& conn, std::string&& payload,
                                wskit::WsListenerConfig::MessageDone done) {
    // The first byte of every frame is not part of the request.
    std::string text = std::move(payload);
    if (!text.empty()) text.erase(0, 1);
    if (!IsAuthRequest(text)) {
        {
            std::unique_lock<std::shared_mutex> lock(g_connMutex);
            conn->sendText(kEchoFrame);
        }
        done();
        return;
    }
    m_requestWorkers.post([conn, text = std::move(text), done = std::move(done), stopping = m_stopping] {
        if (!stopping->load()) RunRequest(conn, text);
        done();
    });
}

void WebsocketServer::RunRequest(const wskit::WsConnectionPtr& conn, const std::string& text) {
    void* context = ConnContext(*conn);
    RequestLock lock;
    g_currentConn = context;
    g_replyMap.AddConn(context, conn);
    CWebControlWrapper::NoticeInvoke(text, context);
}

void WebsocketServer::OnClose(const wskit::WsConnectionPtr& conn) {
    void* context = ConnContext(*conn);
    std::unique_lock<std::shared_mutex> lock(g_connMutex);
    void* expected = context;
    // Clears the current connection only if it is the one closing. If A sent a request and B a
    // later one, closing A leaves B in place.
    g_currentConn.compare_exchange_strong(expected, nullptr);
    g_replyMap.RemoveConn(context);
    // Its identifiers would only ever send notices to the fall-back now.
    g_callbackObjMgr.DropContext(context);
}

// Sends to the context's own connection while that is registered, otherwise to the sender of the
// last accepted request; with neither, the reply is dropped. It must not take g_connMutex:
// OnMessage holds that lock across NoticeInvoke, and a reply made inside that call would deadlock.
// A null json is sent as the bare prefix "1".
void OnWebControlReply(int, const char*, void* context, const char* json) {
    void* target = (context && g_replyMap.HasConn(context)) ? context : g_currentConn.load();
    if (!target) return;
    g_replyMap.SetReply(target, std::string("1") + (json ? json : ""));
}
