// Messages from the partner's controller, the relay server's settings and the
// recorder's reports. The route and pair messages go to the route selection
// (onRouteMessage); any code handled nowhere changes nothing.
//
// Everything the partner sends is outside input: numbers that do not fit
// their range read as 0 (as a missing key does), texts are checked before
// they are kept, and no message ends the process.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "local_direct_mgr.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "util.h"

#include <climits>
#include <cstdio>
#include <vector>

#include "ftpfile/ftp_server.h"
#include "utils/upload/screen_recorder.h"
#include "utils/upload/upload_mgr.h"

void CRemoteController::OnWrapperMessage(unsigned wParam, unsigned long lParam, const std::string& strParam) {
    if (wParam == UM_HEARTBEAT) return;
    admitPartnerRecords(wParam);
    // 7998 carries the relay key: only its digest is kept in the log. The
    // partner's other texts are kept as a bounded prefix with their length.
    KLOG_PARTNER(Info, "OnWrapperMessage")
        .kv("wParam", wParam)
        .kv("lParam", lParam)
        .kv("msg", util::getMessageName(static_cast<int>(wParam)))
        .kv("strParam", wParam == UM_NOTICE_DATA_CONN ? "md5:" + util::md5Hex(strParam) : util::logPrefix(strParam))
        .kv("len", strParam.size());
    handleWrapperMessage(wParam, lParam, strParam);
    m_bPartnerRecords = true;
}

namespace {

void logLeftOut(const std::string& tag, const std::vector<log_rate_bound::Summary>& summaries) {
    for (const auto& summary : summaries) {
        KLOG_WARN(tag, "OnWrapperMessage")
            .kv("wParam", summary.kind)
            .kv("notlogged", summary.left_out)
            .kv("msg", "records of the partner's messages left out.");
    }
}

}  // namespace

void CRemoteController::admitPartnerRecords(unsigned wParam) {
    m_bPartnerRecords = true;
    // The relay server's settings and the recorder's reports are this side's own.
    if (wParam == UM_NOTICE_PUBLICIP || wParam == UM_RECORD_STATE) return;
    // Any other code shares one log bound.
    const bool known = isWrapperMessageRange(wParam);
    std::vector<log_rate_bound::Summary> summaries;
    m_bPartnerRecords = m_partnerLog.admit(known ? wParam : log_rate_bound::kSharedKind, summaries);
    logLeftOut(m_strTag, summaries);
}

void CRemoteController::flushPartnerSummaries() {
    std::vector<log_rate_bound::Summary> summaries;
    m_partnerLog.due(summaries);
    logLeftOut(m_strTag, summaries);
}

void CRemoteController::handleWrapperMessage(unsigned wParam, unsigned long lParam, const std::string& strParam) {
    switch (wParam) {
    case UM_DRIVER_READY:
        if (isDriver()) break;  // only the driver sends it: a driver has nothing to do
        // Once per round: a repeat while the main pair's route is under way is not answered.
        if (m_isReceiveCheckInfo && routeUnderWay(*m_mainPair)) {
            KLOG_PARTNER(Info, "OnWrapperMessage").kv("msg", "readiness already received, ignored.");
            break;
        }
        m_isReceiveCheckInfo = true;
        // The driver begins a new round: it may ask for each direct route again.
        if (!routeUnderWay(*m_mainPair)) m_mainPair->m_nDirectAsked = 0;
        if (m_isWaitingForRemote || m_DataConnState.isRetrying.load()) sendCmd(UM_PARTNER_BOTH_READY);
        break;
    case UM_REMOTEVIEWERSTOPPED:
    case UM_STOP_BY_VIEWER:
        onPartnerViewerStopped(wParam == UM_STOP_BY_VIEWER);
        break;
    case UM_REMOTESERVERSTOPPED:
    case UM_STOP_BY_SERVER:
        onPartnerServerStopped(wParam == UM_STOP_BY_SERVER);
        break;
    case UM_CLOSE_CONNECT:
        // The partner's page disconnected: nothing here reconnects to it.
        endSession("the partner disconnected.");
        m_DataConnState.eConnectState.store(eConnectIdle);
        if (m_pCmdConn) m_pCmdConn->close();
        break;
    case UM_NOTICE_REMTOTE_CORE:
        onPartnerCore(lParam, strParam);
        break;
    case UM_NOTICE_PUBLICIP:
        applyPublicIpSettings(strParam);
        break;
    case UM_NOTICE_PARTNERPORT:
        onPartnerPorts(strParam);
        break;
    case UM_RECORD_STATE:
        onRecordState(lParam, strParam);
        break;
    case UM_CONTROL_TYPE:
        setPartnerControlType(lParam, false);
        break;
    case UM_CONTROL_TYPE_CHANGED:
        setPartnerControlType(lParam, true);
        break;
    case UM_VERSION_DATE:
        m_partner.readVersionDate(lParam);
        break;
    case UM_PARTNER_BOTH_READY:
    case UM_NOTICE_DATA_CONN:
    case UM_NOTICE_INNER_TCPCONN:
    case UM_NOTICE_PUBLICIP_TCPCONN:
    case UM_DIRECT_CONN_RESULT:
    case UM_NOTICE_STARTCORE_FROM_DIRECT:
    case UM_COMMON_PAIR:
    case UM_COMMON_PAIR_ANSWER:
        onRouteMessage(wParam, lParam, strParam);  // the data routes
        break;
    default:
        break;
    }
}

// The partner's user stopped, or the partner's role ended while this side
// held the role it served: the session is over here too. A role stop that
// finds no such role here answers this side's own stop (its page's restart
// may be waiting) and ends nothing.
void CRemoteController::onPartnerViewerStopped(bool byUser) {
    resetReadyState();
    const bool serving = HasFlag(eRemoteRoleServer);
    if (byUser || serving) endSession("the partner's viewer stopped.");
    if (serving) doStopServer();
    ClearFlag(eRemoteRoleViewer);
    ClearFlag(eRemoteRoleServer);
}

void CRemoteController::onPartnerServerStopped(bool byUser) {
    resetReadyState();
    const bool viewing = HasFlag(eRemoteRoleViewer);
    if (byUser || viewing) endSession("the partner's server stopped.");
    if (viewing) doStopViewer();
    ClearFlag(eRemoteRoleViewer);
    ClearFlag(eRemoteRoleServer);
}

void CRemoteController::onPartnerCore(unsigned long lParam, const std::string& text) {
    m_partner.readCore(text);
    KLOG_PARTNER(Info, "UM_NOTICE_REMTOTE_CORE")
        .kv("remoteType", lParam)
        .kv("mylocalip", m_relay.mylocalip)
        .kv("partnerlocalip", m_partner.partnerlocalip)
        .kv("asSupporter", isDriver());
    const eRemoteCore core =
        lParam > static_cast<unsigned long>(INT_MAX) ? eRemoteCoreUnknown : static_cast<eRemoteCore>(lParam);
    m_vncViewer.SetViewerVersion(m_strTag, core, false);
    if (m_nPendingFlags & ePendingFileTransfer) doStartFileTransfer();
    // The pending session start opens the data connection (route selection).
    onRouteMessage(UM_NOTICE_REMTOTE_CORE, lParam, text);
}

void CRemoteController::applyPublicIpSettings(const std::string& text) {
    m_relay.read(text);
    KLOG_INFO(m_strTag, "UM_NOTICE_PUBLICIP")
        .kv("mylocalip", m_relay.mylocalip)
        .kv("mypublicip", m_relay.mypublicip)
        .kv("partnerpublicip", m_relay.partnerpublicip)
        .kv("forbidupnp", m_relay.forbidupnp)
        .kv("forbiddirect", m_relay.forbiddirect)
        .kv("forcetransferssl", m_relay.forcetransferssl)
        .kv("directsslwithset", m_relay.directsslwithset)
        .kv("enablereconnect", m_relay.enablereconnect)
        .kv("reconnecttimes", m_relay.reconnecttimes)
        .kv("reconnectinterval", m_relay.reconnectinterval)
        .kv("enablefiletransfer", m_relay.enablefiletransfer)
        .kv("forbidrecord", m_relay.forbidrecord.load())
        .kv("forbidfiletransfer_by_local", forbidfiletransfer_by_local);
    m_routes.resetBounds();
    if (isInvalidAuth()) {
        if (m_pCmdConn) m_pCmdConn->close();
        NoticeEvent(eNoticeAuthListFailed, L"server info is not in auth list.");
        return;
    }
    // The file port is offered only to a session that the relay server and
    // the page allow to transfer files.
    int filePort = 0;
    bool ftpFailed = false;
    if (m_relay.enablefiletransfer == 1 && forbidfiletransfer_by_local == 0) ftpFailed = !startFtpServer(filePort);
    sendPartnerPorts(filePort, ftpFailed);
}

bool CRemoteController::startFtpServer(int& filePort) {
    filePort = 0;
    std::shared_ptr<ftp_server> server = m_env->ftpServer();
    if (server->start()) {
        filePort = server->m_port;  // written before start's lock was released
        return true;
    }
    KLOG_ERROR(m_strTag, "UM_NOTICE_PUBLICIP").kv("msg", "ftp server start failed, no file port announced.");
    return false;
}

void CRemoteController::sendPartnerPorts(int filePort, bool ftpFailed) {
    local_direct_mgr& direct = m_env->directMgr();
    const int localPort = direct.getLocalPort();
    const int publicPort = direct.getPublicPort();
    const bool upnp = !m_relay.forbidupnp && publicPort != 0 && direct.supportUpnp(m_strTag, m_relay.mylocalip, true);
    const bool canDirect = !m_relay.forbiddirect && localPort != 0 &&
                           direct.canTryConnect(m_strTag, m_relay.mypublicip, m_relay.partnerpublicip,
                                                m_relay.mylocalip, true);
    char text[256];
    std::snprintf(text, sizeof text,
                  "partnerlocalport=%d&partnerpublicport=%d&partneridentityid=%d&partnersupportupnp=%d"
                  "&partnersupportdirect=%d&partnerlocalssl=%d",
                  localPort, publicPort, m_nControllerId, upnp ? 1 : 0, canDirect ? 1 : 0,
                  direct.isLocalSSL() ? 1 : 0);
    std::string answer = text;
    // A server that could not listen has no port to offer: the key is left
    // out rather than naming a port that nothing serves.
    if (!ftpFailed) answer += "&partnerfileport=" + std::to_string(filePort);
    m_nAnnouncedFilePort = ftpFailed ? 0 : filePort;
    sendCmd(UM_NOTICE_PARTNERPORT, 0, answer);
}

void CRemoteController::onPartnerPorts(const std::string& text) {
    const bool sslFromPartner = m_partner.readPorts(text, m_relay.directsslwithset, m_env->sslMode());
    KLOG_PARTNER(Info, "UM_NOTICE_PARTNERPORT")
        .kv("directsslwithset", m_relay.directsslwithset)
        .kv("localdirectssl", sslFromPartner)
        .kv("partnerlocalport", m_partner.partnerlocalport)
        .kv("partnerpublicport", m_partner.partnerpublicport)
        .kv("partneridentityid", m_partner.partneridentityid.load())
        .kv("partnersupportupnp", m_partner.partnersupportupnp)
        .kv("partnersupportdirect", m_partner.partnersupportdirect)
        .kv("partnerfileport", m_partner.partnerfileport)
        .kv("resultdirectsslflag", m_partner.partnerlocalssl);
}

void CRemoteController::onRecordState(unsigned long lParam, const std::string& pathUtf8) {
    const std::string path = util::wideToUtf8(util::utf8ToWide(pathUtf8));
    bool uploaded = false;
    if (lParam == eRecordNoticeFinished) {
        if (m_recording.uploadsRecordings()) {
            uploaded = queueRecordingUpload(path);
        } else {
            KLOG_INFO(m_strTag, "UM_RECORD_STATE")
                .kv("sessionid", m_recording.sessionid)
                .kv("mp4url", m_recording.mp4url)
                .kv("msg", "sessionid or mp4url is empty, do not upload.");
        }
    }
    NoticeEvent(eNoticeRecordState, std::to_wstring(lParam) + L"," + util::utf8ToWide(path));
    if (uploaded) NoticeEvent(eNoticeRecordState, L"5,upload mp4file");
}

bool CRemoteController::queueRecordingUpload(const std::string& path) {
    time_t start = 0;
    int sinceStart = 0;
    int recorded = 0;
    if (std::shared_ptr<screen_recorder> recorder = m_recording.recorder()) {
        recorder->get_record_time(start, sinceStart, recorded);
    }
    m_env->uploadMgr().upload_mp4(m_recording.sessionid, util::wideToUtf8(m_Identifier), m_strTag,
                                         m_recording.mp4url, path, start,
                                         static_cast<unsigned long>(sinceStart < 0 ? 0 : sinceStart),
                                         static_cast<unsigned long>(recorded < 0 ? 0 : recorded));
    return true;
}

void CRemoteController::setPartnerControlType(unsigned long lParam, bool notifyViewer) {
    if (lParam > eControlViewerWatch) {
        KLOG_PARTNER(Error, "OnWrapperMessage").kv("controltype", lParam).kv("msg", "unknown control type ignored.");
        return;
    }
    controltype.store(static_cast<int>(lParam));
    if (notifyViewer) NoticeVNCControl();
}
