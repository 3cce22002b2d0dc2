// The command channel's events, the reconnection of a dropped session and the
// relay server's auth-list check.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "loghelper.h"
#include "util.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace {

// No reconnection comes sooner than this after a drop, whatever the relay
// server's interval.
const int64_t kReconnectFloorMs = 500;
// An attempt that ends within this time of its start failed at once.
const uint64_t kQuickFailureMs = 5000;
// The longest wait that failing attempts grow to (unless the relay server's
// own interval is longer), and the doublings that reach it from the floor.
const int64_t kReconnectCapMs = 30000;
const int kMaxBackoffSteps = 6;

}  // namespace

void CRemoteController::OnCmdNetEvent(unsigned wParam, unsigned long lParam, const std::string& strParam) {
    KLOG_INFO(m_strTag, "OnCmdNetEvent").kv("wParam", wParam).kv("lParam", lParam).kv("strParam", strParam);
    switch (wParam) {
    case eCmdNetHandshakeFinished:
        onCmdHandshakeFinished();
        break;
    case eCmdNetConnectFailed:
    case eCmdNetIdleTimeout:
        onCmdConnectFailed();
        break;
    case eCmdNetClosedQuiet:
    case eCmdNetClosed:
        onCmdConnectClosed();
        break;
    default:
        break;
    }
}

void CRemoteController::onCmdHandshakeFinished() {
    const bool wasRetrying = m_DataConnState.isRetrying.load();
    m_DataConnState.isRetrying.store(false);
    m_DataConnState.nRetryTimes.store(0);
    sendCmd(UM_VERSION_DATE, kAgentVersionDate);
    sendCmd(UM_NOTICE_REMTOTE_CORE, eRemoteCoreThisPlatform, m_relay.mylocalip);
    NoticeEvent(eNoticeConnected, L"connected");
    m_DataConnState.eConnectState.store(eConnectConnected);
    if (wasRetrying) restartDataChannelAfterRejoin();
}

void CRemoteController::restartDataChannelAfterRejoin() {
    // The partner's channel stayed up, so its announcement that restarts the
    // data route on a fresh connection does not come again: the driver
    // restarts the main pair itself when it ended while the command channel
    // was away. A main pair still up ends later and restarts through its own
    // drop, once.
    if (!isDriver() || m_isStopRequested || !m_relay.enablereconnect) return;
    if ((m_nPendingFlags & ePendingSession) == 0) return;
    if (!HasFlag(eRemoteRoleServer) && !HasFlag(eRemoteRoleViewer)) return;
    if (m_DataConnState.isLocalConnected.load() != 0 && m_DataConnState.isRemoteConnected.load() != 0) return;
    KLOG_INFO(m_strTag, "restartDataChannelAfterRejoin")
        .kv("isLocalConnected", m_DataConnState.isLocalConnected.load())
        .kv("isRemoteConnected", m_DataConnState.isRemoteConnected.load())
        .kv("msg", "main pair ended while the command channel was away, restart it.");
    scheduleReconnect(false, false, false);
}

void CRemoteController::onCmdConnectFailed() {
    if (m_DataConnState.isRetrying.load()) armReconnect(true, false, true);
    NoticeEvent(eNoticeConnectFailed, L"connect failed.");
    m_DataConnState.eConnectState.store(eConnectIdle);
    doStopViewer();
    doStopServer();
}

void CRemoteController::onCmdConnectClosed() {
    const bool reconnecting = onConnectDisconnected(true, false);
    m_DataConnState.eConnectState.store(eConnectIdle);
    if (!reconnecting) NoticeEvent(eNoticeDisconnected, L"disconnected");
    doStopViewer();
    doStopServer();
}

void CRemoteController::retireCmdConnection() {
    if (!m_pCmdConn) return;
    // A channel that was up or coming up ends here, as its close would end it.
    if (m_DataConnState.eConnectState.load() != eConnectIdle) onCmdConnectClosed();
    // Its own close report would come later and end the session that the new
    // connection carries by then: it goes without a word.
    CmdConnectionPtr old = std::move(m_pCmdConn);
    boost::asio::post(old->m_ioService, [old] {
        old->setIdentifier(std::wstring());
        old->close();
    });
}

bool CRemoteController::onConnectDisconnected(bool isCmdChannel, bool isFromLocal) {
    if (isCmdChannel) StopFileTransfer();
    if (!isCmdChannel && m_DataConnState.eConnectState.load() != eConnectConnected) {
        // No reconnection starts from here without the command channel, but
        // the end is kept: the channel's return restarts the main pair.
        (isFromLocal ? m_DataConnState.isLocalConnected : m_DataConnState.isRemoteConnected).store(0);
    }
    if (m_isStopRequested || !m_relay.enablereconnect) {
        m_nPendingFlags &= ~static_cast<unsigned>(ePendingSession);
        return false;
    }
    const bool serverActive = HasFlag(eRemoteRoleServer);
    const bool viewerActive = HasFlag(eRemoteRoleViewer);
    if (!serverActive && !viewerActive) return false;
    if (!isCmdChannel) {
        if (m_DataConnState.eConnectState.load() != eConnectConnected) return false;
        // Only the first of the main pair's two ends to drop starts a reconnection.
        if (isFromLocal) {
            m_DataConnState.isLocalConnected.store(0);
            if (m_DataConnState.isRemoteConnected.load() == 0) return false;
        } else {
            m_DataConnState.isRemoteConnected.store(0);
            if (m_DataConnState.isLocalConnected.load() == 0) return false;
        }
    }
    // Armed before the notice; its call runs on this loop after this handler.
    scheduleReconnect(isCmdChannel, isFromLocal, true);
    KLOG_INFO(m_strTag, "onConnectDisconnected")
        .kv("serverActiveMode", serverActive)
        .kv("viewerActiveMode", viewerActive)
        .kv("isCmdChannel", isCmdChannel)
        .kv("isFromLocal", isFromLocal)
        .kv("asDriver", isDriver());
    if (isCmdChannel || !isFromLocal) {
        NoticeEvent(eNoticeReconnecting, L"reconnecting.");
    } else {
        NoticeEvent(eNoticeRestartingLocal, L"restarting local remote.");
    }
    return true;
}

void CRemoteController::scheduleReconnect(bool isCmdChannel, bool isFromLocal, bool afterDrop) {
    if (!m_DataConnState.isRetrying.load()) {
        m_DataConnState.isRetrying.store(true);
        m_DataConnState.nRetryTimes.store(0);
    }
    armReconnect(isCmdChannel, isFromLocal, afterDrop);
}

void CRemoteController::armReconnect(bool isCmdChannel, bool isFromLocal, bool afterDrop) {
    // One attempt waits at a time. A further drop before it (the close that
    // follows every failed connect) neither brings it forward nor adds one:
    // a replaced arm would run at once.
    if (m_reconnectTimer.isPending()) return;
    const std::chrono::milliseconds delay = reconnectDelay(afterDrop);
    KLOG_INFO(m_strTag, "armReconnect")
        .kv("isCmdChannel", isCmdChannel)
        .kv("delay", delay.count())
        .kv("quickFailures", m_nQuickFailures);
    m_reconnectTimer.arm(delay, inSession([this, isCmdChannel, isFromLocal] { ReConnect(isCmdChannel, isFromLocal); }));
}

std::chrono::milliseconds CRemoteController::reconnectDelay(bool afterDrop) {
    // The relay server's interval stands, but never below the floor: a relay
    // that closes every connection right after its reply would otherwise be
    // reconnected to without pause. While attempts keep ending soon after
    // they began, each wait is twice the one before, up to the cap.
    if (afterDrop) {
        const uint64_t now = m_clock();
        const bool quick = m_nLastReconnectMs != 0 && now - m_nLastReconnectMs < kQuickFailureMs;
        m_nQuickFailures = quick ? std::min(m_nQuickFailures + 1, kMaxBackoffSteps) : 0;
    }
    const int64_t base = std::max<int64_t>(m_relay.reconnectinterval, kReconnectFloorMs);
    const int64_t cap = std::max<int64_t>(base, kReconnectCapMs);
    return std::chrono::milliseconds(std::min(base << m_nQuickFailures, cap));
}

void CRemoteController::ReConnect(bool isCmdChannel, bool isFromLocal) {
    if (!m_relay.enablereconnect) return;
    KLOG_INFO(m_strTag, "ReConnect")
        .kv("isCmdChannel", isCmdChannel)
        .kv("isFromLocal", isFromLocal)
        .kv("isRetrying", m_DataConnState.isRetrying.load())
        .kv("nRetryTimes", m_DataConnState.nRetryTimes.load())
        .kv("asDriver", isDriver());
    if (!m_DataConnState.isRetrying.load() || m_DataConnState.nRetryTimes.load() >= m_relay.reconnecttimes) return;
    m_DataConnState.nRetryTimes.fetch_add(1);
    m_nLastReconnectMs = m_clock();
    const bool startPending = (m_nPendingFlags & ePendingSession) != 0;
    if (isCmdChannel) {
        if (startPending) doStartRemote();
        return;
    }
    // The socket state is only known on the network loop; ask there, answer
    // here. A stop may come in between: the answer belongs to this session.
    CmdConnectionPtr conn = m_pCmdConn;
    if (!conn) {
        if (startPending) doStartRemote();
        return;
    }
    auto self = shared_from_this();
    std::function<void()> restart = inSession([this] {
        const bool pending = (m_nPendingFlags & ePendingSession) != 0;
        if (pending && m_DataConnState.isRetrying.load()) doStartRemote();
    });
    boost::asio::post(conn->m_ioService, [self, conn, restart] {
        const bool open = conn->isOpen();
        self->post([self, open, restart] {
            if (!open || self->isDriver()) restart();
        });
    });
}

bool CRemoteController::isInvalidAuth() {
    if (m_relay.m_strAuthList.empty()) return false;
    const std::string portText = "|" + std::to_string(m_nServerPort) + "|";
    if (m_relay.m_strAuthList.find(m_strServerAddr) != std::string::npos &&
        m_relay.m_strAuthList.find(portText) != std::string::npos) {
        return false;
    }
    KLOG_ERROR(m_strTag, "UM_NOTICE_PUBLICIP").kv("serverip", m_strServerAddr).kv("serverport", m_nServerPort);
    return true;
}
