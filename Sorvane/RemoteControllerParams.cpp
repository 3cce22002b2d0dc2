// The page's per-session settings, the controller's side of recording and the
// per-second check of viewing time-outs.
#include "RemoteController.h"

#include "RemoteContainer.h"

#include "loghelper.h"
#include "util.h"

#include <cinttypes>
#include <cstdio>

#include "utils/upload/screen_recorder.h"

namespace {

// The watchdog follows the viewer window by polling, so a recording may react to a change about
// two seconds late.
const std::chrono::milliseconds kRecordWatchdog(2000);

}  // namespace

void CRemoteController::SetParam(const int type, const std::wstring& valueText) {
    const long n = util::wtoi(valueText);
    const uint64_t now = m_clock();
    switch (type) {
    case eParamReportUrl:
    case eParamMp4Url:
    case eParamSessionId: {
        if (valueText == L"undefined") break;
        std::string& member = type == eParamReportUrl ? m_recording.m_strReportUrl
                              : type == eParamMp4Url  ? m_recording.mp4url
                                                      : m_recording.sessionid;
        member = util::wideToUtf8(valueText);
        break;
    }
    case eParamForbidFileTransfer:
        forbidfiletransfer_by_local = static_cast<int>(n);
        break;
    case eParamFileTransferSpeed:
        filetransfer_speed_limit = static_cast<int>(n);
        break;
    case eParamControlType: {
        const int t = static_cast<int>(n);
        const int mode = GetRemoteMode();
        const int state = m_DataConnState.eConnectState.load();
        KLOG_INFO(m_strTag, "CRemoteController::SetParam")
            .kv("type", t)
            .kv("oldtype", controltype.load())
            .kv("remotemode", mode)
            .kv("connstate", state);
        // Only the two viewing types are a change: the state number carries
        // the type times ten, and the partner ignores any other.
        const bool known = t == eControlViewerControl || t == eControlViewerWatch;
        if (known && mode != 0 && t != controltype.load() && state == eConnectConnected) {
            controltype.store(t);
            if (mode == eRemoteRoleViewer) {
                NoticeVNCControl();
            } else {
                sendCmd(UM_CONTROL_TYPE_CHANGED, static_cast<unsigned long>(t));
            }
        }
        break;
    }
    case eParamMaxRemoteSeconds:
        KLOG_INFO(m_strTag, "CRemoteController::setMaxRemoteSeconds")
            .kv("seconds", n)
            .kv("flag", m_timeouts.currtimeouttype);
        m_timeouts.setMaxRemoteSeconds(n, now);
        break;
    case eParamMaxInactiveSeconds:
        m_env->pump().setLastInputTime(m_nControllerId, m_wallClock());
        KLOG_INFO(m_strTag, "CRemoteController::setMaxInActiveSeconds")
            .kv("seconds", n)
            .kv("flag", m_timeouts.currtimeouttype);
        m_timeouts.setMaxInactiveSeconds(n);
        break;
    case eParamNoticeInterval:
        KLOG_INFO(m_strTag, "CRemoteController::setAutoCloseAfterNoticeInterval").kv("seconds", n);
        m_timeouts.setNoticeInterval(n);
        break;
    case eParamContinueAfterTimeout:
        KLOG_INFO(m_strTag, "CRemoteController::setContinueWhenTimeout")
            .kv("type", n)
            .kv("currtimeouttype", m_timeouts.currtimeouttype);
        m_timeouts.continueAfter(static_cast<int>(n), now);
        break;
    default:
        break;  // process-wide types are the session function's; unknown types change nothing
    }
}

bool CRemoteController::viewerWindowValid() {
    const unsigned handle = m_hViewerWnd.load();
    return handle != 0 && m_env->pump().isWindowValid(m_nControllerId, handle);
}

int CRemoteController::RecordEvent(int eventType, const std::wstring& savePath, int fps, int q, int showtime,
                                   int recordType) {
    if (m_relay.forbidrecord.load()) {
        KLOG_ERROR(m_strTag, "CRemoteController::RecordEvent")
            .kv("identifier", util::wideToUtf8(m_Identifier))
            .kv("eventType", eventType)
            .kv("fps", fps)
            .kv("quality", q)
            .kv("showtime", showtime)
            .kv("recordType", recordType)
            .kv("msg", "screenrecord is forbidden");
        return 10;
    }
    if (eventType == eRecordStop || eventType == eRecordPause) {
        post([this, eventType] { doRecordHold(eventType); });
        return 0;
    }
    if (eventType != eRecordStart || !isViewer.load() || !viewerWindowValid()) return 5;
    post([this, savePath, fps, q, showtime, recordType] { doRecordStart(savePath, fps, q, showtime, recordType); });
    return 0;
}

void CRemoteController::doRecordHold(int eventType) {
    // The watchdog's pending look is delivered later on this loop and finds
    // the recording held.
    m_timer.cancel();
    m_recording.holdByPage(eventType == eRecordStop);
}

void CRemoteController::doRecordStart(const std::wstring& savePath, int fps, int q, int showtime, int recordType) {
    std::shared_ptr<screen_recorder> recorder = m_recording.recorderForStart(m_wallClock);
    recorder->start_record(m_strTag, m_Identifier, savePath, fps, q, showtime, static_cast<eRecordType>(recordType),
                           m_hViewerWnd.load());
    m_timer.arm(kRecordWatchdog, [this] { onRecordWatchdog(); });
}

bool CRemoteController::StopScreenRecord() {
    // The recorder is the controller's; only the answer is read here, and the
    // stop itself runs on the controller's loop.
    bool recording = false;
    std::shared_ptr<screen_recorder> recorder = m_recording.recorder();
    bool paused = false;
    recording = recorder && recorder->is_recording(paused);
    // Only a running recording has a watchdog to end: a cancel delivers any
    // other pending arm at once, and the idle release that asks here would
    // run a restart that its page left waiting just before it stops the session.
    if (recording) {
        post([this] {
            m_timer.cancel();
            if (std::shared_ptr<screen_recorder> running = m_recording.recorder()) running->stop_record();
        });
    }
    return recording;
}

void CRemoteController::onRecordWatchdog() {
    // A recording that the page paused or stopped stays so.
    std::shared_ptr<screen_recorder> recorder = m_recording.recorder();
    if (!recorder || m_recording.isRecordHeldByPage()) return;
    bool paused = false;
    if (!recorder->is_recording(paused) || !isViewer.load()) return;
    if (viewerWindowValid()) {
        if (m_env->pump().isRecordPaused(m_nControllerId)) {
            if (!paused) recorder->pause_record();
        } else if (paused) {
            recorder->resume_record();
        }
        m_timer.arm(kRecordWatchdog, [this] { onRecordWatchdog(); });
    } else if (!paused) {
        recorder->pause_record();
    }
}

void CRemoteController::checkRemoteTimeout() {
    flushPartnerSummaries();
    if (m_DataConnState.eConnectState.load() != eConnectConnected || GetRemoteMode() == 0 || !isViewer.load() ||
        !m_env->pump().isWindowValid(m_nControllerId, m_hViewerWnd.load())) {
        return;
    }
    const uint64_t now = m_clock();
    WndMessagePump& pump = m_env->pump();
    ViewingTimeouts::PumpReadings readings;
    readings.active = pump.isActive(m_nControllerId);
    readings.lastInputAt = pump.getLastInputAt(m_nControllerId);
    const ViewingTimeouts::Verdict verdict = m_timeouts.check(now, readings);
    if (verdict.action == ViewingTimeouts::Action::Disconnect) {
        KLOG_ERROR(m_strTag, "checkRemoteTimeout")
            .kv("type", verdict.type)
            .kv("interval", m_timeouts.m_nNoticeInterval)
            .kv("msg", "stop timeout remote after interval seconds.");
        DisConnect();
    } else if (verdict.action == ViewingTimeouts::Action::Raise) {
        std::printf("%s, %" PRIu64 " - %" PRIu64 " > %lld \n",
                    verdict.type == eTimeoutInactive ? "inactive2" : "maxremote", now, verdict.since,
                    static_cast<long long>(verdict.limit));
        raiseTimeout(verdict.type, verdict.inactiveFlag);
    }
}

void CRemoteController::raiseTimeout(int type, int inactiveFlag) {
    const int64_t interval = m_timeouts.m_nNoticeInterval;
    char msg[96];
    if (type == eTimeoutInactive) {
        std::snprintf(msg, sizeof msg, "remote inactive time is more than %d seconds",
                      static_cast<int>(m_timeouts.m_nMaxInActiveSeconds));
    } else {
        std::snprintf(msg, sizeof msg, "remote control time is more than %d seconds",
                      static_cast<int>(m_timeouts.m_nMaxRemoteSeconds));
    }
    char text[192];
    std::snprintf(text, sizeof text, "{\"type\":%d, \"waitinterval\":%d, \"msg\":\"%s\"}", type,
                  static_cast<int>(interval), msg);
    NoticeEvent(eNoticeTimeout, util::utf8ToWide(text));
    const bool waits = interval != 0;
    KLOG_AT(waits ? ::loghelper::Warn : ::loghelper::Error, m_strTag, "checkRemoteTimeout")
        .kv("type", type)
        .kv("interval", interval)
        .kv("maxinactive", m_timeouts.m_nMaxInActiveSeconds)
        .kv("max_connection_time", m_timeouts.m_nMaxRemoteSeconds)
        .kv("inactive_flag", inactiveFlag)
        .kv("msg", waits ? "notice ui the timeout event." : "stop timeout remote right now.");
    if (!waits) DisConnect();
}
