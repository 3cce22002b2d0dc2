// A stop is final. Two controllers of one session, joined through the test
// relay and running the fake sibling programs: the driving side serves, the
// other views. While a start waits on the driving side (its page's restart,
// a reconnection's timer, or the reconnection's answer from the network
// loop), the session is stopped: by that side's page, by its page's
// disconnect, by the partner, or by the registry's idle release. Nothing
// may bring it back: no readiness message (7997), no new connection, no
// sibling program and no "connected" or success notice to the page.
#include "session_support.h"

#include "LauncherTestSupport.h"
#include "partner_text.h"
#include "relay_process.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <memory>

using testkit::waitFor;

namespace {

using namespace std::chrono_literals;

enum class Stop { Page, PageDisConnect, Partner, IdleRelease };
enum class Waiting { Restart, ReconnectTimer, ReconnectAnswer };

struct Row {
    Stop stop;
    Waiting waiting;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    static const char* const stops[] = {"PageStop", "PageDisConnect", "PartnerStop", "IdleRelease"};
    static const char* const waits[] = {"RestartWaits", "ReconnectTimerWaits", "ReconnectAnswerWaits"};
    return std::string(stops[static_cast<int>(info.param.stop)]) + "While" +
           waits[static_cast<int>(info.param.waiting)];
}

// A reconnection waits long enough for the stop to come first, also when
// the partner's stop comes through the relay.
std::string settings(Waiting waiting) {
    return std::string("c=1&d=1&h=1&i=5&j=") + (waiting == Waiting::ReconnectTimer ? "3000" : "1500");
}

class StopIsFinal : public ::testing::TestWithParam<Row> {
protected:
    StopIsFinal() : registry(testOptions(clock)) {}
    ~StopIsFinal() override {
        releaseNet();
        registry.shutdown();
    }

    RemoteControllerPtr open(const std::string& id, bool driver, NoticeLog& log) {
        auto c = registry.getController(util::utf8ToWide(id), true);
        CRemoteController* raw = c.get();
        const int port = relay.plainPort();
        runOnLoop(*c, [raw, driver, port, &log] {
            raw->InitRemoteInfo(driver, "127.0.0.1", port, &NoticeLog::Notice, &log);
        });
        return c;
    }
    // The driving side serves, the other views; both programs run.
    void startSession() {
        const std::string name = rowName(::testing::TestParamInfo<Row>(GetParam(), 0));
        key = name + "-a";
        relay.setReply(key, settings(GetParam().waiting));
        relay.setReply(name + "-b", settings(GetParam().waiting));
        Json::Value alias;
        alias["op"] = "alias";
        alias["key"] = name + "-b";
        alias["to"] = key;
        relay.request(alias);
        a = open(key, true, pageA);
        b = open(name + "-b", false, pageB);
        runOnLoop(*b, [this] { b->StartRemote(true, true, 1, L"viewer", L"server"); });
        runOnLoop(*a, [this] { a->StartRemote(false, false, 1, L"server", L"viewer"); });
        auto heard = [this](int code) { return pageA.waitCode(code, 0, 0ms) >= 0; };
        ASSERT_TRUE(waitFor([&] { return heard(eNoticeRemoteSuccess) || heard(eNoticeConnectLocalServerFailed); },
                              60s));
        if (heard(eNoticeConnectLocalServerFailed)) {
            GTEST_SKIP() << "the screen server did not listen within the launcher's wait (a loaded machine)";
        }
        ASSERT_GE(pageB.waitCode(eNoticeRemoteViewerSuccess, 0, 60s), 0);
        // A server not yet seen running when the launcher looks is started once more.
        ASSERT_TRUE(waitFor([&] { return !fakes.launches("drellmont").empty(); }));
    }

    std::vector<RelayProcess::Frame> framesOf(const std::string& from, int cmd) {
        std::vector<RelayProcess::Frame> out;
        for (auto& f : relay.frames(key, from))
            if (f.cmd == cmd) out.push_back(std::move(f));
        return out;
    }
    int readinessSent() { return static_cast<int>(framesOf("c", UM_DRIVER_READY).size()); }
    int driverHandshakes() {
        int n = 0;
        const Json::Value transcript = relay.transcript(key);
        for (const auto& h : transcript["handshakes"]) n += h["kind"].asString() == "c";
        return n;
    }
    bool pending(bool reconnect) {
        bool on = false;
        runOnLoop(*a, [&] { on = reconnect ? a->isReconnectPending() : a->isTimerPending(); });
        return on;
    }
    void flushNet() {
        std::promise<void> done;
        boost::asio::post(registry.getNetService(), [&] { done.set_value(); });
        done.get_future().wait_for(10s);
    }

    // The main pair's channel ends at the relay: both sides start reconnecting.
    void dropDataChannel() {
        const auto relayTexts = framesOf("c", UM_NOTICE_DATA_CONN);
        ASSERT_FALSE(relayTexts.empty());
        partner_text::RelayText text;
        ASSERT_TRUE(partner_text::readRelayText(relayTexts.back().data, text));
        Json::Value drop;
        drop["op"] = "data_drop";
        drop["key"] = text.key;
        drop["index"] = "all";
        ASSERT_TRUE(relay.request(drop)["ok"].asBool());
        ASSERT_TRUE(waitFor([&] { return pending(true); })) << "no reconnection armed";
    }
    // Holds the network loop until releaseNet: what is posted there waits.
    void holdNet() {
        auto started = std::make_shared<std::promise<void>>();
        auto future = started->get_future();
        netHeld = std::make_shared<std::promise<void>>();
        boost::asio::post(registry.getNetService(), [started, release = netHeld->get_future().share()] {
            started->set_value();
            release.wait_for(30s);
        });
        future.wait();
    }
    void releaseNet() {
        if (netHeld) netHeld->set_value();
        netHeld.reset();
    }

    void makeStartWait() {
        switch (GetParam().waiting) {
        case Waiting::Restart:
            break;  // comes with the stop
        case Waiting::ReconnectTimer:
            dropDataChannel();
            break;
        case Waiting::ReconnectAnswer:
            // The attempt runs and asks the network loop whether the command
            // socket is open; the answer waits behind the held loop.
            dropDataChannel();
            holdNet();
            ASSERT_TRUE(waitFor([&] { return !pending(true); })) << "the attempt did not run";
            break;
        }
    }

    // The page starts again while serving: the roles stop, and the new start
    // waits 800 ms.
    void restartFromPage() { a->StartRemote(false, false, 1, L"server", L"viewer"); }

    // A stop that runs on this side's loop comes in the same turn as the
    // page's new start, so that the restart still waits however loaded the
    // machine. The partner's messages come through the relay while a
    // reconnection's timer waits; otherwise they are handed to the
    // controller as the network loop would.
    void stop() {
        const Row row = GetParam();
        const bool restart = row.waiting == Waiting::Restart;
        if (row.stop == Stop::Partner && row.waiting == Waiting::ReconnectTimer) {
            partnerStops();
            return;
        }
        if (row.stop == Stop::IdleRelease) {
            if (restart) {
                runOnLoop(*a, [this] { restartFromPage(); });
                ASSERT_TRUE(pending(false));
            }
            release();
            return;
        }
        bool waiting = true;
        runOnLoop(*a, [&] {
            if (restart) {
                restartFromPage();
                waiting = a->isTimerPending();
            }
            switch (row.stop) {
            case Stop::Page:
                a->StopRemote(true);
                break;
            case Stop::PageDisConnect:
                a->DisConnect();
                break;
            default:
                a->OnWrapperMessage(UM_STOP_BY_VIEWER, 0, "");
                a->OnWrapperMessage(UM_REMOTEVIEWERSTOPPED, 0, "");
                break;
            }
        });
        ASSERT_TRUE(waiting);
    }
    // The partner's page stops; the test waits until this side has handled
    // what it sent (a version date that the relay sends after it).
    void partnerStops() {
        const bool viewing = b->HasFlag(eRemoteRoleViewer);
        const int last = viewing ? UM_REMOTEVIEWERSTOPPED : UM_STOP_BY_SERVER;
        const std::size_t before = framesOf("d", last).size();
        runOnLoop(*b, [this] { b->StopRemote(true); });
        ASSERT_TRUE(waitFor([&] { return framesOf("d", last).size() > before; }));
        const unsigned sentinel = 30000001;
        ASSERT_TRUE(relay.frame(key, "c", UM_VERSION_DATE, sentinel, ""));
        ASSERT_TRUE(waitFor([&] {
            int date = 0;
            runOnLoop(*a, [&] { date = a->partnerPorts().partnerVersionDate; });
            return date == static_cast<int>(sentinel);
        }));
    }
    // The driving side's session goes idle: its page has not asked for it
    // for over two minutes, while the partner's has.
    void release() {
        const std::wstring partner = b->getIdentifier();
        ASSERT_TRUE(waitFor([&] {
            clock.now += CRemoteContainer::kIdleReleaseMs + 1;
            registry.getController(partner, false);
            registry.doCheckDelete();
            return registry.getController(a->getIdentifier(), false) == nullptr;
        }));
        runOnLoop(*a, [] {});  // the posted StopRemote and DisConnect
    }

    // What the waiting start would have done, had it run.
    void letTheWaitingStartRun() {
        switch (GetParam().waiting) {
        case Waiting::Restart:
            ASSERT_TRUE(waitFor([&] { return !pending(false); }));
            break;
        case Waiting::ReconnectTimer:
            ASSERT_TRUE(waitFor([&] { return !pending(true); }));
            break;
        case Waiting::ReconnectAnswer:
            releaseNet();
            break;
        }
        for (int i = 0; i < 2; ++i) {
            runOnLoop(*a, [] {});
            flushNet();
        }
    }

    FakeClock clock;
    launcher_test::FakeEnv fakes;
    RelayProcess relay;
    NoticeLog pageA, pageB;
    ProcessRegistry registry;
    std::string key;
    RemoteControllerPtr a, b;
    std::shared_ptr<std::promise<void>> netHeld;
};

TEST_P(StopIsFinal, NothingStartsTheSessionAgain) {
    startSession();
    if (HasFatalFailure() || IsSkipped()) return;
    makeStartWait();
    if (HasFatalFailure()) return;
    const int readiness = readinessSent();
    const int handshakes = driverHandshakes();
    const std::size_t servers = fakes.launches("drellmont").size();
    const std::size_t viewers = fakes.launches("tamblor").size();
    stop();
    if (HasFatalFailure()) return;
    const std::size_t heard = pageA.all().size();
    letTheWaitingStartRun();
    if (HasFatalFailure()) return;

    auto startedAgain = [&] {
        if (readinessSent() > readiness || driverHandshakes() > handshakes) return true;
        if (fakes.launches("drellmont").size() > servers || fakes.launches("tamblor").size() > viewers) return true;
        const auto notices = pageA.all();
        for (std::size_t i = heard; i < notices.size(); ++i) {
            const int code = notices[i].first;
            if (code == eNoticeConnected || code == eNoticeRemoteSuccess || code == eNoticeRemoteViewerSuccess) {
                return true;
            }
        }
        return false;
    };
    // What a start sends is on its way once the loops ran; the relay has it
    // within moments.
    EXPECT_FALSE(waitFor(startedAgain, 1000ms)) << "readiness " << readinessSent() - readiness << ", connections "
                                                  << driverHandshakes() - handshakes;
    EXPECT_FALSE(a->HasFlag(eRemoteRoleServer));
    EXPECT_FALSE(a->isRetrying());
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (Waiting w : {Waiting::Restart, Waiting::ReconnectTimer, Waiting::ReconnectAnswer}) {
        for (Stop s : {Stop::Page, Stop::PageDisConnect, Stop::Partner, Stop::IdleRelease}) out.push_back({s, w});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, StopIsFinal, ::testing::ValuesIn(rows()), rowName);

}  // namespace
