// The recording controller: its file names, and the 8043 reports it hands to
// the controller through the report seam, with the clock injected.

#include "controller_report.h"
#include "screen_recorder.h"
#include "storage_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

using namespace storage_test;

namespace {

struct Seen {
    std::wstring identifier;
    unsigned code;
    unsigned long lParam;
    std::string text;
};

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setControllerReportSink([this](const std::wstring& identifier, const ControllerReport& report) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back({identifier, report.code, report.lParam, report.text});
            m_cv.notify_all();
            return true;
        });
        m_recorder = std::make_shared<screen_recorder>([this] { return m_now.load(); });
    }
    void TearDown() override {
        m_recorder.reset();
        setControllerReportSink(nullptr);
    }

    // The lParams of the reports once `count` arrived, then nothing further
    // for a short while.
    std::vector<unsigned long> reports(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen.size() >= count; });
        m_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_seen.size() > count; });
        std::vector<unsigned long> params;
        for (const Seen& s : m_seen)
            params.push_back(s.lParam);
        return params;
    }
    std::vector<Seen> takeSeen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_seen, {});
    }
    void start(const std::wstring& identifier = L"abc", const std::wstring& savePath = L"") {
        EXPECT_EQ(m_recorder->start_record("tag", identifier, savePath, 5, 50, 1, eRecordTypeDefault, 0), 0);
    }
    static std::string recordFolder() { return tempHome() + "/RemoteRecord/"; }

    std::atomic<time_t> m_now{1700000000};
    std::shared_ptr<screen_recorder> m_recorder;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
};

using V = std::vector<unsigned long>;

TEST_F(RecorderTest, StateReportsFollowStartPauseResumeStop) {
    bool paused = true;
    EXPECT_FALSE(m_recorder->is_recording(paused));

    start();
    EXPECT_EQ(reports(2), (V{eRecordNoticeStarted, eRecordNoticeFinished}));
    const std::vector<Seen> first = takeSeen();
    const std::string path = recordFolder() + "abc_1700000000.mp4";
    for (const Seen& s : first) {
        EXPECT_EQ(s.identifier, L"abc");
        EXPECT_EQ(s.code, screen_recorder::kRecordMessage);
        EXPECT_EQ(s.text, path);
    }
    EXPECT_TRUE(m_recorder->is_recording(paused));
    EXPECT_FALSE(paused);
    time_t startTime = 0;
    int sinceStart = -1, recorded = -1;
    m_recorder->get_record_time(startTime, sinceStart, recorded);
    EXPECT_EQ(startTime, 1700000000);
    EXPECT_EQ(sinceStart, 0);
    EXPECT_EQ(recorded, 0);
    m_now = 1700000042;
    m_recorder->get_record_time(startTime, sinceStart, recorded);
    EXPECT_EQ(sinceStart, 42);
    // The system clock stepped back an hour: no time reads as passed.
    m_now = 1700000000 - 3600;
    m_recorder->get_record_time(startTime, sinceStart, recorded);
    EXPECT_EQ(sinceStart, 0);
    m_now = 1700000042;

    // A second start while running only resumes, under the first name.
    start();
    m_recorder->pause_record();
    m_recorder->pause_record();
    EXPECT_TRUE(m_recorder->is_recording(paused));
    EXPECT_TRUE(paused);
    m_recorder->resume_record();
    m_recorder->resume_record();
    EXPECT_EQ(reports(3), (V{eRecordNoticeResumed, eRecordNoticePaused, eRecordNoticeResumed}));
    for (const Seen& s : takeSeen())
        EXPECT_EQ(s.text, path);

    // Stopped: no report, and pause and resume do nothing.
    m_recorder->stop_record();
    m_recorder->pause_record();
    m_recorder->resume_record();
    EXPECT_FALSE(m_recorder->is_recording(paused));
    EXPECT_EQ(reports(0), V{});

    // A new start names a new file.
    start();
    EXPECT_EQ(reports(2), (V{eRecordNoticeStarted, eRecordNoticeFinished}));
    EXPECT_EQ(takeSeen().front().text, recordFolder() + "abc_1700000042.mp4");
}

TEST_F(RecorderTest, FileNamesStayInsideTheirFolder) {
    struct Case {
        const char* what;
        std::wstring identifier;
        std::wstring savePath;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", L"abc", L"", recordFolder() + "abc_1700000000.mp4"},
        {"save path, doubled backslash", L"abc", L"D:\\rec\\", "D:\\rec\\abc_1700000000.mp4"},
        {"climbing out", L"../../x", L"", recordFolder() + ".._.._x_1700000000.mp4"},
        {"backslash and NUL", std::wstring(L"a\\b") + L'\0' + L"c/", L"", recordFolder() + "a_b_c__1700000000.mp4"},
        {"non-ASCII", L"\u00e9t\u00e9", L"", recordFolder() + "\xc3\xa9t\xc3\xa9_1700000000.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.identifier, c.savePath);
        reports(2);
        const std::vector<Seen> seen = takeSeen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].text, c.expected);
        EXPECT_EQ(seen[0].identifier, c.identifier);
        m_recorder->stop_record();
    }
}

TEST_F(RecorderTest, StopBeforeTheRecordingRanIsNotUndone) {
    // Hold the recorder's loop so that the recording runs after the stop.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    boost::asio::post(m_recorder->getIoService(), [released] { released.wait(); });
    start();
    m_recorder->stop_record();
    release.set_value();
    EXPECT_EQ(reports(2), (V{eRecordNoticeStarted, eRecordNoticeFinished}));
    bool paused = false;
    EXPECT_FALSE(m_recorder->is_recording(paused));
}

TEST_F(RecorderTest, NoRecordingWithoutItsFolder) {
    const std::string home = tempHome();
    const std::string blocker = home + "/not-a-folder";
    writeFile(blocker, "x");
    setenv("HOME", blocker.c_str(), 1);
    start();
    setenv("HOME", home.c_str(), 1);
    bool paused = false;
    EXPECT_FALSE(m_recorder->is_recording(paused));
    EXPECT_EQ(reports(0), V{});
}

}  // namespace
