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

// Copies the request into members first, because a delayed start takes no arguments and
// doStartRemote reads the role back from isViewer. If a role is still held, both roles are stopped
// and the start follows from the timer; otherwise it happens within this call.
void CRemoteController::StartRemote(bool viewer, bool isControl, int q, const std::wstring& me,
                                    const std::wstring& peer) {
    m_isStopRequested = false;
    relaymode = 1;
    KLOG_INFO(m_strTag, "StartRemote")
        .kv("isViewer", viewer)
        .kv("isControl", isControl)
        .kv("relaymode", relaymode)
        .kv("isssl", m_container.getSslMode())
        .kv("relaymode", relaymode)
        .kv("quality", q)
        .kv("myName", util::wideToUtf8(me))
        .kv("peerName", util::wideToUtf8(peer));
    isViewer.store(viewer);
    quality = q;
    myName = me;
    peerName = peer;
    // A viewer with control gets 2 - 1 = 1 (eControlViewerControl) and one without gets 2 - 0 = 2
    // (eControlViewerWatch). A server gets eControlServing whatever isControl says.
    controltype.store(viewer ? 2 - (isControl ? 1 : 0) : eControlServing);
    // HasFlag also counts a role that is only prepared, so such a role takes the stop and restart
    // path too.
    const bool serverActive = HasFlag(eRemoteRoleServer);
    const bool viewerActive = HasFlag(eRemoteRoleViewer);
    if (serverActive || viewerActive) {
        KLOG_INFO(m_strTag, "StartRemote")
            .kv("serverActiveMode", serverActive)
            .kv("viewerActiveMode", viewerActive)
            .kv("msg", "remote is active, stop and start a new one.");
        doStopViewer();
        doStopServer();
        m_timer.arm(kRestartDelay, [this] { doStartRemote(); });
    } else {
        doStartRemote();
    }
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
        // The state changes before the connect is posted, so a second request arriving in between
        // sees needConnect as false and does not connect twice.
        m_DataConnState.eConnectState.store(eConnectConnecting);
        // A version date learned over an earlier connection must not be taken for that of the
        // partner now being connected.
        partnerVersionDate = 0;
        // The posted handler works on its own copy of the pointer, so a later change of m_pCmdConn
        // does not alter which connection it starts.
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
        m_isStopRequested = true;
        // The choice must come before doStopViewer, which clears the viewer flag. Without a viewer
        // role the server message is sent, even if no role is held at all.
        sendCmd(HasFlag(eRemoteRoleViewer) ? UM_STOP_BY_VIEWER : UM_STOP_BY_SERVER);
        // send_cmd queues on the network loop in call order; the short pause
        // keeps the partner's view of the stop message ahead of what follows.
        util::sleepMs(kStopMessageLeadMs);
        doStopViewer();
        doStopServer();
        ClearFlag(eRemoteRoleViewer);
        ClearFlag(eRemoteRoleServer);
        // A stop by the user also ends reconnecting; a stop with byUser false leaves the retry
        // state as it is.
        m_DataConnState.isRetrying.store(false);
        m_DataConnState.nRetryTimes.store(0);
    }
    // With byUser false these two calls are the whole stop. After a user stop they find no role
    // and merely reset the readiness flags again.
    doStopViewer();
    doStopServer();
}

// Unlike StopRemote, this gives up the connection too. The stop messages and the close message are
// queued before close_later, and the idle state makes the next start connect afresh. The pointer
// is null when no relay server was set.
void CRemoteController::DisConnect() {
    m_DataConnState.isRetrying.store(false);
    m_DataConnState.nRetryTimes.store(0);
    doStopViewer();
    doStopServer();
    sendCmd(UM_CLOSE_CONNECT);
    m_DataConnState.eConnectState.store(eConnectIdle);
    if (m_pCmdConn) m_pCmdConn->close_later();
}
