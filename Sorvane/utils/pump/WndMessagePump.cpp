#include "utils/pump/WndMessagePump.h"

#include "CSocketHelper.h"
#include "loghelper.h"
#include "util.h"

#include "ws/WsConnection.h"
#include "ws/WsListener.h"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <future>
#include <iostream>
#include <vector>

namespace {

const char* const kTag = "pump";
const int kBindAttempts = 20;
const int kPortBase = 11101;
const std::chrono::milliseconds kStopBound{2000};

// Messages come from the viewer, and titles from the partner: a record holds
// a bounded prefix of such a text, beside the text's length.
std::string logged(const std::string& text) { return util::logPrefix(text); }

}  // namespace

// Everything the pump's loop and the kit's callbacks touch. Posted work holds
// it by shared pointer; the kit's callbacks hold it weakly, because the
// listener they belong to is owned here.
struct WndMessagePump::Core : std::enable_shared_from_this<WndMessagePump::Core> {
    explicit Core(boost::asio::io_context& loop) : io(loop) {}

    void OnWindowsMessageLoop();
    wskit::WsListenerConfig listenerConfig(int port);
    void OnReceive(const wskit::WsConnectionPtr& conn, const std::string& text);
    void onClose(const wskit::WsConnectionPtr& conn);
    void sendData(int identity, const std::string& text);
    bool post(int identity, ePumpPost kind, unsigned message);
    void refusedIdentity(int identity);

    boost::asio::io_context& io;
    std::unique_ptr<wskit::WsListener> listener;  // pump thread only
    std::atomic<int> listenPort{0};
    std::atomic<bool> listening{false};
    std::atomic<bool> stopping{false};

    // Under identityMutex.
    uint64_t intervalNow() const { return intervalClock ? intervalClock() : util::getMonotonicMs(); }
    uint64_t wallNow() const { return wallClock ? wallClock() : util::getCurrentMs(); }
    void setLastInput(RemoteInfo& record, uint64_t wallMs);

    std::mutex identityMutex;
    std::map<int, std::shared_ptr<RemoteInfo>> identities;
    uint64_t refusedIdentities = 0;  // under identityMutex
    Clock intervalClock;             // under identityMutex
    Clock wallClock;                 // under identityMutex

    std::mutex postMutex;
    ControllerPost controllerPost;

    std::mutex probeMutex;
    WindowProbe windowProbe;
};

WndMessagePump::WndMessagePump() : IOServiceBase(1), m_core(std::make_shared<Core>(getIoService())) {
    boost::asio::post(m_core->io, [core = m_core] { core->OnWindowsMessageLoop(); });
}

WndMessagePump::~WndMessagePump() {
    m_core->stopping = true;
    // The listener lives on the pump thread: take it from there, then close
    // it from here while the loop still runs the closing handshakes.
    std::unique_ptr<wskit::WsListener> listener;
    if (m_pool.runsInPool()) {
        listener = std::move(m_core->listener);
    } else {
        auto taken = std::make_shared<std::promise<std::unique_ptr<wskit::WsListener>>>();
        auto future = taken->get_future();
        boost::asio::post(m_core->io, [core = m_core, taken] { taken->set_value(std::move(core->listener)); });
        if (future.wait_for(kStopBound) == std::future_status::ready) {
            listener = future.get();
        }
    }
    if (listener) {
        listener->stop(kStopBound);
        listener.reset();
    }
    stopAndJoin(kStopBound);
    std::lock_guard<std::mutex> lock(m_core->identityMutex);
    m_core->identities.clear();
}

void WndMessagePump::setControllerPost(ControllerPost post) {
    std::lock_guard<std::mutex> lock(m_core->postMutex);
    m_core->controllerPost = std::move(post);
}

void WndMessagePump::setWindowProbe(WindowProbe probe) {
    std::lock_guard<std::mutex> lock(m_core->probeMutex);
    m_core->windowProbe = std::move(probe);
}

bool WndMessagePump::isWindowValid(int identity, unsigned handle) {
    WindowProbe probe;
    {
        std::lock_guard<std::mutex> lock(m_core->probeMutex);
        probe = m_core->windowProbe;
    }
    return !probe || probe(identity, handle);
}

bool WndMessagePump::sendText(int identity, unsigned, const std::wstring& text) {
    sendData(identity, formatMessage(identity, eWebsocketNoticeTitle, util::wideToUtf8(text)));
    return true;
}

void WndMessagePump::sendControlEnable(int identity, unsigned, bool enable) {
    sendData(identity, formatMessage(identity, enable ? eWebsocketNoticeControlOn : eWebsocketNoticeControlOff, ""));
}

void WndMessagePump::sendData(int identity, const std::string& text) {
    if (m_pool.runsInPool()) {
        m_core->sendData(identity, text);
        return;
    }
    boost::asio::post(m_core->io, [core = m_core, identity, text] { core->sendData(identity, text); });
}

bool WndMessagePump::isRecordPaused(int identity) {
    std::lock_guard<std::mutex> lock(m_core->identityMutex);
    auto it = m_core->identities.find(identity);
    return it != m_core->identities.end() && it->second->pause;
}

bool WndMessagePump::isActive(int identity) {
    std::lock_guard<std::mutex> lock(m_core->identityMutex);
    auto it = m_core->identities.find(identity);
    return it != m_core->identities.end() && it->second->active;
}

void WndMessagePump::setClocks(Clock interval, Clock wall) {
    std::lock_guard<std::mutex> lock(m_core->identityMutex);
    m_core->intervalClock = std::move(interval);
    m_core->wallClock = std::move(wall);
}

void WndMessagePump::Core::setLastInput(RemoteInfo& record, uint64_t wallMs) {
    // An input time ahead of this machine's clock counts as now; one older
    // than the interval clock's start as its start.
    const uint64_t wall = wallNow();
    const uint64_t age = wall > wallMs ? wall - wallMs : 0;
    const uint64_t now = intervalNow();
    record.lastInput = wallMs;
    record.lastInputAt = now > age ? now - age : 0;
}

uint64_t WndMessagePump::getLastInputTime(int identity) {
    std::lock_guard<std::mutex> lock(m_core->identityMutex);
    auto it = m_core->identities.find(identity);
    if (it != m_core->identities.end()) {
        return it->second->lastInput;
    }
    // No viewer: no inactivity to find.
    return m_core->wallNow();
}

uint64_t WndMessagePump::getLastInputAt(int identity) {
    std::lock_guard<std::mutex> lock(m_core->identityMutex);
    auto it = m_core->identities.find(identity);
    return it != m_core->identities.end() ? it->second->lastInputAt : m_core->intervalNow();
}

void WndMessagePump::setLastInputTime(int identity, uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_core->identityMutex);
    auto it = m_core->identities.find(identity);
    if (it != m_core->identities.end()) {
        m_core->setLastInput(*it->second, ms);
    }
}

int WndMessagePump::getListenPort() const {
    return m_core->listenPort.load();
}

bool WndMessagePump::isListening() const {
    return m_core->listening.load();
}

void WndMessagePump::Core::OnWindowsMessageLoop() {
    for (int attempt = 0; attempt < kBindAttempts && !stopping; ++attempt) {
        const int port = CSocketHelper::getRandomPort(kPortBase);
        listenPort = port;
        auto candidate = std::make_unique<wskit::WsListener>(listenerConfig(port), io);
        std::string error;
        if (candidate->start(error)) {
            listener = std::move(candidate);
            listening = true;
            KLOG_INFO(kTag, "OnWindowsMessageLoop").kv("port", port).kv("msg", "WindowsMessage listen success.");
            return;
        }
        KLOG_ERROR(kTag, "OnWindowsMessageLoop").kv("port", port).kv("msg", "bind failed");
    }
    KLOG_ERROR(kTag, "OnWindowsMessageLoop").kv("port", listenPort.load()).kv("msg", "no port could be bound.");
}

wskit::WsListenerConfig WndMessagePump::Core::listenerConfig(int port) {
    wskit::WsListenerConfig cfg;
    cfg.address = "127.0.0.1:" + std::to_string(port);
    cfg.logTag = kTag;
    // The messages name a session and carry no credential: only processes of
    // the agent's own user may speak to the pump.
    cfg.acceptFilter = [](int fd, const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint& remote) {
        if (CSocketHelper::isPeerSameUser(fd)) {
            return true;
        }
        KLOG_ERROR(kTag, "event_handler").kv("peer", remote).kv("msg", "connection of another user refused.");
        return false;
    };
    std::weak_ptr<Core> weak = shared_from_this();
    // Only the viewer's websocket is served: anything else gets no answer.
    cfg.onPlainRequest = [](const wskit::WsUpgradeRequest& request) {
        KLOG_ERROR(kTag, "event_handler").kv("peer", request.remote).kv("msg", "error http request");
    };
    cfg.onOpen = [](const wskit::WsConnectionPtr& conn) {
        KLOG_INFO(kTag, "event_handler").kv("conn", conn->id()).kv("msg", "client connected");
    };
    cfg.onMessage = [weak](const wskit::WsConnectionPtr& conn, std::string&& payload, bool) {
        if (auto core = weak.lock()) core->OnReceive(conn, payload);
    };
    cfg.onClose = [weak](const wskit::WsConnectionPtr& conn) {
        if (auto core = weak.lock()) core->onClose(conn);
    };
    return cfg;
}

bool WndMessagePump::parseMessage(const std::string& text, Message& out) {
    std::vector<std::string> fields;
    util::splitString(fields, text, "#");
    if (fields.size() < 5) {
        return false;
    }
    out.identity = std::atoi(fields[0].c_str());
    out.command = std::atoi(fields[1].c_str());
    out.data = fields[2];
    return true;
}

std::string WndMessagePump::formatMessage(int identity, int command, const std::string& data) {
    return std::to_string(identity) + "#" + std::to_string(command) + "#" + data + "##";
}

void WndMessagePump::Core::OnReceive(const wskit::WsConnectionPtr& conn, const std::string& text) {
    Message parsed;
    if (!parseMessage(text, parsed)) {
        KLOG_ERROR(kTag, "OnReceive").kv("conn", conn->id()).kv("data", logged(text)).kv("len", text.size())
            .kv("msg", "error msg");
        return;
    }
    const int identity = parsed.identity;
    const int command = parsed.command;
    const std::string& data = parsed.data;
    KLOG_INFO(kTag, "OnReceive").kv("identity", identity).kv("conn", conn->id()).kv("cmd", command)
        .kv("data", logged(text)).kv("len", text.size());

    bool added = false;
    uint64_t movedFrom = 0;
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(identityMutex);
        if (identities.size() >= kMaxIdentities && identities.count(identity) == 0) {
            refusedIdentity(identity);
            return;
        }
        auto& record = identities[identity];
        if (!record) {
            record = std::make_shared<RemoteInfo>();
            record->conn = conn;
            setLastInput(*record, wallNow());
            added = true;
        } else if (record->conn != conn) {
            moved = true;
            movedFrom = record->conn ? record->conn->id() : 0;
            record->conn = conn;
        }
        switch (command) {
        case eWebsocketNoticePause:
            record->pause = data == "1";
            break;
        case eWebsocketNoticeInputTime:
            setLastInput(*record, static_cast<uint64_t>(std::atol(data.c_str())));
            break;
        case eWebsocketNoticeActive:
            record->active = data == "1";
            break;
        default:
            break;
        }
    }
    if (moved) {
        KLOG_ERROR(kTag, "OnReceive").kv("identity", identity).kv("saveconn", movedFrom).kv("msgconn", conn->id())
            .kv("cmd", command).kv("msg", "conn is not equal");
    }
    if (added) {
        KLOG_INFO(kTag, "OnReceive").kv("identity", identity).kv("conn", conn->id()).kv("cmd", command)
            .kv("msg", "add remote info");
        post(identity, ePostWindowMessage, kMsgViewerRegistered);
    }
    if (command == eWebsocketNoticeFileTransfer && !post(identity, ePostFileTransferNotice, 0)) {
        KLOG_ERROR(kTag, "OnReceive").kv("identity", identity).kv("cmd", command)
            .kv("msg", "can not find controller when eWebsocketNoticeFileTransfer received.");
    }
}

// Called under identityMutex.
void WndMessagePump::Core::refusedIdentity(int identity) {
    // Any viewer can name any identity: past the bound, one record of the
    // first refusal and of every thousandth keeps the log bounded too.
    if (refusedIdentities++ % 1000 == 0) {
        KLOG_WARN(kTag, "OnReceive").kv("identity", identity).kv("count", identities.size())
            .kv("refused", refusedIdentities).kv("msg", "too many identities, message dropped");
    }
}

void WndMessagePump::Core::onClose(const wskit::WsConnectionPtr& conn) {
    std::vector<int> gone;
    {
        std::lock_guard<std::mutex> lock(identityMutex);
        for (auto it = identities.begin(); it != identities.end();) {
            if (it->second->conn == conn) {
                gone.push_back(it->first);
                it = identities.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int identity : gone) {
        KLOG_INFO(kTag, "event_handler").kv("identity", identity).kv("conn", conn->id()).kv("msg", "connection closed");
        // At shutdown the controllers are going too: nobody is told.
        if (!stopping) {
            post(identity, ePostWindowMessage, kMsgViewerExit);
        }
    }
}

void WndMessagePump::Core::sendData(int identity, const std::string& text) {
    std::cout << "sendData..." << std::endl;
    bool known = false;
    wskit::WsConnectionPtr conn;
    {
        std::lock_guard<std::mutex> lock(identityMutex);
        auto it = identities.find(identity);
        if (it != identities.end()) {
            known = true;
            conn = it->second->conn;
        }
    }
    if (!known) {
        KLOG_ERROR(kTag, "sendData").kv("identityid", identity).kv("data", logged(text)).kv("len", text.size())
            .kv("msg", "can not find websocket conn");
        return;
    }
    if (!conn) {
        KLOG_ERROR(kTag, "sendData").kv("identityid", identity).kv("data", logged(text)).kv("len", text.size())
            .kv("msg", "websocket conn is nil");
        return;
    }
    conn->sendText(text);
}

bool WndMessagePump::Core::post(int identity, ePumpPost kind, unsigned msg) {
    ControllerPost target;
    {
        std::lock_guard<std::mutex> lock(postMutex);
        target = controllerPost;
    }
    return target && target(identity, kind, kind == ePostWindowMessage ? kViewerHandle : 0, msg);
}
