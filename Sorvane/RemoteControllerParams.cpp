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

const std::chrono::milliseconds kRecordWatchdog(2000);

// A limit in seconds as milliseconds. The page may give any number: one whose
// milliseconds do not fit stays the longest wait rather than wrapping round
// to a few milliseconds (a negative one reads as unsigned, so never as well).
uint64_t limitMs(int64_t seconds) {
    const uint64_t s = static_cast<uint64_t>(seconds);
    return s > UINT64_MAX / 1000 ? UINT64_MAX : s * 1000;
}

}  // namespace

void CRemoteController::SetParam(const int type, const std::wstring& valueText) {
    const long n = util::wtoi(valueText);
    const uint64_t now = m_clock();
    switch (type) {
    case eParamReportUrl:
    case eParamMp4Url:
    case eParamSessionId: {
        if (valueText == L"undefined") break;
        std::string& member = type == eParamReportUrl ? m_strReportUrl : type == eParamMp4Url ? mp4url : sessionid;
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
        m_nInactiveBaseMs = now;
        m_nRemoteBaseMs = now;
        KLOG_INFO(m_strTag, "CRemoteController::setMaxRemoteSeconds").kv("seconds", n).kv("flag", currtimeouttype);
        m_nMaxRemoteSeconds = n;
        if (n == 0) currtimeouttype = eTimeoutNone;
        break;
    case eParamMaxInactiveSeconds:
        m_env->pump().setLastInputTime(m_nControllerId, m_wallClock());
        KLOG_INFO(m_strTag, "CRemoteController::setMaxInActiveSeconds").kv("seconds", n).kv("flag", currtimeouttype);
        m_nMaxInActiveSeconds = n;
        if (n == 0) currtimeouttype = eTimeoutNone;
        break;
    case eParamNoticeInterval:
        KLOG_INFO(m_strTag, "CRemoteController::setAutoCloseAfterNoticeInterval").kv("seconds", n);
        m_nNoticeInterval = n;
        break;
    case eParamContinueAfterTimeout:
        KLOG_INFO(m_strTag, "CRemoteController::setContinueWhenTimeout")
            .kv("type", n)
            .kv("currtimeouttype", currtimeouttype);
        if (n == eTimeoutInactive) m_nInactiveBaseMs = now;
        if (n == eTimeoutSessionLength) m_nRemoteBaseMs = now;
        currtimeouttype = eTimeoutNone;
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
    if (forbidrecord.load()) {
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
    m_isRecordHeldByPage = true;
    m_timer.cancel();
    if (!m_pRecorder) return;
    if (eventType == eRecordStop) {
        m_pRecorder->stop_record();
    } else {
        m_pRecorder->pause_record();
    }
}

void CRemoteController::doRecordStart(const std::wstring& savePath, int fps, int q, int showtime, int recordType) {
    m_isRecordHeldByPage = false;
    if (!m_pRecorder) {
        // The recording's file is named from the session's wall clock, in seconds.
        Clock clock = m_wallClock;
        auto recorder = std::make_shared<screen_recorder>([clock] { return static_cast<time_t>(clock() / 1000); });
        std::atomic_store(&m_pRecorder, recorder);
    }
    m_pRecorder->start_record(m_strTag, m_Identifier, savePath, fps, q, showtime,
                              static_cast<eRecordType>(recordType), m_hViewerWnd.load());
    m_timer.arm(kRecordWatchdog, [this] { onRecordWatchdog(); });
}

bool CRemoteController::StopScreenRecord() {
    // The recorder is the controller's; only the answer is read here, and the
    // stop itself runs on the controller's loop.
    bool recording = false;
    std::shared_ptr<screen_recorder> recorder = std::atomic_load(&m_pRecorder);
    bool paused = false;
    recording = recorder && recorder->is_recording(paused);
    // Only a running recording has a watchdog to end: a cancel delivers any
    // other pending arm at once, and the idle release that asks here would
    // run a restart that its page left waiting just before it stops the session.
    if (recording) {
        post([this] {
            m_timer.cancel();
            if (m_pRecorder) m_pRecorder->stop_record();
        });
    }
    return recording;
}

void CRemoteController::onRecordWatchdog() {
    // A recording that the page paused or stopped stays so.
    if (!m_pRecorder || m_isRecordHeldByPage) return;
    bool paused = false;
    if (!m_pRecorder->is_recording(paused) || !isViewer.load()) return;
    if (viewerWindowValid()) {
        if (m_env->pump().isRecordPaused(m_nControllerId)) {
            if (!paused) m_pRecorder->pause_record();
        } else if (paused) {
            m_pRecorder->resume_record();
        }
        m_timer.arm(kRecordWatchdog, [this] { onRecordWatchdog(); });
    } else if (!paused) {
        m_pRecorder->pause_record();
    }
}

void CRemoteController::checkRemoteTimeout() {
    if (m_DataConnState.eConnectState.load() != eConnectConnected || GetRemoteMode() == 0 || !isViewer.load() ||
        !m_env->pump().isWindowValid(m_nControllerId, m_hViewerWnd.load())) {
        return;
    }
    const uint64_t now = m_clock();
    if (currtimeouttype != eTimeoutNone) {
        if (now - m_nTimeoutNoticeMs > limitMs(m_nNoticeInterval)) {
            KLOG_ERROR(m_strTag, "checkRemoteTimeout")
                .kv("type", currtimeouttype)
                .kv("interval", m_nNoticeInterval)
                .kv("msg", "stop timeout remote after interval seconds.");
            DisConnect();
        }
        return;
    }
    if (m_nMaxInActiveSeconds != 0) {
        const uint64_t limit = limitMs(m_nMaxInActiveSeconds);
        if (m_nInactiveBaseMs == 0) m_nInactiveBaseMs = now;
        WndMessagePump& pump = m_env->pump();
        if (pump.isActive(m_nControllerId)) {
            m_nInactiveBaseMs = now;
        } else if (now > m_nInactiveBaseMs && now - m_nInactiveBaseMs > limit) {
            std::printf("inactive2, %" PRIu64 " - %" PRIu64 " > %lld \n", now, m_nInactiveBaseMs,
                        static_cast<long long>(limit));
            raiseTimeout(eTimeoutInactive, 1, now);
            return;
        }
        const uint64_t last = pump.getLastInputAt(m_nControllerId);
        if (now > last && now - last > limit) {
            std::printf("inactive2, %" PRIu64 " - %" PRIu64 " > %lld \n", now, last, static_cast<long long>(limit));
            raiseTimeout(eTimeoutInactive, 2, now);
            return;
        }
    }
    if (m_nMaxRemoteSeconds != 0) {
        const uint64_t limit = limitMs(m_nMaxRemoteSeconds);
        if (now - m_nRemoteBaseMs > limit) {
            std::printf("maxremote, %" PRIu64 " - %" PRIu64 " > %lld \n", now, m_nRemoteBaseMs,
                        static_cast<long long>(limit));
            raiseTimeout(eTimeoutSessionLength, 0, now);
        }
    }
}

void CRemoteController::raiseTimeout(int type, int inactiveFlag, uint64_t now) {
    currtimeouttype = type;
    m_nTimeoutNoticeMs = now;
    char msg[96];
    if (type == eTimeoutInactive) {
        std::snprintf(msg, sizeof msg, "remote inactive time is more than %d seconds",
                      static_cast<int>(m_nMaxInActiveSeconds));
    } else {
        std::snprintf(msg, sizeof msg, "remote control time is more than %d seconds",
                      static_cast<int>(m_nMaxRemoteSeconds));
    }
    char text[192];
    std::snprintf(text, sizeof text, "{\"type\":%d, \"waitinterval\":%d, \"msg\":\"%s\"}", type,
                  static_cast<int>(m_nNoticeInterval), msg);
    NoticeEvent(eNoticeTimeout, util::utf8ToWide(text));
    const bool waits = m_nNoticeInterval != 0;
    KLOG_AT(waits ? ::loghelper::Warn : ::loghelper::Error, m_strTag, "checkRemoteTimeout")
        .kv("type", type)
        .kv("interval", m_nNoticeInterval)
        .kv("maxinactive", m_nMaxInActiveSeconds)
        .kv("max_connection_time", m_nMaxRemoteSeconds)
        .kv("inactive_flag", inactiveFlag)
        .kv("msg", waits ? "notice ui the timeout event." : "stop timeout remote right now.");
    if (!waits) DisConnect();
}
