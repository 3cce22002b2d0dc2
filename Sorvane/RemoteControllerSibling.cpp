// The controller's side of the sibling programs: starting the program of the
// session's role once the main pair's channel exists, their stops, the
// control state sent to the viewer, the viewer's window messages, and the
// start of a file transfer.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "data_net_event.h"
#include "local_relay_connection.h"
#include "local_relay_mgr.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <cstdlib>

namespace {

const std::chrono::milliseconds kControlNoticeRepeat(1500);
const int kViewerListenTries = 10;
const char* const kLoopback = "127.0.0.1";
// How often a starting screen server is looked at; its own start (tens to
// hundreds of milliseconds) dwarfs this.
const std::chrono::milliseconds kServerListenPoll(10);
const uint64_t kDefaultServerListenWaitMs = 10000;
const uint64_t kMaxServerListenWaitMs = 600000;

// The setting "serverListenWaitMs": how long a started screen server may
// take to listen before the session fails.
uint64_t serverListenWaitMs(remote_config& config) {
    const std::string text = config.getSetting("serverListenWaitMs");
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || text[0] == '-' || ms < 1 || ms > kMaxServerListenWaitMs) {
        return kDefaultServerListenWaitMs;
    }
    return ms;
}

}  // namespace

// isViewer picks the program, but the matching role must already be active or running on this
// side. The stop request is cleared only after that test, so a refused start leaves it as it was.
void CRemoteController::StartVNC() {
    if (isViewer.load()) {
        // Likewise the viewer opens only for the viewing role this side's
        // page holds: after the user's stop the partner cannot reopen it.
        if (!isActiveOrRunning(eRemoteRoleViewer)) {
            KLOG_ERROR(m_strTag, "StartVNC")
                .kv("msg", "viewer not opened")
                .kv("reason", "the viewing role was not started here.");
            mainPair()->stop();  // its legs would reach nothing on this side
            return;
        }
        m_isStopRequested = false;
        SetActive(eRemoteRoleViewer);
        StartVNCViewer();
        return;
    }
    // This screen is shared only when this side's own page claimed the
    // serving role for the session now running; the partner's messages
    // alone, or a start pending from an earlier session, never claim it.
    if (!isActiveOrRunning(eRemoteRoleServer)) {
        refuseServing("the serving role was not started here.");
        return;
    }
    m_isStopRequested = false;
    SetActive(eRemoteRoleServer);
    StartVNCServer();
}

void CRemoteController::refuseServing(const char* reason) {
    KLOG_ERROR(m_strTag, "StartVNC").kv("msg", "screen sharing refused").kv("reason", reason);
    // Without a local leg the partner's channel reaches nothing on this side;
    // the legs end with the partner's own stop or the session's.
    mainPair()->stop();
}

bool CRemoteController::StartVNCServer() {
    KLOG_INFO(m_strTag, "StartRemoteServer")
        .kv("filetrasfer_speed_limit", filetransfer_speed_limit)
        .kv("serviceMode", 0)
        .kv("msg", "enter");
    if (m_DataConnState.eConnectState.load() != eConnectConnected || !m_pCmdConn) return false;
    StopVNCViewer();
    m_vncServer.SetAgentInfo(m_env->windowHandle(), m_Identifier, m_nControllerId);
    const eStartExternalResult result =
        m_vncServer.Start(m_strTag, static_cast<eDataRelayMode>(m_relay.relaymode), util::utf8ToWide(m_strServerAddr),
                          m_vncServer.GetPort(), "1", util::utf8ToWide(m_pCmdConn->m_strServiceId), false,
                          filetransfer_speed_limit);
    if (result != eStartExternalSuccess) {
        KLOG_ERROR(m_strTag, "StartRemoteServer")
            .kv("error", CAgentBase::GetLastError())
            .kv("msg", "start remoteserver failed.");
        doStopViewer();
        doStopServer();
        return false;
    }
    awaitServerListening();
    return true;
}

void CRemoteController::awaitServerListening() {
    // Polled on this loop rather than slept for: a stop, or the partner's
    // next message, is handled while the program comes up.
    const uint64_t deadline = m_clock() + serverListenWaitMs(m_env->config());
    m_serverListenPoll.start(kServerListenPoll, [this, deadline] { return pollServerListening(deadline); });
}

bool CRemoteController::pollServerListening(uint64_t deadline) {
    if (!isActiveOrRunning(eRemoteRoleServer)) {
        // The role went without its stop reaching the program.
        KLOG_INFO(m_strTag, "StartRemoteServer").kv("msg", "serving role ended, screen server stopped.");
        m_vncServer.Stop();
        return true;
    }
    const int port = m_vncServer.GetPort();
    switch (m_vncServer.CheckListening()) {
    case CVNCServerWrapper::eListenReady:
        KLOG_INFO(m_strTag, "StartRemoteServer").kv("port", port).kv("msg", "screen server listening.");
        mainPair()->startLocal(kLoopback, port, false);
        return true;
    case CVNCServerWrapper::eListenFailed:
        KLOG_ERROR(m_strTag, "StartRemoteServer")
            .kv("error", CAgentBase::GetLastError())
            .kv("msg", "start remoteserver failed.");
        doStopViewer();
        doStopServer();
        return true;
    case CVNCServerWrapper::eListenWaiting:
        break;
    }
    if (m_clock() < deadline) return false;
    KLOG_ERROR(m_strTag, "StartRemoteServer").kv("port", port).kv("msg", "screen server not listening in time.");
    // The same end as a local connect that found nothing there.
    OnDataNetEvent(true, DATA_EVENT_LOCAL_CONNECT_FAILED, 0, "0");
    return true;
}

// The first try keeps the viewer's current port and each of the nine others first calls ResetPort.
// After success GetPort still names the port that is listening, and StartVNCViewer hands that to
// the program.
bool CRemoteController::openViewerListener(const LocalRelayPairPtr& pair) {
    for (int attempt = 0; attempt < kViewerListenTries; ++attempt) {
        if (attempt > 0) m_vncViewer.ResetPort();
        if (pair->startLocal(kLoopback, m_vncViewer.GetPort(), true)) return true;
    }
    return false;
}

bool CRemoteController::StartVNCViewer() {
    KLOG_INFO(m_strTag, "StartRemoteViewer").kv("msg", "enter.");
    if (m_DataConnState.eConnectState.load() != eConnectConnected || !m_pCmdConn) return false;
    StopVNCServer();
    m_hViewerWnd.store(0);
    m_vncViewer.SetAgentInfo(m_env->windowHandle(), m_Identifier, m_nControllerId);
    LocalRelayPairPtr pair = mainPair();
    if (!openViewerListener(pair)) {
        OnDataNetEvent(true, DATA_EVENT_LOCAL_LISTEN_FAILED, 0, std::string());
        return false;
    }
    const int fileTransFlag =
        forbidfiletransfer_by_local != 1 && m_relay.enablefiletransfer == 1 && m_partner.partnerfileport != 0 ? 1 : 0;
    const int viewOnly = controltype.load() != eControlViewerControl ? 1 : 0;
    const eStartExternalResult result =
        m_vncViewer.Start(m_strTag, static_cast<eDataRelayMode>(m_relay.relaymode), util::utf8ToWide(kLoopback),
                          m_vncViewer.GetPort(), "1", util::utf8ToWide(m_pCmdConn->m_strServiceId),
                          static_cast<eVncQuality>(quality), fileTransFlag, filetransfer_speed_limit,
                          m_relay.m_strTitlePrefix + peerName, viewOnly);
    KLOG_INFO(m_strTag, "StartRemoteViewer")
        .kv("listenport", m_vncViewer.GetPort())
        .kv("func", "viewerwrapper start")
        .kv("fileTransFlag", fileTransFlag)
        .kv("filetransfer_speed_limit", filetransfer_speed_limit)
        .kv("ret", static_cast<int>(result));
    if (m_DataConnState.eConnectState.load() != eConnectConnected || result != eStartExternalSuccess) {
        KLOG_ERROR(m_strTag, "StartRemoteViewer").kv("msg", "start remoteviewer failed.");
        doStopViewer();
        doStopServer();
        return false;
    }
    sendCmd(UM_CONTROL_TYPE, static_cast<unsigned long>(controltype.load()));
    ConnectionPtr remote = pair->remoteConnection();
    const bool secure = remote && remote->m_isSSL;
    NoticeEvent(eNoticeRemoteViewerSuccess, L"remoteviewersuccess| conntype=" +
                                                util::getConnTypeName(m_routes.eCurrConnState) + L"| secure=" +
                                                (secure ? L"ssl" : L"origin"));
    m_timeouts.viewerShowing(m_clock());
    return true;
}

bool CRemoteController::StopVNCServer() {
    KLOG_INFO(m_strTag, "StopRemoteServer").kv("msg", "enter");
    m_serverListenPoll.cancel();
    m_vncServer.Stop();
    if (m_DataConnState.eConnectState.load() == eConnectConnected) {
        KLOG_INFO(m_strTag, "StopRemoteServer").kv("msg", "stop local relay.");
        mainPair()->stop();
    }
    return true;
}

bool CRemoteController::StopVNCViewer() {
    // Cleared before the program is stopped: its exit message then finds 0 in
    // OnReceiveWindowsMessageFromVnc, which keeps the session instead of calling StopRemote.
    m_hViewerWnd.store(0);
    m_vncViewer.Stop();
    KLOG_INFO(m_strTag, "StopRemoteViewer").kv("msg", "stop local relay.");
    mainPair()->stop();
    return true;
}

void CRemoteController::NoticeVNCControl() {
    const unsigned handle = m_hViewerWnd.load();
    WndMessagePump& pump = m_env->pump();
    if (!pump.isWindowValid(m_nControllerId, handle)) return;
    pump.sendText(m_nControllerId, handle, m_relay.m_strTitlePrefix + peerName);
    const bool enable = controltype.load() == eControlViewerControl;
    KLOG_INFO(m_strTag, "NoticeRemoteControl").kv("controltype", controltype.load()).kv("controlenable", enable);
    pump.sendControlEnable(m_nControllerId, handle, enable);
    sendCmd(UM_CONTROL_TYPE, static_cast<unsigned long>(controltype.load()));
}

void CRemoteController::OnReceiveWindowsMessageFromVnc(unsigned handle, unsigned message) {
    if (message == WndMessagePump::kMsgViewerRegistered) {
        OnVncHandleNotice(handle);
    } else if (message == WndMessagePump::kMsgViewerExit) {
        KLOG_INFO(m_strTag, "NoticeRemoteControl")
            .kv("identifier", util::wideToUtf8(m_Identifier))
            .kv("controllerid", m_nControllerId)
            .kv("handle", handle)
            .kv("msg", "recv APP_VIEWER_EXIT");
        // A viewer that this side stopped itself (a role stop, a restart, a
        // dropped command channel that reconnects) closes its pump link after
        // its window was let go: that is not the user ending the session.
        if (m_hViewerWnd.load() == 0) {
            KLOG_INFO(m_strTag, "NoticeRemoteControl").kv("msg", "viewer stopped by this side, session kept.");
            return;
        }
        StopRemote(true);
    }
}

// The handle is stored first because NoticeVNCControl reads it. The notice goes out at once and
// the timer is armed to send it again after 1500 ms; the callback holds a plain this, so it must
// not run after the controller is gone.
void CRemoteController::OnVncHandleNotice(unsigned handle) {
    KLOG_INFO(m_strTag, "OnHandleNotice")
        .kv("identifier", util::wideToUtf8(m_Identifier))
        .kv("controllerid", m_nControllerId)
        .kv("handle", handle);
    m_hViewerWnd.store(handle);
    NoticeVNCControl();
    m_timer.arm(kControlNoticeRepeat, [this] { NoticeVNCControl(); });
}

void CRemoteController::StartFileTransfer(bool forClient) {
    if (forbidfiletransfer_by_local == 1) {
        KLOG_ERROR(m_strTag, "StartFileTransfer")
            .kv("fobid_local", forbidfiletransfer_by_local)
            .kv("server_enabled", m_relay.enablefiletransfer)
            .kv("forClient", forClient)
            .kv("msg", "invalid filetransfer command");
        return;
    }
    KLOG_INFO(m_strTag, "StartFileTransfer").kv("forClient", forClient).kv("msg", "enter");
    if (!forClient) {
        doStartFileTransferForServer();
        return;
    }
    if (!m_env->relayMgr().start(m_env->netLoop())) {
        // Without the loopback listener the program would have nothing to reach.
        KLOG_ERROR(m_strTag, "StartFileTransfer").kv("msg", "file-transfer listener could not be opened.");
        return;
    }
    doStartFileTransfer();
}

void CRemoteController::doStartFileTransfer() {
    KLOG_INFO(m_strTag, "doStartFileTransfer").kv("msg", "enter");
    m_nPendingFlags |= ePendingFileTransfer;
    const int state = m_DataConnState.eConnectState.load();
    if (state == eConnectConnected) {
        m_nPendingFlags &= ~static_cast<unsigned>(ePendingFileTransfer);
        const int mainPort = m_env->relayMgr().port();
        m_fileTransfer.SetAgentInfo(0, m_Identifier, m_nControllerId);
        const eStartExternalResult result = m_fileTransfer.Start(m_strTag, util::utf8ToWide(kLoopback), mainPort,
                                                                 m_partner.partnerfileport, filetransfer_speed_limit);
        KLOG_INFO(m_strTag, "doStartFileTransfer")
            .kv("mainPort", mainPort)
            .kv("remote_port", m_partner.partnerfileport)
            .kv("speed_limit", filetransfer_speed_limit)
            .kv("ret", static_cast<int>(result))
            .kv("msg", "start filetransfer process");
    } else if (state == eConnectIdle) {
        StartRemoteRequest();
    }
    KLOG_INFO(m_strTag, "doStartFileTransfer")
        .kv("bConnected", state == eConnectConnected)
        .kv("bConncting", state == eConnectConnecting)
        .kv("msg", "end");
}

// The serving side starts no program here; it requests a session unless one is connected or being
// connected.
void CRemoteController::doStartFileTransferForServer() {
    KLOG_INFO(m_strTag, "doStartFileTransferForServer").kv("msg", "enter");
    const int state = m_DataConnState.eConnectState.load();
    if (state != eConnectConnecting && state != eConnectConnected) StartRemoteRequest();
    KLOG_INFO(m_strTag, "doStartFileTransferForServer")
        .kv("bConnected", state == eConnectConnected)
        .kv("bConncting", state == eConnectConnecting)
        .kv("msg", "end");
}

void CRemoteController::StopFileTransfer() { m_fileTransfer.Stop(); }

// Treated as a client request, so the local ban and the listener check apply.
void CRemoteController::onStartFileTransferNotice() { StartFileTransfer(true); }
