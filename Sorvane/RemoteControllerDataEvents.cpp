// What the relay pairs and their legs report: a channel established, a
// proxy started, a leg ended or failed; and the common pairs that carry a
// file-transfer channel to the partner's FTP server.
#include "RemoteController.h"

#include "RemoteContainer.h"
#include "partner_text.h"

#include "data_net_event.h"
#include "local_direct_mgr.h"
#include "local_relay_connection.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "util.h"

#include "ftpfile/ftp_server.h"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace {


// The format takes the pair id first and the controller id second: "0common%03d-%05d" with 2 and
// 17 gives 0common002-00017. The widths are minimums, so larger numbers lengthen the name, and
// snprintf cuts at 63 characters plus the terminator.
std::string pairName(const char* format, unsigned id, int controllerId) {
    char name[64];
    std::snprintf(name, sizeof(name), format, id, controllerId);
    return name;
}

}  // namespace

void CRemoteController::OnDataNetEvent(bool isFromLocal, unsigned wParam, unsigned long lParam,
                                       const std::string& strParam) {
    KLOG_INFO(m_strTag, "OnDataNetEvent")
        .kv("isFromLocal", isFromLocal)
        .kv("wParam", wParam)
        .kv("lParam", lParam)
        .kv("strParam", strParam);
    switch (wParam) {
    case DATA_EVENT_REMOTE_CONNECT_FAILED:
    case DATA_EVENT_CONNECT_TIMEOUT:
        KLOG_ERROR(m_strTag, wParam == DATA_EVENT_CONNECT_TIMEOUT ? "DATA_EVENT_CONNECT_TIMEOUT"
                                                                  : "DATA_EVENT_REMOTE_CONNECT_FAILED")
            .kv("isFromLocal", isFromLocal)
            .kv("wParam", wParam)
            .kv("lParam", lParam)
            .kv("strParam", strParam);
        break;
    case DATA_EVENT_LOCAL_CONNECT_FAILED:
        KLOG_ERROR(m_strTag, "DATA_EVENT_LOCAL_CONNECT_FAILED")
            .kv("isFromLocal", isFromLocal)
            .kv("wParam", wParam)
            .kv("lParam", lParam)
            .kv("strParam", strParam);
        if (isFromLocal && lParam == 0 && strParam != "1") {
            NoticeEvent(eNoticeConnectLocalServerFailed, L"eConnectLocalServerFailed| connect local serverfailed.");
            StopRemote(true);
        }
        break;
    case DATA_EVENT_CONNECT_DISCONNECTED: {
        partner_text::Params params(strParam);
        if (params.value("forcommon") == "1") {
            const unsigned id = params.pairId("my_pairid");
            if (id != 1 && findPair(id)) {
                KLOG_INFO(m_strTag, "DATA_EVENT_CONNECT_DISCONNECTED")
                    .kv("my_pairid", id)
                    .kv("forcommon", 1)
                    .kv("msg", "remove common relay pair");
                m_routes.m_relayPairs.erase(static_cast<int>(id));
            }
        } else {
            onMainPairDisconnected(isFromLocal);
        }
        break;
    }
    case DATA_EVENT_WAIT_LOCAL:
        OnDataChannelEstablished(strParam, "DATA_EVENT_WAIT_LOCAL", true);
        break;
    case DATA_EVENT_DIRECT_WAIT_LOCAL: {
        partner_text::Params params(strParam);
        const unsigned my = params.pairId("my_pairid");
        const unsigned partner = params.pairId("partner_pairid");
        sendCmd(UM_NOTICE_STARTCORE_FROM_DIRECT, 0,
                "my_pairid=" + std::to_string(partner) + "&partner_pairid=" + std::to_string(my));
        OnDataChannelEstablished(strParam, "DATA_EVENT_DIRECT_WAIT_LOCAL", false);
        break;
    }
    case DATA_EVENT_PROXY_STARTED:
        onProxyStarted(isFromLocal, lParam, strParam);
        break;
    default:
        break;
    }
}

void CRemoteController::onMainPairDisconnected(bool isFromLocal) {
    // Only the end of the channel's own leg counts: a replaced leg or a
    // direct attempt that never joined the pair ends without ending it.
    ConnectionPtr leg = isFromLocal ? m_mainPair->localConnection() : m_mainPair->remoteConnection();
    if (!leg || !leg->isEndedFlag()) {
        KLOG_INFO(m_strTag, "DATA_EVENT_CONNECT_DISCONNECTED")
            .kv("isFromLocal", isFromLocal)
            .kv("msg", "not the main pair's current leg, ignored.");
        return;
    }
    if (!isFromLocal) m_mainPair->m_nDirectAsked = 0;  // the next route is a new round
    const bool serverActive = HasFlag(eRemoteRoleServer);
    const bool viewerActive = HasFlag(eRemoteRoleViewer);
    KLOG_ERROR(m_strTag, "DATA_EVENT_CONNECT_DISCONNECTED")
        .kv("isFromLocal", isFromLocal)
        .kv("eCurrConnState", m_routes.eCurrConnState)
        .kv("serverActiveMode", serverActive)
        .kv("viewerActiveMode", viewerActive)
        .kv("asServer", isDriver())
        .kv("nErrorCount", m_routes.errorCount(m_routes.eCurrConnState));
    if ((serverActive || viewerActive) && !isFromLocal && isDriver()) m_routes.countFailure();
    onConnectDisconnected(false, isFromLocal);
}

void CRemoteController::onProxyStarted(bool isFromLocal, unsigned long lParam, const std::string& strParam) {
    if (strParam == "1") return;
    if (isFromLocal) {
        m_DataConnState.isLocalConnected.store(1);
    } else {
        m_DataConnState.isRemoteConnected.store(1);
        if (m_DataConnState.isLocalConnected.load() != 1) return;
    }
    if (m_DataConnState.isRemoteConnected.load() == 1) {
        m_DataConnState.isRetrying.store(false);
        m_isStopRequested = false;
    }
    if (!isFromLocal || lParam != 0) return;
    ConnectionPtr remote = m_mainPair->remoteConnection();
    const std::wstring text = L"remotesuccess| conntype=" + util::getConnTypeName(m_routes.eCurrConnState) +
                              L"| secure=" + ((remote && remote->m_isSSL) ? L"ssl" : L"origin") + L"|";
    NoticeEvent(eNoticeRemoteSuccess, text);
}

void CRemoteController::OnDataChannelEstablished(const std::string& strParam, const std::string& eventName,
                                                 bool viaRelay) {
    partner_text::Params params(strParam);
    const unsigned my = params.pairId("my_pairid");
    LocalRelayPairPtr pair = findPair(my);
    if (!pair) {
        KLOG_PARTNER(Error, "OnDataChannelEstablished")
            .kv("my_pairid", my)
            .kv("eventName", eventName)
            .kv("msg", "my_pairid not found");
        return;
    }
    // The program starts and proxying begins only on a leg whose handshake
    // has finished (the partner's word alone does not make a channel), and
    // once per leg.
    ConnectionPtr remote = pair->remoteConnection();
    if (!remote || !remote->isHandshakedFlag()) {
        KLOG_PARTNER(Error, "OnDataChannelEstablished")
            .kv("my_pairid", my)
            .kv("eventName", eventName)
            .kv("msg", "the pair's remote leg has not finished its handshake, ignored.");
        return;
    }
    if (pair->m_startedLeg.lock() == remote) {
        KLOG_PARTNER(Info, "OnDataChannelEstablished")
            .kv("my_pairid", my)
            .kv("eventName", eventName)
            .kv("msg", "channel already started, ignored.");
        return;
    }
    pair->m_startedLeg = remote;
    m_env->directMgr().acceptGuard().cancel(m_nControllerId, my);
    if (pair->m_nType != 0) {
        KLOG_INFO(m_strTag, "OnDataChannelEstablished")
            .kv("my_pairid", my)
            .kv("eventName", eventName)
            .kv("msg", "common data turnnel established.");
        StartCommonRelay(pair);
        return;
    }
    KLOG_INFO(m_strTag, "OnDataChannelEstablished")
        .kv("my_pairid", my)
        .kv("eventName", eventName)
        .kv("msg", "remote data turnnel established.");
    if (viaRelay) {
        m_DataConnState.isRemoteConnected.store(1);
        m_routes.eCurrConnState = eDataNetConnRelay;
    }
    StartVNC();
}

// A pair whose local leg came from outside only needs its relay started; one made for a partner's
// request has a port instead and must first connect to it on the loopback address. A pair with
// neither is logged and left idle.
void CRemoteController::StartCommonRelay(LocalRelayPairPtr& pair) {
    KLOG_INFO(m_strTag, "StartCommonRelay")
        .kv("my_pairid", pair->my_pairid.load())
        .kv("localfromexternal", pair->localfromexternal)
        .kv("islocalportexist", pair->islocalportexist)
        .kv("localport", pair->m_nLocalPort.load());
    if (pair->localfromexternal) {
        pair->startRelay();
    } else if (pair->islocalportexist) {
        pair->startLocal("127.0.0.1", pair->m_nLocalPort.load(), false);
    } else {
        KLOG_ERROR(m_strTag, "StartCommonRelay").kv("my_pairid", pair->my_pairid.load());
    }
}

LocalRelayPairPtr CRemoteController::makeCommonPair(unsigned id, const char* nameFormat) {
    auto pair = std::make_shared<local_relay_pair>(m_env->netLoop(), this, id, 1);
    pair->m_strTag = pairName(nameFormat, id, m_nControllerId);
    pair->setIdentifier(m_Identifier);
    pair->setReportSink(m_env->reportSink());
    pair->setTlsSource(m_env->tlsSource());
    return pair;
}

void CRemoteController::OnLocalPortConnected(const ConnectionPtr& connection, int dstport) {
    KLOG_INFO(m_strTag, "OnLocalPortConnected").kv("dstport", dstport);
    if (m_routes.isFull()) {
        KLOG_ERROR(m_strTag, "OnLocalPortConnected")
            .kv("pairs", m_routes.m_relayPairs.size())
            .kv("msg", "too many pairs.");
        // The refused leg ends on its own loop.
        if (connection) boost::asio::post(connection->m_ioService, [connection] { connection->stop(false); });
        return;
    }
    const unsigned id = m_routes.takePairId();
    LocalRelayPairPtr pair = makeCommonPair(id, "0common%03d-%05d");
    pair->setLocalConnection(connection);
    m_routes.m_relayPairs[static_cast<int>(id)] = pair;
    sendCmd(UM_COMMON_PAIR, 0, "dstport=" + std::to_string(dstport) + "&partner_pairid=" + std::to_string(id));
}

void CRemoteController::onPartnerCommonPair(const std::string& strParam) {
    partner_text::Params params(strParam);
    const int dstport = params.port("dstport");
    const unsigned partner = params.rawPairId("partner_pairid");
    // The FTP server is this side's whole home folder: it is reached only in
    // a session that allows file transfer here now.
    if (!fileTransferAllowed()) {
        KLOG_PARTNER(Error, "UM_COMMON_PAIR")
            .kv("dstport", dstport)
            .kv("enablefiletransfer", m_relay.enablefiletransfer)
            .kv("forbidfiletransfer_by_local", forbidfiletransfer_by_local)
            .kv("announcedport", m_nAnnouncedFilePort)
            .kv("msg", "file transfer is not allowed in this session, refused.");
        return;
    }
    // A common pair of the partner is never its main pair 1.
    if (dstport == 0 || !isFtpPortServed(dstport) || partner < 2 || partner == partner_text::kNoPair) {
        // Only our FTP server may be reached through a common pair.
        KLOG_PARTNER(Error, "UM_COMMON_PAIR")
            .kv("dstport", dstport)
            .kv("msg", "not a port of our FTP server, ignored.");
        return;
    }
    if (m_routes.isFull()) {
        KLOG_PARTNER(Error, "UM_COMMON_PAIR").kv("pairs", m_routes.m_relayPairs.size()).kv("msg", "too many pairs.");
        return;
    }
    const unsigned id = m_routes.takePairId();
    LocalRelayPairPtr pair = makeCommonPair(id, "1common%03d-%05d");
    pair->islocalportexist = true;
    pair->m_nLocalPort = dstport;
    m_routes.m_relayPairs[static_cast<int>(id)] = pair;
    sendCmd(UM_COMMON_PAIR_ANSWER, 0, "my_pairid=" + std::to_string(partner) + "&partner_pairid=" + std::to_string(id));
    StartDataConnect(id, partner);
}

bool CRemoteController::fileTransferAllowed() const {
    return m_relay.enablefiletransfer == 1 && forbidfiletransfer_by_local == 0 && m_nAnnouncedFilePort != 0;
}

bool CRemoteController::isFtpPortServed(int port) {
    return m_env->ftpServer()->servesPort(port);
}

void CRemoteController::releaseDataLegs() {
    for (auto& entry : m_routes.m_relayPairs) {
        for (ConnectionPtr leg : {entry.second->localConnection(), entry.second->remoteConnection()}) {
            if (leg) leg->m_pPartner.reset();
        }
    }
}

bool CRemoteController::isMainPairLocalConnected(int port) { return m_mainPair->isLocalConnected(port); }
