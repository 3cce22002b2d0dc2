// Starting a session in the viewer or the server role, the readiness exchange
// with the partner, and stopping.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "loghelper.h"
#include "util.h"

#include <boost/asio/post.hpp>

namespace {

const std::chrono::milliseconds kRestartDelay(800);
// StopRemote sleeps this long on its own thread right after it queues the user's stop message, so
// a larger value delays the stopping of both roles.
const unsigned kStopMessageLeadMs = 40;

}  // namespace

void CRemoteController::StartRemote(bool viewer, bool isControl, int q, const std::wstring& me,
                                    const std::wstring& peer) {
    m_isStopRequested = false;
    m_relay.relaymode = 1;
    KLOG_INFO(m_strTag, "StartRemote")
        .kv("isViewer", viewer)
        .kv("isControl", isControl)
        .kv("relaymode", m_relay.relaymode)
        .kv("isssl", m_env->sslMode())
        .kv("relaymode", m_relay.relaymode)
        .kv("quality", q)
        .kv("myName", util::wideToUtf8(me))
        .kv("peerName", util::wideToUtf8(peer));
    isViewer.store(viewer);
    quality = q;
    myName = me;
    peerName = peer;
    controltype.store(viewer ? 2 - (isControl ? 1 : 0) : eControlServing);
    beginSession();
    const bool serverActive = HasFlag(eRemoteRoleServer);
    const bool viewerActive = HasFlag(eRemoteRoleViewer);
    if (serverActive || viewerActive) {
        KLOG_INFO(m_strTag, "StartRemote")
            .kv("serverActiveMode", serverActive)
            .kv("viewerActiveMode", viewerActive)
            .kv("msg", "remote is active, stop and start a new one.");
        doStopViewer();
        doStopServer();
        m_timer.arm(kRestartDelay, inSession([this] { doStartRemote(); }));
    } else {
        doStartRemote();
    }
}

std::function<void()> CRemoteController::inSession(std::function<void()> fn) {
    const uint64_t generation = m_nSessionGen;
    return [this, generation, fn = std::move(fn)] {
        if (generation == m_nSessionGen) {
            fn();
            return;
        }
        KLOG_INFO(m_strTag, "inSession")
            .kv("generation", generation)
            .kv("current", m_nSessionGen)
            .kv("msg", "a start of a session that has ended, not run.");
    };
}

void CRemoteController::beginSession() {
    ++m_nSessionGen;
    // A reconnection of the earlier session ends with it (its waiting call
    // comes at once and does nothing).
    m_DataConnState.isRetrying.store(false);
    m_DataConnState.nRetryTimes.store(0);
    m_nQuickFailures = 0;
    m_nLastReconnectMs = 0;
    m_reconnectTimer.cancel();
    // The earlier session's time-out state would end this one at its first
    // check: its waiting notice, its inactivity and its length start afresh.
    const uint64_t now = m_clock();
    m_timeouts.restart(now);
    m_env->pump().setLastInputTime(m_nControllerId, m_wallClock());
}

void CRemoteController::endSession(const char* reason) {
    ++m_nSessionGen;
    KLOG_INFO(m_strTag, "endSession").kv("generation", m_nSessionGen).kv("msg", reason);
    // Nothing of the ended session may start again: no pending start, no
    // retrying, and a drop of the command channel from now on reconnects
    // nothing. Only a new start from the page begins a session.
    m_isStopRequested = true;
    m_nPendingFlags &= ~static_cast<unsigned>(ePendingSession);
    m_DataConnState.isRetrying.store(false);
    m_DataConnState.nRetryTimes.store(0);
    m_nQuickFailures = 0;
    m_nLastReconnectMs = 0;
    m_reconnectTimer.cancel();
}

void CRemoteController::doStartRemote() {
    m_nPendingFlags |= ePendingSession;
    m_isStopRequested = false;
    if (isViewer.load()) {
        doStartViewer();
    } else {
        doStartServer();
    }
}

// Claims the viewer role before looking at the connection, then acts by its state. Connected with
// a running viewer program needs just the control notice, connected without one goes through the
// readiness exchange, and idle opens the connection. While a connect is under way neither branch
// runs, and the role stays claimed.
void CRemoteController::doStartViewer() {
    ClearActiveAndRunning(eRemoteRoleViewer);
    ClearActiveAndRunning(eRemoteRoleServer);
    SetActive(eRemoteRoleViewer);
    const int state = m_DataConnState.eConnectState.load();
    KLOG_INFO(m_strTag, "doStartViewer").kv("connectState", state).kv("msg", "enter");
    if (state == eConnectConnected) {
        if (m_vncViewer.IsRunning()) {
            NoticeVNCControl();
        } else {
            prepairForRemote();
        }
    } else if (state == eConnectIdle) {
        StartRemoteRequest();
    }
    KLOG_INFO(m_strTag, "doStartViewer").kv("msg", "end");
}

// Takes the same steps for the server role, but has no shortcut for a running program: on an open
// connection it goes through the readiness exchange each time.
void CRemoteController::doStartServer() {
    ClearActiveAndRunning(eRemoteRoleServer);
    ClearActiveAndRunning(eRemoteRoleViewer);
    SetActive(eRemoteRoleServer);
    const int state = m_DataConnState.eConnectState.load();
    KLOG_INFO(m_strTag, "doStartServer").kv("connectState", state).kv("msg", "enter");
    if (state == eConnectConnected) {
        prepairForRemote();
    } else if (state == eConnectIdle) {
        StartRemoteRequest();
    }
    KLOG_INFO(m_strTag, "doStartServer").kv("msg", "end");
}

bool CRemoteController::StartRemoteRequest() {
    const bool needConnect = m_DataConnState.eConnectState.load() == eConnectIdle;
    KLOG_INFO(m_strTag, "StartRemoteRequest")
        .kv("m_DataConnState.eConnectState", m_DataConnState.eConnectState.load())
        .kv("needConnect", needConnect);
    if (needConnect && !m_pCmdConn) {
        // No relay server was ever set (its name did not resolve): the start
        // fails as a refused connect would, instead of waiting for ever.
        KLOG_ERROR(m_strTag, "StartRemoteRequest").kv("msg", "no relay server for this session.");
        onCmdConnectFailed();
        onCmdConnectClosed();
    } else if (needConnect) {
        m_DataConnState.eConnectState.store(eConnectConnecting);
        m_partner.partnerVersionDate = 0;
        CmdConnectionPtr conn = m_pCmdConn;
        boost::asio::post(conn->m_ioService, [conn] { conn->startConnect(); });
    }
    return true;
}

// Marks this side as waiting, then tells the partner what it can. The driver announces itself
// whether or not check info has come. The other side answers only once m_isReceiveCheckInfo is
// set; before that it sends nothing and just the waiting flag records that it is ready.
void CRemoteController::prepairForRemote() {
    KLOG_INFO(m_strTag, "prepairForRemote").kv("m_isReceiveCheckInfo", m_isReceiveCheckInfo).kv("isDriver", isDriver());
    m_isWaitingForRemote = true;
    if (isDriver()) {
        sendCmd(UM_DRIVER_READY);
    } else if (m_isReceiveCheckInfo) {
        sendCmd(UM_PARTNER_BOTH_READY);
    }
}

// Clears both halves of the readiness exchange, so the next start cannot count an answer from the
// last one. The old values are kept for the log, which is written only if one of them was set.
void CRemoteController::resetReadyState() {
    const bool oldWaiting = m_isWaitingForRemote;
    const bool oldReceived = m_isReceiveCheckInfo;
    m_isWaitingForRemote = false;
    m_isReceiveCheckInfo = false;
    if (oldWaiting || oldReceived) {
        KLOG_INFO(m_strTag, "resetReadyState")
            .kv("oldWaitingForRemote", oldWaiting)
            .kv("WaitingForRemote", m_isWaitingForRemote)
            .kv("oldRecvCheckInfo", oldReceived)
            .kv("RecvCheckInfo", m_isReceiveCheckInfo);
    }
}

void CRemoteController::doStopViewer() {
    stopRole(eRemoteRoleViewer, UM_REMOTEVIEWERSTOPPED, &CRemoteController::StopVNCViewer, "doStopViewer");
}

void CRemoteController::doStopServer() {
    stopRole(eRemoteRoleServer, UM_REMOTESERVERSTOPPED, &CRemoteController::StopVNCServer, "doStopServer");
}

// Shared stop sequence; method serves just as the log title. The readiness flags are reset even
// when the role is not held, but the messages, the program stop and the page notice need the role.
// Clearing the role before the rest makes a repeated call return early, so partner and page are
// told once per stop.
void CRemoteController::stopRole(int role, int message, bool (CRemoteController::*stopProgram)(), const char* method) {
    resetReadyState();
    if (!HasFlag(role)) return;
    KLOG_INFO(m_strTag, method).kv("msg", "enter");
    ClearFlag(role);
    sendCmd(message);
    (this->*stopProgram)();
    NoticeEvent(eNoticeRemoteStopped, L"remotestopped");
}

void CRemoteController::StopRemote(bool byUser) {
    if (byUser) {
        endSession("stopped by this side.");
        sendCmd(HasFlag(eRemoteRoleViewer) ? UM_STOP_BY_VIEWER : UM_STOP_BY_SERVER);
        // send_cmd queues on the network loop in call order; the short pause
        // keeps the partner's view of the stop message ahead of what follows.
        util::sleepMs(kStopMessageLeadMs);
        doStopViewer();
        doStopServer();
        ClearFlag(eRemoteRoleViewer);
        ClearFlag(eRemoteRoleServer);
    }
    doStopViewer();
    doStopServer();
}

void CRemoteController::DisConnect() {
    endSession("disconnected by this side.");
    doStopViewer();
    doStopServer();
    sendCmd(UM_CLOSE_CONNECT);
    m_DataConnState.eConnectState.store(eConnectIdle);
    if (m_pCmdConn) m_pCmdConn->close_later();
}
