// Life cycle, run state, notices and the status queries of a session.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "local_relay_pair.h"
#include "loghelper.h"
#include "util.h"

#include <boost/asio/post.hpp>

#include "utils/upload/upload_mgr.h"

#include <sstream>

namespace {

// Lets the constructor's and destructor's log lines of one object be matched.
std::string addressText(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

}  // namespace

CRemoteController::CRemoteController(SessionEnvPtr env, const std::wstring& identifier, int controllerId, Clock clock,
                                     Clock wallClock)
    : IOServiceBase(1),
      m_env(std::move(env)),
      m_Identifier(identifier),
      m_nControllerId(controllerId),
      m_strTag(util::makeSessionId(identifier, 1, controllerId)),
      m_timer(getIoService(), [this](std::function<void()> fn) { return guarded(std::move(fn)); }),
      m_reconnectTimer(getIoService(), [this](std::function<void()> fn) { return guarded(std::move(fn)); }),
      m_clock(clock ? std::move(clock) : Clock([] { return util::getMonotonicMs(); })),
      m_wallClock(wallClock ? std::move(wallClock) : Clock([] { return util::getCurrentMs(); })),
      m_loop(getIoService()),
      m_serverListenPoll(getIoService(), [this](std::function<void()> fn) { return guarded(std::move(fn)); }) {
    m_mainPair = std::make_shared<local_relay_pair>(m_env->netLoop(), this, m_routes.m_nNextPairId, 0);
    m_mainPair->m_strTag = m_strTag;
    m_mainPair->setIdentifier(m_Identifier);
    m_mainPair->setReportSink(m_env->reportSink());
    m_mainPair->setTlsSource(m_env->tlsSource());
    m_routes.m_relayPairs[1] = m_mainPair;
    KLOG_INFO(m_strTag, "CRemoteController constructor")
        .kv("identifier", util::wideToUtf8(m_Identifier))
        .kv("objaddr", addressText(this));
}

CRemoteController::~CRemoteController() {
    KLOG_INFO(m_strTag, "CRemoteController destructor")
        .kv("identifier", util::wideToUtf8(m_Identifier))
        .kv("objaddr", addressText(this));
}

// The closed flag is tested when the call runs, not when it is queued, so calls queued before
// close() do nothing after it. A timer call that is replaced gets wrapped twice, which only
// repeats the test.
std::function<void()> CRemoteController::guarded(std::function<void()> fn) {
    // The call keeps the controller alive until it ran or was dropped.
    return [self = shared_from_this(), fn = std::move(fn)] {
        if (!self->m_isClosed.load() && fn) fn();
    };
}

// Does not run fn inline, even on the loop's own thread. The early return keeps a closed
// controller from being held by a call that no loop will run.
void CRemoteController::post(std::function<void()> fn) {
    if (m_isClosed.load()) return;
    boost::asio::post(m_loop, guarded(std::move(fn)));
}

bool CRemoteController::onLoop() const { return m_loop.get_executor().running_in_this_thread(); }

void CRemoteController::close() {
    m_isClosed.store(true);
    // The loop no longer runs: drop what it still holds (each queued call and
    // timer wait keeps this controller alive) without running any of it.
    m_timer.cancel();
    m_reconnectTimer.cancel();
    m_serverListenPoll.cancel();
    m_loop.restart();
    m_loop.poll();
}

// Without a command connection the command is dropped and the caller is not told.
void CRemoteController::sendCmd(int command, unsigned long lParam, const std::string& text) {
    if (m_pCmdConn) m_pCmdConn->send_cmd(command, lParam, text);
}

void CRemoteController::InitRemoteInfo(bool asDriver, const std::string& serverAddr, int serverPort,
                                       RemoteNoticeFunc notice, void* userData, const std::string& serverName) {
    const bool sslmode = m_env->sslMode();
    const int realPort = sslmode ? m_env->sslPort(m_strTag) : serverPort;
    const bool needNew = !m_pCmdConn || m_pCmdConn->m_isSSL != sslmode;
    KLOG_INFO(m_strTag, "InitRemoteInfo")
        .kv("serverAddr", serverAddr)
        .kv("serverPort", serverPort)
        .kv("sslmode", sslmode)
        .kv("realPort", realPort)
        .kv("needNew", needNew);
    // The driver flag first: a session function that finds the controller
    // inited reads its role next.
    m_isDriver.store(asDriver);
    m_isInited.store(true);
    m_pfnNotice = notice;
    m_pNoticeUserData = userData;
    m_strServerAddr = serverAddr;
    m_nServerPort = realPort;
    m_strServerName = serverName;
    if (needNew) {
        retireCmdConnection();
        m_pCmdConn = std::make_shared<local_cmd_connection>(m_env->netLoop(), m_env->tlsContext(m_strTag, false));
        m_pCmdConn->setReportSink(m_env->reportSink());
    }
    // The connection's state belongs to the network loop: its new address,
    // identity and driver flag are applied there, in order with its handlers.
    CmdConnectionPtr conn = m_pCmdConn;
    const std::wstring identifier = m_Identifier;
    const std::string tag = m_strTag;
    boost::asio::post(m_env->netLoop(), [conn, identifier, tag, serverAddr, realPort, asDriver,
                                                    serverName] {
        conn->setIdentifier(identifier);
        conn->m_strTag = tag;
        conn->set_peer(serverAddr, realPort);
        conn->set_server_name(serverName);
        conn->set_conn_type(asDriver ? 1 : 0);
    });
}

void CRemoteController::NoticeEvent(int noticeType, const std::wstring& text) {
    if (noticeType == eNoticeRemoteViewerSuccess && isViewer.load()) {
        m_tStartTime = static_cast<std::time_t>(m_wallClock() / 1000);
        m_timeouts.lengthFrom(m_clock());
    }
    if (isViewer.load() && noticeType != eNoticeTimeout && m_recording.reportsEvents()) {
        reportNotice(noticeType, text);
    }
    // A released controller's late notice would reach the page of a newer
    // session with the same identifier (the page is found by identifier).
    if (m_pfnNotice && m_env->noticeAllowed(m_Identifier, this)) {
        m_pfnNotice(m_pNoticeUserData, m_Identifier.c_str(), noticeType, text.c_str());
    }
}

int CRemoteController::GetRemoteStatus(int& connectState) {
    connectState = m_DataConnState.eConnectState.load();
    unsigned handle = m_hViewerWnd.load();
    // Only the caller that takes the gone window's handle stops the roles.
    if (isViewer.load() && handle != 0 && !m_env->pump().isWindowValid(m_nControllerId, handle) &&
        m_hViewerWnd.compare_exchange_strong(handle, 0)) {
        if (onLoop()) {
            doStopViewer();
            doStopServer();
        } else {
            post([this] {
                doStopViewer();
                doStopServer();
            });
        }
    }
    const int mode = GetRemoteMode();
    return mode == 0 ? 0 : mode + 10 * controltype.load();
}

void CRemoteController::reportNotice(int noticeType, const std::wstring& text) {
    m_env->uploadMgr().post_upload_record(m_recording.sessionid, util::wideToUtf8(m_Identifier), m_strTag,
                                                 m_recording.m_strReportUrl, noticeType, util::wideToUtf8(text),
                                                 m_tStartTime);
}
