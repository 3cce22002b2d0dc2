#pragma once
// Codes shared by the session registry, the session controller and the
// session functions.

// Role bits of the run state.
enum eRemoteRole { eRemoteRoleViewer = 1, eRemoteRoleServer = 2 };

// The command connection as the controller sees it.
enum eConnectState { eConnectIdle = 0, eConnectConnecting = 1, eConnectConnected = 2 };

enum eControlType { eControlServing = 0, eControlViewerControl = 1, eControlViewerWatch = 2 };

// Codes handed to the page's notice function (6 is not used).
enum eNoticeType {
    eNoticeConnected = 0,
    eNoticeConnectFailed = 1,
    eNoticeRemoteSuccess = 2,
    eNoticeRemoteViewerSuccess = 3,
    eNoticeRemoteStopped = 4,
    eNoticeDisconnected = 5,
    eNoticeRecordState = 7,
    eNoticeReconnecting = 8,
    eNoticeRestartingLocal = 9,
    eNoticeAuthListFailed = 10,
    eNoticeConnectLocalServerFailed = 11,
    eNoticeTimeout = 12,
};

// Events of the command connection.
enum eCmdNetEvent {
    eCmdNetHandshakeFinished = 1001,
    eCmdNetConnectFailed = 1002,
    eCmdNetClosedQuiet = 1003,
    eCmdNetIdleTimeout = 1004,
    eCmdNetClosed = 1005,
};

// Messages two controllers exchange over the command connection.
enum eWrapperMessage {
    UM_PARTNER_BOTH_READY = 7996,
    UM_DRIVER_READY = 7997,
    UM_NOTICE_DATA_CONN = 7998,
    UM_HEARTBEAT = 7999,
    UM_REMOTEVIEWERSTOPPED = 8005,
    UM_REMOTESERVERSTOPPED = 8006,
    UM_STOP_BY_VIEWER = 8020,
    UM_STOP_BY_SERVER = 8021,
    UM_CLOSE_CONNECT = 8029,
    UM_NOTICE_REMTOTE_CORE = 8035,
    UM_NOTICE_PUBLICIP = 8037,
    UM_NOTICE_PARTNERPORT = 8038,
    UM_NOTICE_INNER_TCPCONN = 8039,
    UM_NOTICE_PUBLICIP_TCPCONN = 8040,
    UM_DIRECT_CONN_RESULT = 8041,
    UM_NOTICE_STARTCORE_FROM_DIRECT = 8042,
    UM_RECORD_STATE = 8043,
    UM_CONTROL_TYPE = 8044,
    UM_CONTROL_TYPE_CHANGED = 8045,
    UM_COMMON_PAIR = 8046,
    UM_COMMON_PAIR_ANSWER = 8047,
    UM_VERSION_DATE = 8048,
};

// Per-session and process-wide settings of SetParam.
enum eRemoteParamType {
    eParamSslMode = 1,
    eParamSslPort = 2,
    eParamAcceptDirect = 3,
    eParamUpnp = 4,
    eParamReportUrl = 5,
    eParamMp4Url = 6,
    eParamSessionId = 7,
    eParamForbidFileTransfer = 8,
    eParamFileTransferSpeed = 9,
    eParamAutoDelOldController = 10,
    eParamControlType = 11,
    eParamAutoDeleteWhenRemoting = 12,
    eParamMaxRemoteSeconds = 13,
    eParamMaxInactiveSeconds = 14,
    eParamNoticeInterval = 15,
    eParamContinueAfterTimeout = 16,
};

enum eTimeoutType { eTimeoutNone = 0, eTimeoutInactive = 1, eTimeoutSessionLength = 2 };

// Recording events of RecordEvent and their results.
enum eRecordEventType { eRecordStart = 1, eRecordPause = 3, eRecordStop = 4 };
enum eRecordType : int { eRecordTypeDefault = 1 };

// Bits of the controller's pending starts.
enum ePendingFlag { ePendingSession = 1, ePendingFileTransfer = 2 };

// This agent's version date and platform code, sent to the partner.
const unsigned long kAgentVersionDate = 20220831;
