#pragma once
// Codes shared by the session registry, the session controller and the
// session functions.

#include "cmd_net_event.h"
#include "data_net_conn_state.h"
#include "wrapper_message.h"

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

// lParam of the recorder's report (UM_RECORD_STATE); its text is always the
// recording's UTF-8 path.
enum eRecordNotice {
    eRecordNoticeStarted = 1,
    eRecordNoticeResumed = 2,
    eRecordNoticePaused = 3,
    eRecordNoticeFinished = 4,
};

// Recording events of RecordEvent and their results.
enum eRecordEventType { eRecordStart = 1, eRecordPause = 3, eRecordStop = 4 };
enum eRecordType : int { eRecordTypeDefault = 1 };

// Bits of the controller's pending starts.
enum ePendingFlag { ePendingSession = 1, ePendingFileTransfer = 2 };

// This agent's version date and platform code, sent to the partner.
const unsigned long kAgentVersionDate = 20220831;
