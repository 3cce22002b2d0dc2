#include "screen_recorder.h"

#include "loghelper.h"
#include "util.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// The identifier comes from the page: as part of a file name it must not
// reach outside the recording folder.
std::wstring fileNamePart(std::wstring identifier) {
    for (wchar_t& c : identifier) {
        if (c == L'/' || c == L'\\' || c == L'\0')
            c = L'_';
    }
    return identifier;
}

int clampToInt(int64_t value) {
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

screen_recorder::screen_recorder() : screen_recorder(Clock()) {}

screen_recorder::screen_recorder(Clock clock) : IOServiceBase(1), m_clock(std::move(clock)) {}

screen_recorder::~screen_recorder() {
    // The last owner may be work on the recorder's own loop, which is never
    // joined from itself.
    stopAndJoin();
}

time_t screen_recorder::now() const { return m_clock ? m_clock() : ::time(nullptr); }

std::wstring screen_recorder::filePath(const std::wstring& identifier, const std::wstring& savePath) const {
    std::wstring timeText = util::utf8ToWide(std::to_string(static_cast<int64_t>(now())));
    boost::algorithm::erase_all(timeText, L",");
    const std::wstring name = fileNamePart(identifier) + L"_" + timeText + L".mp4";
    if (savePath.empty())
        return util::getHomeSubDir(L"RemoteRecord") + name;
    std::wstring path = savePath + L"\\" + name;
    boost::algorithm::replace_all(path, L"\\\\", L"\\");
    return path;
}

std::string screen_recorder::currentPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strPath;
}

void screen_recorder::report(eRecordNotice notice, const std::string& pathUtf8) {
    std::shared_ptr<screen_recorder> self = shared_from_this();
    boost::asio::post(getIoService(), [self, notice, pathUtf8] {
        self->notifyWrapperMessage(kRecordMessage, notice, pathUtf8);
    });
}

int screen_recorder::start_record(const std::string& tag, const std::wstring& identifier,
                                  const std::wstring& savePath, int fps, int quality, int showtime,
                                  eRecordType recordType, unsigned long hwnd) {
    std::wstring path;
    try {
        path = filePath(identifier, savePath);
    } catch (const boost::filesystem::filesystem_error& error) {
        KLOG_ERROR(tag, "screen_recorder::start_record")
            .kv("identifier", util::wideToUtf8(identifier))
            .kv("error", error.code())
            .kv("msg", "no folder for recordings");
        return 0;
    }
    const std::string pathUtf8 = util::wideToUtf8(path);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strTag = tag;
    }
    // Reports read the identifier on the loop; it changes there, before them.
    std::shared_ptr<screen_recorder> self = shared_from_this();
    boost::asio::post(getIoService(), [self, identifier] { self->setIdentifier(identifier); });

    KLOG_INFO(tag, "screen_recorder::start_record")
        .kv("isStop", m_bStop.load())
        .kv("isPause", m_bPause.load())
        .kv("identifier", util::wideToUtf8(identifier))
        .kv("fps", fps)
        .kv("quality", quality)
        .kv("showtime", showtime)
        .kv("recordType", static_cast<int>(recordType))
        .kv("pathEmpty", savePath.empty())
        .kv("filePath", pathUtf8);

    bool stopped = true;
    if (m_bStop.compare_exchange_strong(stopped, false)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nFps = fps;
            m_nQuality = quality;
            m_nShowTime = showtime;
            m_eRecordType = recordType;
            m_hWnd = hwnd;
            m_wstrPath = path;
            m_strPath = pathUtf8;
        }
        m_bPause = false;
        boost::asio::post(getIoService(), [self, pathUtf8] { self->recording(pathUtf8); });
    } else {
        report(eRecordNoticeResumed, currentPath());
        m_bPause = false;
    }
    return 0;
}

void screen_recorder::recording(const std::string& pathUtf8) {
    std::string tag;
    eRecordType recordType;
    unsigned long hwnd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tag = m_strTag;
        recordType = m_eRecordType;
        hwnd = m_hWnd;
    }
    KLOG_INFO(tag, "screen_recorder::recording")
        .kv("eRecordType", static_cast<int>(recordType))
        .kv("hwnd", hwnd)
        .kv("path", pathUtf8)
        .kv("msg", "start");
    notifyWrapperMessage(kRecordMessage, eRecordNoticeStarted, pathUtf8);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tStartTime = now();
        m_nRecordedSeconds = 0;
    }
    // The flags were set by the start; setting them again here would undo a
    // stop that came in between.
    KLOG_INFO(tag, "screen_recorder::recording").kv("msg", "end");
    notifyWrapperMessage(kRecordMessage, eRecordNoticeFinished, pathUtf8);
}

int screen_recorder::stop_record() {
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tag = m_strTag;
    }
    KLOG_INFO(tag, "screen_recorder::stop_record");
    m_bStop = true;
    return 0;
}

int screen_recorder::pause_record() {
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tag = m_strTag;
    }
    KLOG_INFO(tag, "screen_recorder::pause_record");
    bool paused = false;
    if (!m_bStop && m_bPause.compare_exchange_strong(paused, true))
        report(eRecordNoticePaused, currentPath());
    return 0;
}

int screen_recorder::resume_record() {
    bool paused = true;
    if (!m_bStop && m_bPause.compare_exchange_strong(paused, false))
        report(eRecordNoticeResumed, currentPath());
    return 0;
}

bool screen_recorder::is_recording(bool& paused) {
    paused = m_bPause;
    return !m_bStop;
}

void screen_recorder::get_record_time(time_t& start, int& sinceStart, int& recorded) {
    std::lock_guard<std::mutex> lock(m_mutex);
    start = m_tStartTime;
    // A wall clock stepped back since the start reads as no time passed.
    sinceStart = clampToInt(std::max<int64_t>(0, static_cast<int64_t>(now()) - static_cast<int64_t>(m_tStartTime)));
    recorded = m_nRecordedSeconds;
}
