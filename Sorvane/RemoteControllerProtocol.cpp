// Messages from the partner's controller and the relay server's settings.
// Codes that belong to the data routes and the sibling programs are handled
// with them; any code not handled here changes nothing.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "CRemoteUtils.h"
#include "loghelper.h"
#include "util.h"

#include <cstdlib>
#include <map>

namespace {

std::string value(const std::map<std::string, std::string>& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

bool flag(const std::map<std::string, std::string>& params, const char* key) { return value(params, key) == "1"; }

int number(const std::map<std::string, std::string>& params, const char* key) {
    return std::atoi(value(params, key).c_str());
}

}  // namespace

void CRemoteController::OnWrapperMessage(unsigned wParam, unsigned long lParam, const std::string& strParam) {
    if (wParam == UM_HEARTBEAT) return;
    KLOG_INFO(m_strTag, "OnWrapperMessage")
        .kv("wParam", wParam)
        .kv("lParam", lParam)
        .kv("msg", util::getMessageName(static_cast<int>(wParam)))
        .kv("strParam", wParam == UM_NOTICE_DATA_CONN ? "md5:" + util::md5Hex(strParam) : strParam);
    switch (wParam) {
    case UM_DRIVER_READY:
        if (isDriver()) break;
        m_isReceiveCheckInfo = true;
        if (m_isWaitingForRemote || m_DataConnState.isRetrying.load()) sendCmd(UM_PARTNER_BOTH_READY);
        break;
    case UM_REMOTEVIEWERSTOPPED:
    case UM_STOP_BY_VIEWER:
        onPartnerViewerStopped();
        break;
    case UM_REMOTESERVERSTOPPED:
    case UM_STOP_BY_SERVER:
        onPartnerServerStopped();
        break;
    case UM_CLOSE_CONNECT:
        m_DataConnState.eConnectState.store(eConnectIdle);
        if (m_pCmdConn) m_pCmdConn->close();
        break;
    case UM_NOTICE_PUBLICIP:
        applyPublicIpSettings(strParam);
        break;
    case UM_CONTROL_TYPE:
        controltype.store(static_cast<int>(lParam));
        break;
    case UM_CONTROL_TYPE_CHANGED:
        controltype.store(static_cast<int>(lParam));
        NoticeVNCControl();
        break;
    case UM_VERSION_DATE:
        partnerVersionDate = static_cast<int>(lParam);
        break;
    case UM_NOTICE_REMTOTE_CORE:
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

void CRemoteController::onPartnerViewerStopped() {
    resetReadyState();
    if (HasFlag(eRemoteRoleServer)) doStopServer();
    ClearFlag(eRemoteRoleViewer);
    ClearFlag(eRemoteRoleServer);
}

void CRemoteController::onPartnerServerStopped() {
    resetReadyState();
    if (HasFlag(eRemoteRoleViewer)) doStopViewer();
    ClearFlag(eRemoteRoleViewer);
    ClearFlag(eRemoteRoleServer);
}

void CRemoteController::applyPublicIpSettings(const std::string& text) {
    std::map<std::string, std::string> params;
    CRemoteUtils::ParseParams(text, params);
    mypublicip = value(params, "b");
    partnerpublicip = value(params, "a");
    mylocalip = value(params, "mylocalip");
    forbidupnp = flag(params, "d");
    forbiddirect = flag(params, "c");
    forcetransferssl = flag(params, "e");
    directsslwithset = flag(params, "f");
    enablereconnect = flag(params, "h");
    reconnecttimes = number(params, "i");
    reconnectinterval = number(params, "j");
    enablefiletransfer = number(params, "g");
    forbidrecord.store(flag(params, "k"));
    m_strTitlePrefix = util::utf8ToWide(value(params, "m"));
    m_strAuthList = value(params, "l");
    KLOG_INFO(m_strTag, "UM_NOTICE_PUBLICIP")
        .kv("mylocalip", mylocalip)
        .kv("mypublicip", mypublicip)
        .kv("partnerpublicip", partnerpublicip)
        .kv("forbidupnp", forbidupnp)
        .kv("forbiddirect", forbiddirect)
        .kv("forcetransferssl", forcetransferssl)
        .kv("directsslwithset", directsslwithset)
        .kv("enablereconnect", enablereconnect)
        .kv("reconnecttimes", reconnecttimes)
        .kv("reconnectinterval", reconnectinterval)
        .kv("enablefiletransfer", enablefiletransfer)
        .kv("forbidrecord", forbidrecord.load())
        .kv("forbidfiletransfer_by_local", forbidfiletransfer_by_local);
    if (isInvalidAuth()) {
        if (m_pCmdConn) m_pCmdConn->close();
        NoticeEvent(eNoticeAuthListFailed, L"server info is not in auth list.");
    }
}
