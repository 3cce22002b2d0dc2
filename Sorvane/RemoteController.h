#pragma once
// One remote session, named by its identifier: the page's operations, the
// command channel's events, the partner's messages and the timers all run as
// posted calls on the controller's own loop.
//
// Threads:
// - the controller's loop thread runs every operation below unless it says
//   otherwise (callers on other threads post them with post());
// - any thread: post(), GetRemoteStatus (off the loop its stops are posted),
//   isRetrying, isInited, isDriver, getConnectState, UpdateAccessTime,
//   getLastAccessTime, RecordEvent (its recorder and timer work is posted),
//   StopScreenRecord (likewise), the identity getters, and the getters
//   and test seams below that say so (they touch atomics only);
// - the registry's shutdown thread: close(), once the loop has stopped.

#include "ControllerPoll.h"
#include "ControllerTimer.h"
#include "PartnerPorts.h"
#include "RecordingControl.h"
#include "RelaySettings.h"
#include "RemoteRunState.h"
#include "RemoteTypes.h"
#include "RouteState.h"
#include "SessionEnv.h"
#include "ViewingTimeouts.h"

#include "IOServicePool.h"
#include "local_cmd_connection.h"
#include "log_rate_bound.h"
#include "loghelper.h"
#include "sorvanesvr/RemoteOperations.h"
#include "vncwrapper/FileTransferWrapper.h"
#include "vncwrapper/VNCServerWrapper.h"
#include "vncwrapper/VNCViewerWrapper.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

class local_relay_connection;
class local_relay_pair;
using ConnectionPtr = std::shared_ptr<local_relay_connection>;
using LocalRelayPairPtr = std::shared_ptr<local_relay_pair>;

class CRemoteController : public CRemoteRunState,
                          public IOServiceBase,
                          public std::enable_shared_from_this<CRemoteController> {
public:
    using Clock = std::function<uint64_t()>;

    // The registry constructs controllers on its environment; a test may on
    // its own. clock measures intervals and never steps; wallClock gives the
    // times that are reported or stored.
    CRemoteController(SessionEnvPtr env, const std::wstring& identifier, int controllerId, Clock clock,
                      Clock wallClock);
    ~CRemoteController() override;

    // Any thread: runs fn on the controller's loop, keeping the controller
    // alive until then; nothing runs once the controller was closed.
    void post(std::function<void()> fn);
    bool onLoop() const;
    // Registry's shutdown, after the loop stopped: cancels the timers and
    // drops every queued call without running it.
    void close();

    // Life cycle (any thread unless noted).
    // serverAddr is the resolved address; serverName what the page gave
    // (a TLS relay server's certificate must name it).
    void InitRemoteInfo(bool asDriver, const std::string& serverAddr, int serverPort, RemoteNoticeFunc notice,
                        void* userData, const std::string& serverName = std::string());  // loop
    void NoticeEvent(int noticeType, const std::wstring& text);  // loop
    int GetRemoteStatus(int& connectState);
    bool isRetrying() const { return m_DataConnState.isRetrying.load(); }
    bool isInited() const { return m_isInited.load(); }
    bool isDriver() const { return m_isDriver.load(); }
    int getConnectState() const { return m_DataConnState.eConnectState.load(); }
    void UpdateAccessTime() { lastaccesstime.store(m_clock()); }
    uint64_t getLastAccessTime() const { return lastaccesstime.load(); }
    int getControllerId() const { return m_nControllerId; }
    const std::wstring& getIdentifier() const { return m_Identifier; }
    const std::string& getTag() const { return m_strTag; }
    CmdConnectionPtr getCmdConnection() const { return m_pCmdConn; }  // loop

    // Command channel and reconnection (loop).
    void OnCmdNetEvent(unsigned wParam, unsigned long lParam, const std::string& strParam);
    bool onConnectDisconnected(bool isCmdChannel, bool isFromLocal);
    void ReConnect(bool isCmdChannel, bool isFromLocal);
    bool isInvalidAuth();

    // Message protocol (loop).
    void OnWrapperMessage(unsigned wParam, unsigned long lParam, const std::string& strParam);

    // Data routes and data-channel events (loop unless noted;
    // RemoteControllerRoutes.cpp, RemoteControllerDataEvents.cpp).
    // The partner's route and pair messages: 7996, 7998, 8035, 8039-8042, 8046, 8047.
    void onRouteMessage(unsigned wParam, unsigned long lParam, const std::string& strParam);
    void StartDataConnect(unsigned my_pairid, unsigned partner_pairid);
    void StartDirectConnect(bool forUpnp, bool forConnect, unsigned my_pairid, unsigned partner_pairid);
    // Any thread: an accepted direct leg builds its reply with it.
    std::string MakeDirectConnFlag(bool forUpnp, unsigned my_pairid, unsigned partner_pairid);
    bool canDataNetConnState(int kind);
    void forbidDataNetConnState(int kind);
    void OnDirectConnResult(bool success, bool forConnect, bool forUpnp, const ConnectionPtr& connection,
                            unsigned my_pairid, unsigned partner_pairid);
    void OnDataNetEvent(bool isFromLocal, unsigned wParam, unsigned long lParam, const std::string& strParam);
    void OnDataChannelEstablished(const std::string& strParam, const std::string& eventName, bool viaRelay);
    void StartCommonRelay(LocalRelayPairPtr& pair);
    void OnLocalPortConnected(const ConnectionPtr& connection, int dstport);
    bool isMainPairLocalConnected(int port);  // any thread
    LocalRelayPairPtr mainPair() const { return m_mainPair; }  // any thread
    LocalRelayPairPtr findPair(unsigned pairId) const;
    // Registry's shutdown, once the network loop has stopped: unjoins the
    // legs of every pair, so that they go with their pairs.
    void releaseDataLegs();
    // Starts the sibling program of the session's role once the main pair's channel exists.
    void StartVNC();

    // Start and stop (loop).
    void StartRemote(bool isViewer, bool isControl, int quality, const std::wstring& myName,
                     const std::wstring& peerName);
    void doStartRemote();
    bool StartRemoteRequest();
    void doStartViewer();
    void doStartServer();
    void prepairForRemote();
    void resetReadyState();
    void doStopViewer();
    void doStopServer();
    void StopRemote(bool byUser);
    void DisConnect();

    // Parameters, recording and time-outs.
    void SetParam(const int type, const std::wstring& value);  // loop
    int RecordEvent(int eventType, const std::wstring& savePath, int fps, int quality, int showtime,
                    int recordType);  // any thread
    bool StopScreenRecord();           // any thread
    void onRecordWatchdog();           // loop
    void checkRemoteTimeout();         // loop

    // Sibling programs (loop).
    bool StartVNCServer();
    bool StartVNCViewer();
    bool StopVNCServer();
    bool StopVNCViewer();
    void NoticeVNCControl();
    void OnReceiveWindowsMessageFromVnc(unsigned handle, unsigned message);
    void OnVncHandleNotice(unsigned handle);
    void StartFileTransfer(bool forClient);
    void onStartFileTransferNotice();
    void doStartFileTransfer();
    void doStartFileTransferForServer();
    // Ends the file-transfer program of this side, if one runs.
    void StopFileTransfer();
    int SetProxy() { return 0; }

    // Record of the command connection's state, shared with other threads.
    struct DataConnState {
        std::atomic<int> isRemoteConnected{0};
        std::atomic<int> isLocalConnected{0};
        std::atomic<int> eConnectState{eConnectIdle};
        std::atomic<bool> isRetrying{false};
        std::atomic<int> nRetryTimes{0};
    };

    // Test seams: the general timer's and the reconnect timer's state (loop).
    bool isTimerPending() const { return m_timer.isPending(); }
    bool isReconnectPending() const { return m_reconnectTimer.isPending(); }
    bool isServerListenAwaited() const { return m_serverListenPoll.isWaiting(); }
    // The relay server's settings (loop; forbidrecord from any thread). A
    // test sets some of them as a relay server's message would.
    const RelaySettings& relaySettings() const { return m_relay; }
    RelaySettings& relaySettingsForTest() { return m_relay; }
    // What the partner told of its ends (loop; partneridentityid from any
    // thread). A test sets some of it as the partner's messages would.
    const PartnerPorts& partnerPorts() const { return m_partner; }
    PartnerPorts& partnerPortsForTest() { return m_partner; }
    // The session's pairs and route failures (loop). A test sets the
    // failures as earlier routes would have left them.
    const RouteState& routeState() const { return m_routes; }
    RouteState& routeStateForTest() { return m_routes; }
    // The session's recording and where its results go (loop; recorder()
    // from any thread).
    const RecordingControl& recording() const { return m_recording; }
    // The session's own state, for tests; the ...ForTest ones plant what
    // only the page's start, a connection or the partner would leave.
    // The command channel's and the main pair's states (any thread). A test
    // sets them as those connections' events would.
    const DataConnState& dataConnState() const { return m_DataConnState; }
    DataConnState& dataConnStateForTest() { return m_DataConnState; }
    // The role and control type of the page's last start (any thread); a test
    // gives them as a start would, without starting.
    int controlType() const { return controltype.load(); }
    void setRoleForTest(bool viewer, int controlType) {
        isViewer.store(viewer);
        controltype.store(controlType);
    }
    // The viewer program's registered window; 0 none (any thread).
    unsigned viewerWindow() const { return m_hViewerWnd.load(); }
    // Loop: the start's quality, the page's file-transfer speed limit, when
    // the viewer's session succeeded (wall clock, seconds), the partner's core
    // as the viewer is told it, and the starts still waiting for the channel.
    int startQuality() const { return quality; }
    int fileTransferSpeedLimit() const { return filetransfer_speed_limit; }
    std::time_t sessionStartTime() const { return m_tStartTime; }
    int remoteCore() const { return m_vncViewer.remoteCore(); }
    unsigned pendingFlags() const { return m_nPendingFlags; }
    // The driver asked the partner for readiness (loop).
    bool isWaitingForRemote() const { return m_isWaitingForRemote; }
    void setWaitingForRemoteForTest() { m_isWaitingForRemote = true; }
    // The page's notice as InitRemoteInfo gives it, without a command connection (loop).
    void setNoticeForTest(RemoteNoticeFunc notice, void* userData) {
        m_pfnNotice = notice;
        m_pNoticeUserData = userData;
    }
    // The general timer, armed and cancelled as the recording watchdog would (loop).
    ControllerTimer& timerForTest() { return m_timer; }

    static constexpr int kMaxDirectAttempts = RouteState::kMaxDirectAttempts;

private:
    // One place that guards a call posted to or armed on the loop.
    std::function<void()> guarded(std::function<void()> fn);
    void sendCmd(int command, unsigned long lParam = 0, const std::string& text = std::string());
    void applyPublicIpSettings(const std::string& text);
    void onCmdConnectFailed();
    void onCmdConnectClosed();
    // Lets go of the command connection that a new one replaces.
    void retireCmdConnection();
    void onCmdHandshakeFinished();
    void restartDataChannelAfterRejoin();
    // Marks a reconnection under way and arms its next attempt; afterDrop:
    // the channel (or the attempt) just ended, which may lengthen the wait.
    void scheduleReconnect(bool isCmdChannel, bool isFromLocal, bool afterDrop);
    void armReconnect(bool isCmdChannel, bool isFromLocal, bool afterDrop);
    std::chrono::milliseconds reconnectDelay(bool afterDrop);
    // Session generations: every stop (this side's page, the partner, the
    // idle release) and every start from the page begins a new one. A start
    // that waits (the restart after a stop, a reconnection's timer or its
    // posted answer) is made with inSession and runs only while the
    // generation that made it lasts, so a stop is final.
    std::function<void()> inSession(std::function<void()> fn);
    void endSession(const char* reason);
    void beginSession();
    void stopRole(int role, int message, bool (CRemoteController::*stopProgram)(), const char* method);
    void onPartnerViewerStopped(bool byUser);
    void onPartnerServerStopped(bool byUser);
    // Message protocol and sibling programs.
    // Decides whether the records of this partner message are written.
    void admitPartnerRecords(unsigned wParam);
    // Writes the summaries of partner records left out in a second that has
    // passed; the per-second check calls it, so a flood's last count is not lost.
    void flushPartnerSummaries();
    void handleWrapperMessage(unsigned wParam, unsigned long lParam, const std::string& strParam);
    void onPartnerCore(unsigned long lParam, const std::string& text);
    void onPartnerPorts(const std::string& text);
    bool startFtpServer(int& filePort);
    void sendPartnerPorts(int filePort, bool ftpFailed);
    void onRecordState(unsigned long lParam, const std::string& pathUtf8);
    bool queueRecordingUpload(const std::string& path);
    void setPartnerControlType(unsigned long lParam, bool notifyViewer);
    bool openViewerListener(const LocalRelayPairPtr& pair);
    // The wait, on the loop, for the started screen server to listen.
    void awaitServerListening();
    bool pollServerListening(uint64_t deadline);
    void refuseServing(const char* reason);
    // Recording work handed to the loop by RecordEvent and StopScreenRecord.
    void doRecordStart(const std::wstring& savePath, int fps, int quality, int showtime, int recordType);
    void doRecordHold(int eventType);
    void reportNotice(int noticeType, const std::wstring& text);
    void raiseTimeout(int type, int inactiveFlag);
    bool viewerWindowValid();
    // Data routes.
    void startRelayConnect(const LocalRelayPairPtr& pair);
    void joinRelay(const std::string& strParam);
    void onPartnerCommonPair(const std::string& strParam);
    void onDirectRequest(bool forUpnp, unsigned long lParam, const std::string& strParam);
    void onDirectFailureMessage(unsigned long lParam, const std::string& strParam);
    // A direct attempt's outcome for the pair, once it is known to be this
    // side's current one (or the partner's report of its own).
    void applyDirectResult(const LocalRelayPairPtr& pair, bool success, bool forConnect, bool forUpnp,
                           const ConnectionPtr& connection, unsigned my_pairid, unsigned partner_pairid);
    // Why this side does not connect to the partner's address; null when it may.
    const char* directConnectRefusal(const std::string& peerIP) const;
    // A channel of the pair lives, or this side's direct connecting leg for it
    // is under way: a new route for it waits until that ends.
    bool routeUnderWay(const local_relay_pair& pair) const;
    bool fileTransferAllowed() const;
    bool partnerRecordsAllowed() const { return m_bPartnerRecords; }
    int relayPort();
    bool isFtpPortServed(int port);
    LocalRelayPairPtr makeCommonPair(unsigned id, const char* nameFormat);
    void onMainPairDisconnected(bool isFromLocal);
    void onProxyStarted(bool isFromLocal, unsigned long lParam, const std::string& strParam);

private:
    // Everything the controller reaches outside itself, held so that a
    // controller still running when the registry shuts down finds it intact.
    const SessionEnvPtr m_env;
    const std::wstring m_Identifier;
    const int m_nControllerId;
    RemoteNoticeFunc m_pfnNotice = nullptr;
    void* m_pNoticeUserData = nullptr;
    std::atomic<unsigned> m_hViewerWnd{0};
    std::atomic<bool> isViewer{false};
    int quality = 1;
    std::wstring myName;
    std::wstring peerName;
    CVNCServerWrapper m_vncServer;
    CVNCViewerWrapper m_vncViewer;
    CFileTransferWrapper m_fileTransfer;
    CmdConnectionPtr m_pCmdConn;
    std::time_t m_tStartTime = 0;
    const std::string m_strTag;
    bool m_isWaitingForRemote = false;
    ControllerTimer m_timer;
    ControllerTimer m_reconnectTimer;
    int filetransfer_speed_limit = 0;
    DataConnState m_DataConnState;
    std::atomic<int> controltype{eControlServing};
    unsigned m_nPendingFlags = 0;

    RelaySettings m_relay;
    PartnerPorts m_partner;
    RouteState m_routes;
    ViewingTimeouts m_timeouts;
    // A recording that the page paused or stopped is left alone by the
    // watchdog until the page's next start.
    RecordingControl m_recording;
    // Any thread: set once InitRemoteInfo ran; the last access (interval clock).
    std::atomic<bool> m_isInited{false};
    std::atomic<uint64_t> lastaccesstime{0};
    // The page's own ban on file transfer in this session (loop).
    int forbidfiletransfer_by_local = 0;
    // The session ended (see endSession): nothing reconnects it until a new start (loop).
    bool m_isStopRequested = false;
    // The partner's readiness came in this round (loop).
    bool m_isReceiveCheckInfo = false;
    // The driver flag as the page gave it; the command connection keeps its
    // own copy on the network loop.
    std::atomic<bool> m_isDriver{false};
    // The command connection's server as InitRemoteInfo gave it (loop).
    std::string m_strServerAddr;
    int m_nServerPort = 0;
    std::string m_strServerName;
    // The session generation (loop); see inSession.
    uint64_t m_nSessionGen = 0;
    // Reconnections whose attempt ended soon after it began, in a row, and
    // when the last attempt began (interval clock); 0: none yet (loop).
    int m_nQuickFailures = 0;
    uint64_t m_nLastReconnectMs = 0;
    std::atomic<bool> m_isClosed{false};
    // Pair 1, also in the route state's pairs; readable from any thread (never replaced).
    LocalRelayPairPtr m_mainPair;
    // Records of the partner's messages, bounded per kind; while a message
    // over its bound is handled, its records are left out (loop).
    log_rate_bound m_partnerLog;
    bool m_bPartnerRecords = true;
    // The FTP port this side announced in its last 8038; 0 none (loop).
    int m_nAnnouncedFilePort = 0;
    Clock m_clock;
    Clock m_wallClock;
    boost::asio::io_context& m_loop;
    ControllerPoll m_serverListenPoll;
};

using RemoteControllerPtr = std::shared_ptr<CRemoteController>;

// In a controller's member: a record about a partner's message, left out while
// that message is over its kind's rate bound.
#define KLOG_PARTNER(level, method) KLOG_AT_IF(partnerRecordsAllowed(), ::loghelper::level, m_strTag, method)
