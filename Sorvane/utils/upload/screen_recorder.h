#pragma once
// The recording controller of one session. It names each recording's file and
// reports the recording's state (eRecordNotice) to its controller as
// message 8043; it captures nothing, so a start reports "started" and at
// once "finished".

#include "CommunicateBase.h"
#include "IOServicePool.h"
#include "RemoteTypes.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>


// Owned by a shared pointer: work posted onto its loop holds it.
class screen_recorder : public CommunicateBase,
                        public IOServiceBase,
                        public std::enable_shared_from_this<screen_recorder> {
public:
    // The current Unix time in seconds.
    using Clock = std::function<time_t()>;

    screen_recorder();
    explicit screen_recorder(Clock clock);
    virtual ~screen_recorder();

    // Always 0. A recording that runs already is resumed instead; the new
    // name is then not used.
    int start_record(const std::string& tag, const std::wstring& identifier, const std::wstring& savePath, int fps,
                     int quality, int showtime, eRecordType recordType, unsigned long hwnd);
    // The recording of one start, on the recorder's loop.
    void recording(const std::string& pathUtf8);
    int stop_record();
    int pause_record();
    int resume_record();
    // True while a recording runs (until stop_record), paused or not.
    bool is_recording(bool& paused);
    void get_record_time(time_t& start, int& sinceStart, int& recorded);

    static constexpr unsigned kRecordMessage = UM_RECORD_STATE;

private:
    time_t now() const;
    std::wstring filePath(const std::wstring& identifier, const std::wstring& savePath) const;
    std::string currentPath() const;
    // Reports go through the loop, so they reach the controller in the order
    // of the calls that made them.
    void report(eRecordNotice notice, const std::string& pathUtf8);

    Clock m_clock;
    std::atomic<bool> m_bPause{true};
    std::atomic<bool> m_bStop{true};

    mutable std::mutex m_mutex;  // the fields below
    int m_nFps = 3;
    int m_nQuality = 46;
    int m_nShowTime = 1;
    eRecordType m_eRecordType = static_cast<eRecordType>(0);  // passed through, never interpreted
    unsigned long m_hWnd = 0;
    std::wstring m_wstrPath;
    std::string m_strPath;
    std::string m_strTag;
    time_t m_tStartTime = 0;
    int m_nRecordedSeconds = 0;
};
