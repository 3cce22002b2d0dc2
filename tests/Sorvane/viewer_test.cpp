// The viewer side of a session with a real viewer stand-in on the message
// pump and the real recording controller: recording start, pause and stop
// from the page, the recording watchdog, the idle check's stop of a running
// recording, and a viewer window that goes away. The session's clock is the
// test's, so the recordings' file names are known.
#include "session_support.h"

#include "pump_client.h"
#include "report_recorder.h"
#include "storage_support.h"
#include "utils/storage/HttpBase.h"
#include "utils/upload/screen_recorder.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

using testkit::waitFor;

namespace {

using namespace std::chrono_literals;

const uint64_t kEpochMs = 1700000000000ULL;

class ViewerTest : public ::testing::Test {
protected:
    ViewerTest() : registry(testOptions(clock)) {
        clock.now = kEpochMs;
        EXPECT_TRUE(waitFor([&] { return registry.pump().isListening(); }));
        viewer.reset(new PumpClient(registry.pump().getListenPort()));
    }
    ~ViewerTest() override { registry.pump().setWindowProbe(nullptr); }

    // A session whose viewer program registered its window with the pump.
    RemoteControllerPtr viewing(const std::wstring& id) {
        auto c = registry.getController(id, true);
        c->setRoleForTest(true, eControlServing);
        const std::string cid = std::to_string(c->getControllerId());
        EXPECT_TRUE(viewer->cmd("open " + cid));
        EXPECT_TRUE(viewer->cmd("send " + cid + " " + cid + "#3#1##"));
        EXPECT_TRUE(waitFor([&] { return c->viewerWindow() == WndMessagePump::kViewerHandle; }));
        return c;
    }
    // The viewer's own pause button.
    void viewerPause(CRemoteController& c, bool on) {
        const std::string cid = std::to_string(c.getControllerId());
        ASSERT_TRUE(viewer->cmd("send " + cid + " " + cid + "#1#" + (on ? "1" : "0") + "##"));
    }
    void windowGone() {
        registry.pump().setWindowProbe([](int, unsigned) { return false; });
    }
    static std::string path(const std::string& name) { return storage_test::tempHome() + "/RemoteRecord/" + name; }
    // The next report of the session's recorder: its state and file.
    void expectReport(const std::wstring& id, unsigned long state, const std::string& file) {
        ControllerReport r = reports.next(id, 10000);
        EXPECT_EQ(r.code, screen_recorder::kRecordMessage);
        EXPECT_EQ(r.lParam, state);
        EXPECT_EQ(r.text, file);
    }
    static bool recording(CRemoteController& c, bool* paused = nullptr) {
        auto recorder = c.recording().recorder();
        bool p = false;
        const bool on = recorder && recorder->is_recording(p);
        if (paused) *paused = p;
        return on;
    }
    // Runs what the loop holds now and what that posts in turn.
    static void settle(CRemoteController& c) {
        runOnLoop(c, [] {});
        runOnLoop(c, [] {});
    }
    static bool timerPending(CRemoteController& c) {
        bool pending = true;
        runOnLoop(c, [&] { pending = c.isTimerPending(); });
        return pending;
    }
    static int start(CRemoteController& c) { return c.RecordEvent(eRecordStart, L"", 5, 50, 1, eRecordTypeDefault); }
    // A viewing session whose page started a recording; file: its path.
    RemoteControllerPtr recordingSession(const std::wstring& id, std::string& file) {
        auto c = viewing(id);
        EXPECT_EQ(start(*c), 0);
        file = path(util::wideToUtf8(id) + "_1700000000.mp4");
        expectReport(id, eRecordNoticeStarted, file);
        expectReport(id, eRecordNoticeFinished, file);
        return c;
    }

    NoticeLog notices;  // first: the sessions may notice until the registry goes
    FakeClock clock;
    ProcessRegistry registry;
    ReportRecorder reports;  // after the registry: it takes the reports in its place
    std::unique_ptr<PumpClient> viewer;
};

TEST_F(ViewerTest, AStartNamesTheFileAndTheWatchdogFollowsTheViewersPause) {
    std::string file;
    auto c = recordingSession(L"rec", file);
    EXPECT_TRUE(recording(*c));

    viewerPause(*c, true);
    expectReport(L"rec", eRecordNoticePaused, file);
    viewerPause(*c, false);
    expectReport(L"rec", eRecordNoticeResumed, file);
    bool paused = true;
    EXPECT_TRUE(recording(*c, &paused));
    EXPECT_FALSE(paused);
}

TEST_F(ViewerTest, APauseOrStopFromThePageSticks) {
    struct Case {
        const wchar_t* id;
        int event;
        bool recordingAfter;
    };
    const Case cases[] = {{L"page-pause", eRecordPause, true}, {L"page-stop", eRecordStop, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(util::wideToUtf8(k.id));
        std::string file;
        auto c = recordingSession(k.id, file);

        // The cancel delivers the pending watchdog at once; the viewer is not
        // paused, yet the watchdog must neither resume nor re-arm.
        ASSERT_EQ(c->RecordEvent(k.event, L"", 0, 0, 0, eRecordTypeDefault), 0);
        settle(*c);
        if (k.event == eRecordPause) expectReport(k.id, eRecordNoticePaused, file);
        EXPECT_TRUE(reports.quietFor(k.id, 300));
        bool paused = false;
        EXPECT_EQ(recording(*c, &paused), k.recordingAfter);
        if (k.recordingAfter) {
            EXPECT_TRUE(paused);
        }
        EXPECT_FALSE(timerPending(*c));

        // The page starts again: a paused recording goes on under its old
        // name, a stopped one begins a new file; the watchdog runs again.
        clock.now += 5000;
        ASSERT_EQ(start(*c), 0);
        if (k.event == eRecordPause) {
            expectReport(k.id, eRecordNoticeResumed, file);
        } else {
            const std::string next = path(util::wideToUtf8(k.id) + "_1700000005.mp4");
            expectReport(k.id, eRecordNoticeStarted, next);
            expectReport(k.id, eRecordNoticeFinished, next);
        }
        EXPECT_TRUE(timerPending(*c));
        clock.now = kEpochMs;
    }
}

TEST_F(ViewerTest, TheIdleCheckStopsARecordingAndReleasesTheSessionAtTheNextCheck) {
    std::string file;
    auto c = recordingSession(L"idle", file);
    clock.now += CRemoteContainer::kIdleReleaseMs + 1;
    registry.doCheckDelete();
    EXPECT_EQ(registry.size(), 1u);  // kept once, its recording stopped
    settle(*c);
    EXPECT_FALSE(recording(*c));
    EXPECT_FALSE(timerPending(*c));
    registry.doCheckDelete();
    EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ViewerTest, AGoneViewerWindowPausesTheRecordingOnceAndRefusesANewStart) {
    std::string file;
    auto c = recordingSession(L"win", file);
    windowGone();
    expectReport(L"win", eRecordNoticePaused, file);  // at the next watchdog
    EXPECT_FALSE(timerPending(*c));                  // and no further one
    EXPECT_EQ(start(*c), 5);
}

TEST_F(ViewerTest, StatusQueryOffTheLoopHandsTheStopsOfAGoneWindowToTheLoop) {
    auto c = viewing(L"gone");
    std::thread::id loopThread;
    runOnLoop(*c, [&] {
        c->InitRemoteInfo(false, "127.0.0.1", 1, &NoticeLog::Notice, &notices);
        c->SetActive(eRemoteRoleViewer);
        c->setRoleForTest(true, eControlViewerControl);
        loopThread = std::this_thread::get_id();
    });
    windowGone();
    // The loop is held busy: stops run inline would show at once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    c->post([released] { released.wait(); });
    int state = -1;
    EXPECT_EQ(c->GetRemoteStatus(state), 11);
    EXPECT_EQ(c->viewerWindow(), 0u);
    EXPECT_EQ(c->GetRemoteStatus(state), 11);  // the handle is gone: nothing posted twice
    EXPECT_TRUE(notices.all().empty());
    release.set_value();

    const int stopped = notices.waitCode(eNoticeRemoteStopped);
    ASSERT_GE(stopped, 0);
    EXPECT_EQ(notices.threadOf(static_cast<std::size_t>(stopped)), loopThread);
    settle(*c);
    EXPECT_EQ(notices.codes(), std::vector<int>{eNoticeRemoteStopped});
    EXPECT_EQ(c->GetRemoteStatus(state), 0);
}

// The report service hears a viewer's notices when the session has a session
// id and a report URL; the time-out notice is the page's alone.
TEST_F(ViewerTest, AViewersNoticesGoToTheReportServiceButTheTimeoutNotice) {
    storage_test::HttpPeer service("");
    auto c = registry.getController(L"rep", true);
    const std::wstring url = util::utf8ToWide(service.url("/svc/rep"));
    runOnLoop(*c, [&] {
        c->InitRemoteInfo(false, "127.0.0.1", 1, &NoticeLog::Notice, &notices);
        c->setRoleForTest(true, eControlServing);
        c->SetParam(eParamSessionId, L"sid-7");
        c->SetParam(eParamReportUrl, url);
        c->NoticeEvent(eNoticeTimeout, L"{}");
        clock.now += 3000;
        c->NoticeEvent(eNoticeRemoteViewerSuccess, L"remoteviewersuccess| conntype=transfer| secure=origin");
        c->SetParam(eParamReportUrl, L"");
        c->NoticeEvent(eNoticeRemoteStopped, L"not reported");
        c->SetParam(eParamReportUrl, url);
        clock.now += 5000;
        c->NoticeEvent(eNoticeRemoteStopped, L"remotestopped");
    });
    EXPECT_EQ(notices.codes(), (std::vector<int>{eNoticeTimeout, eNoticeRemoteViewerSuccess, eNoticeRemoteStopped,
                                                 eNoticeRemoteStopped}));

    namespace pt = boost::property_tree;
    auto requests = [&] {
        CHttpBase http;
        std::string headers, body;
        if (http.doRequest(service.url("/requests?key=rep"), "", "", "", headers, body) != 0) return pt::ptree();
        return storage_test::parseJson(body).get_child("requests", pt::ptree());
    };
    ASSERT_TRUE(waitFor([&] { return requests().size() >= 2; }));
    std::vector<std::string> types;
    for (const auto& r : requests()) {
        types.push_back(r.second.get_child("query").get_child("remotetype").front().second.data());
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"3", "4"}));
    for (const auto& r : requests()) {
        const pt::ptree& q = r.second.get_child("query");
        auto value = [&](const char* key) { return q.get_child(key).front().second.data(); };
        EXPECT_EQ(value("sessionid"), "sid-7");
        EXPECT_EQ(value("identifier"), "rep");
        EXPECT_EQ(value("transid"), c->getTag());
        // The viewing began at notice 3, three seconds after the epoch mark.
        if (value("remotetype") == "4") {
            EXPECT_EQ(value("notice"), "remotestopped");
            EXPECT_EQ(value("starttime"), "1700000003");
        }
    }
}

// The viewer reports itself active on every tick, so only its last input
// can raise the inactivity time-out: 60 s after that input, not after the
// clock that the activity keeps restarting. The viewer tells that time on
// the wall clock, which may have been set back meanwhile.
TEST_F(ViewerTest, AnActiveViewerTimesOutOnlyByItsLastInput) {
    struct Case {
        const wchar_t* id;
        int64_t wallStep;
    };
    for (const Case& k : {Case{L"idle-input", 0}, Case{L"idle-input-set-back", -3600 * 1000}}) {
        SCOPED_TRACE(util::wideToUtf8(k.id));
        clock.wallStep = 0;
        const std::size_t before = notices.all().size();
        auto c = viewing(k.id);
        const std::string cid = std::to_string(c->getControllerId());
        registry.setAutoDelOldController(0);
        runOnLoop(*c, [&] {
            c->InitRemoteInfo(false, "127.0.0.1", 1, &NoticeLog::Notice, &notices);
            c->SetActive(eRemoteRoleViewer);
            c->dataConnStateForTest().eConnectState.store(eConnectConnected);
            c->SetParam(eParamNoticeInterval, L"30");
            c->SetParam(eParamMaxInactiveSeconds, L"60");  // the last input is now
        });
        auto tick = [&](uint64_t advanceMs) {
            clock.now += advanceMs;
            registry.onTimer();
            runOnLoop(*c, [] {});
        };
        tick(0);
        tick(30000);
        clock.wallStep = k.wallStep;
        const uint64_t input = clock.now.load() + static_cast<uint64_t>(k.wallStep);
        ASSERT_TRUE(viewer->cmd("send " + cid + " " + cid + "#2#" + std::to_string(input) + "##"));
        ASSERT_TRUE(waitFor([&] { return registry.pump().getLastInputTime(c->getControllerId()) == input; }));
        tick(60000);
        EXPECT_EQ(notices.all().size(), before);  // a notice comes on the loop, within the tick
        tick(1);
        const int at = notices.waitCode(eNoticeTimeout, before);
        ASSERT_GE(at, 0);
        EXPECT_EQ(notices.all()[at].second,
                  R"({"type":1, "waitinterval":30, "msg":"remote inactive time is more than 60 seconds"})");
        runOnLoop(*c, [&] { c->SetParam(eParamMaxInactiveSeconds, L"0"); });  // its time-out no longer waits
    }
}

// The page's recording calls and the idle check's stop come from threads of
// their own while the watchdog and the viewer's pause work on the loop; the
// thread-sanitizer build checks the hand-over.
TEST_F(ViewerTest, RecordingCallsFromOtherThreadsMeetTheWatchdogOnTheLoop) {
    auto c = viewing(L"race");
    std::thread page([&] {
        const int events[] = {eRecordStart, eRecordPause, eRecordStart, eRecordStop};
        for (int i = 0; i < 200; ++i) {
            EXPECT_NE(c->RecordEvent(events[i % 4], L"", 5, 50, 1, eRecordTypeDefault), 10);
        }
    });
    std::thread housekeeping([&] {
        for (int i = 0; i < 200; ++i) {
            c->StopScreenRecord();
            int state = 0;
            c->GetRemoteStatus(state);
        }
    });
    viewerPause(*c, true);
    viewerPause(*c, false);
    page.join();
    housekeeping.join();
    ASSERT_EQ(c->RecordEvent(eRecordStop, L"", 0, 0, 0, eRecordTypeDefault), 0);
    settle(*c);
    EXPECT_FALSE(recording(*c));
    EXPECT_FALSE(timerPending(*c));
}

}  // namespace
