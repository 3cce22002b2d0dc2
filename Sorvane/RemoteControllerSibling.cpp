// The controller's side of the sibling programs: their stops, the control
// state sent to the viewer, and the viewer's window messages.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "loghelper.h"
#include "util.h"

namespace {

const std::chrono::milliseconds kControlNoticeRepeat(1500);

}  // namespace

bool CRemoteController::StopVNCServer() {
    KLOG_INFO(m_strTag, "StopRemoteServer").kv("msg", "enter");
    m_vncServer.Stop();
    return true;
}

bool CRemoteController::StopVNCViewer() {
    m_hViewerWnd.store(0);
    m_vncViewer.Stop();
    KLOG_INFO(m_strTag, "StopRemoteViewer").kv("msg", "stop local relay.");
    return true;
}

void CRemoteController::NoticeVNCControl() {
    const unsigned handle = m_hViewerWnd.load();
    WndMessagePump& pump = m_container.pump();
    if (!pump.isWindowValid(m_nControllerId, handle)) return;
    pump.sendText(m_nControllerId, handle, m_strTitlePrefix + peerName);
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
        StopRemote(true);
    }
}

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
            .kv("server_enabled", enablefiletransfer)
            .kv("forClient", forClient)
            .kv("msg", "invalid filetransfer command");
        return;
    }
    KLOG_INFO(m_strTag, "StartFileTransfer").kv("forClient", forClient).kv("msg", "enter");
}

void CRemoteController::onStartFileTransferNotice() { StartFileTransfer(true); }
