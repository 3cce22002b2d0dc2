#pragma once
// The control channel's websocket server: a plain and a TLS listener, each run
// by the one loop of its own pool. A request is handed from the listener's
// thread to the request workers and runs there under the connection lock, so
// requests of both listeners and the launch command never run at the same
// time; a connection hands over its next request only when the last one is
// done, so each page's requests keep their order, and a listener keeps
// serving handshakes and other pages while one request waits.

#include "DomainLookup.h"
#include "IOServicePool.h"
#include "sorvanesvr/RequestWorkers.h"
#include "ws/WsConnection.h"
#include "ws/WsListener.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

class WebsocketServer {
public:
    WebsocketServer();
    ~WebsocketServer();
    WebsocketServer(const WebsocketServer&) = delete;
    WebsocketServer& operator=(const WebsocketServer&) = delete;

    // Starts the plain listener, then the TLS one; an empty text starts none.
    // True when every listener asked for is up. When the plain one fails the
    // TLS one is not tried.
    bool Start(const std::string& plainPort, const std::string& tlsPort);
    // The body of one listener start; the listener runs on its pool's loop.
    void Run(bool ssl);
    // Orderly stop: both listeners closed, both loops joined within the bound.
    bool Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

    void SetTlsEnabled(bool enabled) { m_tlsEnabled = enabled; }
    bool IsPlainUp() const { return m_plainUp; }
    bool IsTlsUp() const { return m_tlsUp; }
    // The bound ports (tests ask for port 0).
    unsigned short PlainPort() const;
    unsigned short TlsPort() const;

    // Size limits of the channel.
    static const std::size_t kMaxFrameBytes = 1 << 20;
    static const std::size_t kMaxQueuedReplies = 1000;
    // Unwritten reply bytes per connection; a page that reads slower than
    // this lets pile up is closed with 1008.
    static const std::size_t kMaxQueuedReplyBytes = 16u << 20;
    // Twice as many as the name lookups that may wait at once: requests of
    // other pages always find a worker free.
    static const unsigned kRequestWorkers = 2 * DomainLookup::kMaxWaiting;

private:
    using AcceptFilter = decltype(wskit::WsListenerConfig::acceptFilter);
    static AcceptFilter acceptFilter(const std::string& address);
    wskit::WsListenerConfig listenerConfig(bool ssl);
    bool certPaths(std::string& cert, std::string& key);

    static void OnOpen(const wskit::WsConnectionPtr& conn);
    void OnMessage(const wskit::WsConnectionPtr& conn, std::string&& payload,
                   wskit::WsListenerConfig::MessageDone done);
    static void RunRequest(const wskit::WsConnectionPtr& conn, const std::string& text);
    static void OnClose(const wskit::WsConnectionPtr& conn);

    IOServicePool m_plainPool;
    IOServicePool m_tlsPool;
    RequestWorkers m_requestWorkers;
    // Shared with the queued requests, which must not reach the server.
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> m_plainUp{false};
    std::atomic<bool> m_tlsUp{false};
    std::string m_plainPort;
    std::string m_tlsPort;
    bool m_tlsEnabled = false;

    std::unique_ptr<wskit::WsListener> m_plainListener;
    std::unique_ptr<wskit::WsListener> m_tlsListener;
};

// The connection lock: held across each request (but for a wait on a name
// server, see RequestLock), the echo, a close, and the launch command's
// request. Always taken exclusively, before the reply-map lock.
extern std::shared_mutex g_connMutex;
// The context of the connection that sent the last accepted request, or null.
extern std::atomic<void*> g_currentConn;

// The reply function start-up registers with the dispatcher.
void OnWebControlReply(int code, const char* identifier, void* context, const char* json);
