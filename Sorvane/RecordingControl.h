#pragma once
// The viewing side's recording of one session: the recorder (made at the
// page's first start and kept for the session), whether the page holds it
// paused or stopped, and where the finished recording and the session's
// events are sent.
//
// Threads: owned by the controller's loop; recorder() may be called from any
// thread (the recorder pointer is stored and read atomically).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class screen_recorder;

class RecordingControl {
public:
    using WallClock = std::function<uint64_t()>;

    // The page starts a recording: it is no longer held, and the recorder,
    // made now when there is none yet, names its files from wallClock (ms).
    std::shared_ptr<screen_recorder> recorderForStart(const WallClock& wallClock);
    // The page stops or pauses the recording; it stays so until its next start.
    void holdByPage(bool stop);
    bool isRecordHeldByPage() const { return m_isRecordHeldByPage; }
    // Null until the first start.
    std::shared_ptr<screen_recorder> recorder() const { return std::atomic_load(&m_pRecorder); }

    // A finished recording is uploaded only when both are known.
    bool uploadsRecordings() const { return !sessionid.empty() && !mp4url.empty(); }
    // Session events are reported only when both are known.
    bool reportsEvents() const { return !sessionid.empty() && !m_strReportUrl.empty(); }

    std::string m_strReportUrl;
    std::string mp4url;
    std::string sessionid;

private:
    std::shared_ptr<screen_recorder> m_pRecorder;
    bool m_isRecordHeldByPage = false;
};
