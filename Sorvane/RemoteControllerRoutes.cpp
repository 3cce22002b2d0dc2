// The data route of each relay pair: the driving side walks the route kinds
// (direct on the LAN, through a mapped public port, then the relay), the
// partner follows its messages; direct failures are counted per kind.
#include "RemoteController.h"

#include "RemoteContainer.h"
#include "partner_text.h"

#include "local_direct_mgr.h"
#include "local_relay_connection.h"
#include "local_relay_pair.h"
#include "loghelper.h"
#include "util.h"

#include <boost/asio/ip/address.hpp>

#include <cstdio>

namespace {

// A partner older than this date knows only the bare relay key in 7998.
const int kLastBareKeyVersionDate = 20220830;

int kindOf(bool forUpnp, bool forConnect) {
    if (forConnect) return forUpnp ? eDataNetConnUpnpConnect : eDataNetConnDirectConnect;
    return forUpnp ? eDataNetConnUpnpListen : eDataNetConnDirectListen;
}

// The direct kinds the partner asks this side to connect for, one bit each.
unsigned askedBit(bool forUpnp) { return forUpnp ? 4u : 1u; }

// An address that names this machine itself (or nothing in particular).
bool namesThisMachine(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address.is_loopback() || address.is_unspecified();
}

// The keys that every record of a direct attempt's outcome carries.
loghelper::LogLine& withAttempt(loghelper::LogLine&& line, bool driver, bool success, bool forConnect, bool forUpnp,
                                unsigned my_pairid, unsigned partner_pairid) {
    return line.kv("asSupporter", driver)
        .kv("success", success)
        .kv("forConnect", forConnect)
        .kv("forUpnp", forUpnp)
        .kv("my_pairid", my_pairid)
        .kv("partner_pairid", partner_pairid);
}

}  // namespace

LocalRelayPairPtr CRemoteController::findPair(unsigned pairId) const { return m_routes.findPair(pairId); }

void CRemoteController::onRouteMessage(unsigned wParam, unsigned long lParam, const std::string& strParam) {
    switch (wParam) {
    case UM_PARTNER_BOTH_READY:
        // Only the answer to this side's own readiness starts the main pair.
        if (isDriver() && m_isWaitingForRemote) {
            StartDataConnect(1, 1);
        } else {
            KLOG_PARTNER(Info, "UM_PARTNER_BOTH_READY").kv("msg", "no readiness asked for, ignored.");
        }
        break;
    case UM_NOTICE_DATA_CONN:
        if (!isDriver()) joinRelay(strParam);
        break;
    case UM_NOTICE_REMTOTE_CORE:
        if (m_nPendingFlags & ePendingSession) StartDataConnect(1, 1);
        break;
    case UM_NOTICE_INNER_TCPCONN:
        onDirectRequest(false, lParam, strParam);
        break;
    case UM_NOTICE_PUBLICIP_TCPCONN:
        onDirectRequest(true, lParam, strParam);
        break;
    case UM_DIRECT_CONN_RESULT:
        if (isDriver()) onDirectFailureMessage(lParam, strParam);
        break;
    case UM_NOTICE_STARTCORE_FROM_DIRECT:
        OnDataChannelEstablished(strParam, "UM_NOTICE_STARTCORE_FROM_DIRECT", false);
        break;
    case UM_COMMON_PAIR:
        onPartnerCommonPair(strParam);
        break;
    case UM_COMMON_PAIR_ANSWER: {
        // Only the one answer for one of our common pairs: the main pair's
        // route is not the partner's to restart, and an answered pair knows
        // its partner's id.
        partner_text::Params params(strParam);
        const unsigned my = params.pairId("my_pairid");
        LocalRelayPairPtr pair = findPair(my);
        if (pair && pair->m_nType == 1 && pair->partner_pairid.load() == 0) {
            StartDataConnect(my, params.pairId("partner_pairid"));
        } else {
            KLOG_PARTNER(Info, "UM_COMMON_PAIR_ANSWER").kv("my_pairid", my).kv("msg", "no pair waits for it, ignored.");
        }
        break;
    }
    default:
        break;
    }
}

bool CRemoteController::canDataNetConnState(int kind) {
    const bool driver = isDriver();
    const int count = driver ? m_routes.errorCount(kind) : 0;
    const bool allowed = !driver || m_routes.mayTry(kind);
    KLOG_PARTNER(Info, "canDataNetConnState")
        .kv("eState", kind)
        .kv("asSupporter", driver)
        .kv("nErrorCount", count)
        .kv("hasPriviledge", allowed);
    return allowed;
}

void CRemoteController::forbidDataNetConnState(int kind) {
    if (!isDriver()) return;
    m_routes.forbid(kind);
    KLOG_PARTNER(Info, "forbidDataNetConnState").kv("eState", kind).kv("nErrorCount", m_routes.errorCount(kind));
}

bool CRemoteController::routeUnderWay(const local_relay_pair& pair) const {
    if (pair.channelLive()) return true;
    ConnectionPtr attempt = pair.m_directLeg.lock();
    return attempt && !attempt->isEndedFlag();
}

void CRemoteController::StartDataConnect(unsigned my_pairid, unsigned partner_pairid) {
    LocalRelayPairPtr pair = findPair(my_pairid);
    if (!pair) return;
    // One route at a time: a repeated request neither stacks legs nor
    // replaces the channel that carries the session.
    if (routeUnderWay(*pair)) {
        KLOG_PARTNER(Info, "StartDataConnect")
            .kv("my_pairid", my_pairid)
            .kv("msg", "the pair's route is under way, ignored.");
        return;
    }
    pair->partner_pairid = partner_pairid;
    if (!isDriver()) {
        pair->m_nDirectAsked = 0;
        // The driver may connect to our listener for this pair (kinds 2 and 8).
        if (m_env->directMgr().getLocalPort() != 0) {
            m_env->directMgr().acceptGuard().expect(m_nControllerId, m_Identifier, m_strTag, my_pairid);
        }
        return;
    }
    pair->setIdentifier(m_Identifier);
    local_direct_mgr& direct = m_env->directMgr();
    if (!m_relay.forbiddirect && canDataNetConnState(eDataNetConnDirectListen) && direct.getLocalPort() != 0 &&
        direct.canTryConnect(m_strTag, m_relay.mypublicip, m_relay.partnerpublicip, m_relay.mylocalip, false)) {
        StartDirectConnect(false, false, my_pairid, partner_pairid);
    } else if (!m_relay.forbiddirect && m_partner.partnersupportdirect == 1 &&
               canDataNetConnState(eDataNetConnDirectConnect)) {
        StartDirectConnect(false, true, my_pairid, partner_pairid);
    } else if (!m_relay.forbidupnp && canDataNetConnState(eDataNetConnUpnpListen) && direct.getPublicPort() != 0 &&
               direct.supportUpnp(m_strTag, m_relay.mylocalip, false)) {
        StartDirectConnect(true, false, my_pairid, partner_pairid);
    } else if (!m_relay.forbidupnp && m_partner.partnersupportupnp == 1 &&
               canDataNetConnState(eDataNetConnUpnpConnect)) {
        StartDirectConnect(true, true, my_pairid, partner_pairid);
    } else {
        startRelayConnect(pair);
    }
}

int CRemoteController::relayPort() {
    if (m_relay.forcetransferssl || m_env->sslMode()) return m_env->sslPort(m_strTag);
    return m_nServerPort;
}

void CRemoteController::startRelayConnect(const LocalRelayPairPtr& pair) {
    pair->m_nRouteKind = eDataNetConnRelay;
    std::string key = util::makeRelayKey(m_Identifier, m_nControllerId, pair->m_nType == 1);
    const std::string packet = util::makeHandshakePacket(1, key, pair->m_strServiceId, false, false);
    std::string text = key;
    if (m_partner.partnerVersionDate > kLastBareKeyVersionDate) {
        text = "identifier=" + key + "&my_pairid=" + std::to_string(pair->partner_pairid.load()) +
               "&partner_pairid=" + std::to_string(pair->my_pairid.load());
    }
    // The key admits a leg to the channel: only its digest is logged.
    KLOG_PARTNER(Info, "UM_NOTICE_DATA_CONN")
        .kv("my_pairid", pair->my_pairid.load())
        .kv("partner_pairid", pair->partner_pairid.load())
        .kv("partnerVersionDate", m_partner.partnerVersionDate)
        .kv("keymd5", util::md5Hex(key));
    sendCmd(UM_NOTICE_DATA_CONN, 0, text);
    pair->setRelayServerName(m_strServerName);
    pair->startRemote(m_strServerAddr, relayPort(), packet, m_relay.forcetransferssl);
}

void CRemoteController::joinRelay(const std::string& strParam) {
    partner_text::RelayText relay;
    if (!partner_text::readRelayText(strParam, relay)) {
        KLOG_PARTNER(Error, "UM_NOTICE_DATA_CONN")
            .kv("len", strParam.size())
            .kv("msg", "relay text not understood, ignored.");
        return;
    }
    LocalRelayPairPtr pair = findPair(relay.my_pairid);
    KLOG_PARTNER(Info, "UM_NOTICE_DATA_CONN")
        .kv("my_pairid", relay.my_pairid)
        .kv("partner_pairid", relay.partner_pairid)
        .kv("partnerVersionDate", m_partner.partnerVersionDate)
        .kv("newform", relay.newForm)
        .kv("keymd5", util::md5Hex(relay.key));
    if (!pair) {
        KLOG_PARTNER(Error, "UM_NOTICE_DATA_CONN").kv("my_pairid", relay.my_pairid).kv("msg", "no such pair.");
        return;
    }
    if (routeUnderWay(*pair)) {
        KLOG_PARTNER(Info, "UM_NOTICE_DATA_CONN")
            .kv("my_pairid", relay.my_pairid)
            .kv("msg", "the pair's route is under way, ignored.");
        return;
    }
    pair->m_nRouteKind = eDataNetConnRelay;
    m_env->directMgr().acceptGuard().cancel(m_nControllerId, relay.my_pairid);
    pair->setIdentifier(m_Identifier);
    const std::string packet = util::makeHandshakePacket(0, relay.key, pair->m_strServiceId, false, false);
    pair->setRelayServerName(m_strServerName);
    pair->startRemote(m_strServerAddr, relayPort(), packet, m_relay.forcetransferssl);
}

std::string CRemoteController::MakeDirectConnFlag(bool forUpnp, unsigned my_pairid, unsigned partner_pairid) {
    std::string key =
        util::makeChannelKey(forUpnp, my_pairid, partner_pairid, m_Identifier, m_partner.partneridentityid.load());
    return util::makeHandshakePacket(isDriver() ? 1 : 0, key, m_mainPair->m_strServiceId, false, true);
}

void CRemoteController::StartDirectConnect(bool forUpnp, bool forConnect, unsigned my_pairid,
                                           unsigned partner_pairid) {
    LocalRelayPairPtr pair = findPair(my_pairid);
    if (!pair) return;
    pair->partner_pairid = partner_pairid;
    pair->m_nRouteKind = kindOf(forUpnp, forConnect);
    local_direct_mgr& direct = m_env->directMgr();
    if (forConnect) {
        const std::string& peerIP = forUpnp ? m_relay.partnerpublicip : m_partner.partnerlocalip;
        const int peerPort = forUpnp ? m_partner.partnerpublicport : m_partner.partnerlocalport;
        if (const char* refusal = directConnectRefusal(peerIP)) {
            KLOG_PARTNER(Error, "StartDirectConnect")
                .kv("peerIP", peerIP)
                .kv("peerPort", peerPort)
                .kv("my_pairid", my_pairid)
                .kv("msg", refusal);
            applyDirectResult(pair, false, true, forUpnp, nullptr, my_pairid, partner_pairid);
            return;
        }
        --m_routes.m_nDirectAttemptsLeft;
        const std::string packet = MakeDirectConnFlag(forUpnp, my_pairid, partner_pairid);
        // The partner learns first that a leg comes, so that it admits it.
        sendCmd(forUpnp ? UM_NOTICE_PUBLICIP_TCPCONN : UM_NOTICE_INNER_TCPCONN, 0);
        ConnectionPtr leg = direct.startRemote(forUpnp ? eDirectConnPublic : eDirectConnLan, m_strTag, m_Identifier,
                                               peerIP, peerPort, packet, pair, m_partner.partnerlocalssl);
        // Without a leg the attempt has failed already; its report comes too late to count.
        if (!leg) {
            applyDirectResult(pair, false, true, forUpnp, nullptr, my_pairid, partner_pairid);
            return;
        }
        pair->m_directLeg = leg;
        return;
    }
    m_env->directMgr().acceptGuard().expect(m_nControllerId, m_Identifier, m_strTag, my_pairid);
    char text[256];
    std::snprintf(text, sizeof(text), "%s=%d&partneridentityid=%d&partnerlocalssl=%d&my_pairid=%u&partner_pairid=%u",
                  forUpnp ? "partnerpublicport" : "partnerlocalport",
                  forUpnp ? direct.getPublicPort() : direct.getLocalPort(), m_nControllerId,
                  direct.isLocalSSL() ? 1 : 0, partner_pairid, my_pairid);
    sendCmd(forUpnp ? UM_NOTICE_PUBLICIP_TCPCONN : UM_NOTICE_INNER_TCPCONN, 1, text);
}

const char* CRemoteController::directConnectRefusal(const std::string& peerIP) const {
    // Only two agents on one machine reach each other on its own addresses;
    // anyone else would steer this side to its own services.
    if (namesThisMachine(peerIP) && !namesThisMachine(m_relay.mylocalip)) {
        return "the partner's address names this machine, refused.";
    }
    if (m_routes.m_nDirectAttemptsLeft <= 0) return "too many direct attempts on this connection, refused.";
    return nullptr;
}

void CRemoteController::onDirectRequest(bool forUpnp, unsigned long lParam, const std::string& strParam) {
    const char* name = forUpnp ? "UM_NOTICE_PUBLICIP_TCPCONN" : "UM_NOTICE_INNER_TCPCONN";
    if (lParam != 1 || isDriver()) {
        KLOG_PARTNER(Info, name).kv("lParam", lParam);
        return;
    }
    partner_text::Params params(strParam);
    const int port = params.port(forUpnp ? "partnerpublicport" : "partnerlocalport");
    const int identity = params.number("partneridentityid");
    const bool ssl = params.number("partnerlocalssl") == 1;
    const unsigned my = params.pairId("my_pairid");
    const unsigned partner = params.pairId("partner_pairid");
    KLOG_PARTNER(Info, name)
        .kv(forUpnp ? "partnerpublicport" : "partnerlocalport", port)
        .kv("partneridentityid", identity)
        .kv("partnerlocalssl", ssl)
        .kv("my_pairid", my)
        .kv("partner_pairid", partner);
    LocalRelayPairPtr pair = findPair(my);
    // The driver asks for each direct route of a pair once per round, and
    // only for a route that this side's relay settings allow.
    const char* refusal = nullptr;
    if (port == 0 || !pair) {
        refusal = "no port or no such pair, ignored.";
    } else if (forUpnp ? m_relay.forbidupnp : m_relay.forbiddirect) {
        refusal = "the relay server forbids this route, ignored.";
    } else if (routeUnderWay(*pair)) {
        refusal = "the pair's route is under way, ignored.";
    } else if (pair->m_nDirectAsked & askedBit(forUpnp)) {
        refusal = "already asked for in this round, ignored.";
    }
    if (refusal) {
        KLOG_PARTNER(Error, name).kv("my_pairid", my).kv("msg", refusal);
        return;
    }
    pair->m_nDirectAsked |= askedBit(forUpnp);
    m_partner.takeDirectRequest(forUpnp, port, identity, ssl);
    StartDirectConnect(forUpnp, true, my, partner);
}

void CRemoteController::onDirectFailureMessage(unsigned long lParam, const std::string& strParam) {
    partner_text::Params params(strParam);
    KLOG_PARTNER(Info, "UM_DIRECT_CONN_RESULT")
        .kv("lParam", lParam)
        .kv("strParam", util::logPrefix(strParam))
        .kv("len", strParam.size());
    const bool forConnect = params.flag("forconn");
    const bool forUpnp = params.flag("forupnp");
    unsigned my = params.rawPairId("my_pairid");
    unsigned partner = params.rawPairId("partner_pairid");
    if (my == 0) my = 1;
    if (partner == 0) partner = 1;
    LocalRelayPairPtr pair = findPair(my);
    // The partner reports only the attempt this side waits for: a listen of
    // that kind for that pair, and only once.
    const int kind = kindOf(forUpnp, forConnect);
    if (!pair || forConnect || pair->m_nRouteKind != kind || routeUnderWay(*pair)) {
        KLOG_PARTNER(Error, "UM_DIRECT_CONN_RESULT")
            .kv("my_pairid", my)
            .kv("eState", kind)
            .kv("msg", "no such attempt is waiting, ignored.");
        return;
    }
    applyDirectResult(pair, false, forConnect, forUpnp, nullptr, my, partner);
}

void CRemoteController::OnDirectConnResult(bool success, bool forConnect, bool forUpnp,
                                           const ConnectionPtr& connection, unsigned my_pairid,
                                           unsigned partner_pairid) {
    if (my_pairid == 0) my_pairid = 1;
    if (partner_pairid == 0) partner_pairid = 1;
    LocalRelayPairPtr pair = findPair(my_pairid);
    // A connecting leg's outcome counts only for the attempt under way; an
    // accepted leg only while no channel of the pair lives.
    const char* refusal = nullptr;
    if (!pair) {
        refusal = "my_pairid can not be found";
    } else if (forConnect ? !connection || connection != pair->m_directLeg.lock() : pair->channelLive()) {
        refusal = "not the pair's current attempt, ignored.";
    }
    if (refusal) {
        withAttempt(KLOG_ERROR(m_strTag, "OnDirectConnResult"), isDriver(), success, forConnect, forUpnp, my_pairid,
                    partner_pairid)
            .kv("msg", refusal);
        if (success && connection) local_relay_pair::retireLeg(connection);  // it joins nothing
        return;
    }
    if (forConnect) {
        pair->m_directLeg.reset();
        if (success) ++m_routes.m_nDirectAttemptsLeft;  // it reached the partner: not counted
    }
    applyDirectResult(pair, success, forConnect, forUpnp, connection, my_pairid, partner_pairid);
}

void CRemoteController::applyDirectResult(const LocalRelayPairPtr& pair, bool success, bool forConnect, bool forUpnp,
                                          const ConnectionPtr& connection, unsigned my_pairid,
                                          unsigned partner_pairid) {
    m_env->directMgr().acceptGuard().cancel(m_nControllerId, my_pairid);
    pair->m_nRouteKind = eDataNetConnNone;  // this step is over; a failure goes on to the next
    const int kind = kindOf(forUpnp, forConnect);
    if (success) {
        if (pair == m_mainPair) {
            m_routes.eCurrConnState = kind;
            m_DataConnState.isRemoteConnected.store(1);
        }
        pair->setRemoteConnection(connection);
    }
    withAttempt(KLOG_PARTNER(Info, "OnDirectConnResult"), isDriver(), success, forConnect, forUpnp, my_pairid,
                partner_pairid)
        .kv("pairtype", pair->m_nType)
        .kv("eCurrConnState", m_routes.eCurrConnState)
        .kv("nErrorCount", m_routes.errorCount(m_routes.eCurrConnState));
    if (success) return;
    if (!pair->channelLive()) pair->setRemoteConnection(nullptr);
    if (isDriver()) {
        forbidDataNetConnState(kind);
        StartDataConnect(my_pairid, partner_pairid);
        return;
    }
    char text[128];
    std::snprintf(text, sizeof(text), "forupnp=%d&forconn=%d&my_pairid=%u&partner_pairid=%u", forUpnp ? 1 : 0,
                  forConnect ? 0 : 1, partner_pairid, my_pairid);
    sendCmd(UM_DIRECT_CONN_RESULT, 0, text);
}
