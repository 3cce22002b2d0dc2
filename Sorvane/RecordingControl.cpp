#include "RecordingControl.h"

#include "utils/upload/screen_recorder.h"

#include <ctime>

std::shared_ptr<screen_recorder> RecordingControl::recorderForStart(const WallClock& wallClock) {
    m_isRecordHeldByPage = false;
    if (!m_pRecorder) {
        // The recording's file is named from the session's wall clock, in seconds.
        WallClock clock = wallClock;
        auto recorder = std::make_shared<screen_recorder>([clock] { return static_cast<time_t>(clock() / 1000); });
        std::atomic_store(&m_pRecorder, recorder);
    }
    return m_pRecorder;
}

void RecordingControl::holdByPage(bool stop) {
    m_isRecordHeldByPage = true;
    if (!m_pRecorder) return;
    if (stop) {
        m_pRecorder->stop_record();
    } else {
        m_pRecorder->pause_record();
    }
}
