// The viewer's message pump against a real websocket client (python3's
// websockets), steered step by step through a named pipe.

#include "utils/pump/WndMessagePump.h"

#include "pump_client.h"

#include "loghelper.h"
#include "util.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Post = std::tuple<int, WndMessagePump::ePumpPost, unsigned, unsigned>;

class PumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        pump.setControllerPost([this](int id, WndMessagePump::ePumpPost kind, unsigned handle, unsigned msg) {
            std::lock_guard<std::mutex> l(m_mutex);
            m_posts.emplace_back(id, kind, handle, msg);
            return id != 404;  // every controller exists but 404
        });
        ASSERT_TRUE(waitFor([&] { return pump.isListening(); }));
    }
    std::vector<Post> posts() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_posts;
    }
    bool waitPost(const Post& p) {
        return waitFor([&] {
            auto v = posts();
            return std::find(v.begin(), v.end(), p) != v.end();
        });
    }
    // Everything the client sent before has been handled once this returns.
    bool sync(PumpClient& c, const std::string& conn = "1") {
        const uint64_t mark = ++m_mark;
        return c.cmd("send " + conn + " 99#2#" + std::to_string(mark) + "##") &&
               waitFor([&] { return pump.getLastInputTime(99) == mark; });
    }
    static Post registered(int id) { return Post(id, WndMessagePump::ePostWindowMessage, 1000, 35777); }
    static Post exited(int id) { return Post(id, WndMessagePump::ePostWindowMessage, 1000, 35778); }

    std::mutex m_mutex;
    std::vector<Post> m_posts;
    uint64_t m_mark = 0;
    // Last: its thread posts into the members above until it is destroyed.
    WndMessagePump pump;
};

TEST_F(PumpTest, ListensOnLoopbackInItsPortRange) {
    EXPECT_GE(pump.getListenPort(), 11101);
    EXPECT_LE(pump.getListenPort(), 51999);
    EXPECT_EQ(pump.getWindowHandle(), 0);
    EXPECT_TRUE(pump.isWindowValid(1, 0));
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    EXPECT_TRUE(c.has("1 open"));
}

TEST_F(PumpTest, FirstMessageRegistersAndEachCommandSetsItsField) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    const uint64_t before = util::getCurrentMs();
    ASSERT_TRUE(c.cmd("send 1 12#3#1##"));
    ASSERT_TRUE(waitPost(registered(12)));
    EXPECT_TRUE(pump.isActive(12));
    EXPECT_FALSE(pump.isRecordPaused(12));
    EXPECT_GE(pump.getLastInputTime(12), before);

    struct Step {
        const char* text;
        bool pause, active;
        uint64_t lastInput;  // 0: any
    } steps[] = {
        {"12#1#1##", true, true, 0},
        {"12#1#yes##", false, true, 0},
        {"12#1#1##", true, true, 0},
        {"12#1#11##", false, true, 0},
        {"12#1#1#2#3", true, true, 0},  // the data ends at the first "#"
        {"12#3#0##", true, false, 0},
        {"12#3#1#ignored#", true, true, 0},
        {"12#2#1234567##", true, true, 1234567},
        {"12#2#abc##", true, true, 0},
        {"12#9#1##", true, true, 0},  // unknown command: no change
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(c.cmd(std::string("send 1 ") + s.text));
        ASSERT_TRUE(sync(c));
        EXPECT_EQ(pump.isRecordPaused(12), s.pause) << s.text;
        EXPECT_EQ(pump.isActive(12), s.active) << s.text;
        if (s.lastInput) {
            EXPECT_EQ(pump.getLastInputTime(12), s.lastInput) << s.text;
        }
    }
    EXPECT_EQ(pump.getLastInputTime(12), 0u) << "non-numeric input time reads as 0";
    pump.setLastInputTime(12, 777);
    EXPECT_EQ(pump.getLastInputTime(12), 777u);

    auto all = posts();
    EXPECT_EQ(std::count(all.begin(), all.end(), registered(12)), 1) << "registered once only";
}

TEST_F(PumpTest, MalformedMessagesRegisterNothing) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    for (const char* text : {"12#3#1", "12#3#1#", "", "garbage", "12"}) {
        ASSERT_TRUE(c.cmd(std::string("send 1 ") + text));
    }
    ASSERT_TRUE(sync(c));
    EXPECT_FALSE(pump.isActive(12));
    const uint64_t now = util::getCurrentMs();
    EXPECT_GE(pump.getLastInputTime(12), now) << "an unknown identity reads as just active";
    pump.setLastInputTime(12, 5);  // unknown: nothing happens
    EXPECT_GE(pump.getLastInputTime(12), now);
    for (const auto& p : posts()) EXPECT_EQ(std::get<0>(p), 99) << "only the marker identity registered";
}

TEST_F(PumpTest, IdentitiesPastTheBoundAreDroppedUntilOneGoes) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    ASSERT_TRUE(sync(c));  // the marker identity takes the first place
    const int bound = static_cast<int>(WndMessagePump::kMaxIdentities);
    ASSERT_TRUE(c.cmd("sendeach 1 1000 " + std::to_string(1000 + bound - 2) + " <ID>#3#1##"));
    ASSERT_TRUE(c.cmd("send 1 5000#3#1##"));
    ASSERT_TRUE(c.cmd("send 1 1000#3#0##"));  // a known identity is still served
    ASSERT_TRUE(sync(c));
    EXPECT_TRUE(pump.isActive(1000 + bound - 2));
    EXPECT_FALSE(pump.isActive(5000));
    EXPECT_FALSE(pump.isActive(1000));
    auto all = posts();
    EXPECT_EQ(std::count(all.begin(), all.end(), registered(5000)), 0);

    // Closing the viewer frees every place it held.
    ASSERT_TRUE(c.cmd("close 1"));
    ASSERT_TRUE(waitPost(exited(1000 + bound - 2)));
    ASSERT_TRUE(c.cmd("open 2"));
    ASSERT_TRUE(c.cmd("send 2 5000#3#1##"));
    ASSERT_TRUE(sync(c, "2"));
    EXPECT_TRUE(pump.isActive(5000));
    EXPECT_TRUE(waitPost(registered(5000)));
}

TEST_F(PumpTest, ControlAndTitleMessagesReachTheViewerInOrder) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    ASSERT_TRUE(c.cmd("send 1 12#3#1##"));
    ASSERT_TRUE(sync(c));
    pump.sendControlEnable(12, 0, true);
    EXPECT_TRUE(pump.sendText(12, 0, L"Partner \u00e9 T"));
    pump.sendControlEnable(12, 0, false);
    pump.sendControlEnable(13, 0, true);  // nobody registered 13: dropped
    ASSERT_TRUE(waitFor([&] { return c.received("1").size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.received("1"), (std::vector<std::string>{"12#5###", "12#7#Partner \xc3\xa9 T##", "12#6###"}));
}

TEST_F(PumpTest, ClosingAConnectionPostsExitForEachOfItsIdentities) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    ASSERT_TRUE(c.cmd("open 2"));
    ASSERT_TRUE(c.cmd("open 3"));  // registers nothing
    ASSERT_TRUE(c.cmd("send 1 5#3#1##"));
    ASSERT_TRUE(c.cmd("send 1 6#1#1##"));
    ASSERT_TRUE(c.cmd("send 2 7#3#1##"));
    ASSERT_TRUE(sync(c, "2"));
    ASSERT_TRUE(waitPost(registered(5)) && waitPost(registered(6)) && waitPost(registered(7)));
    const size_t before = posts().size();

    ASSERT_TRUE(c.cmd("close 3"));
    ASSERT_TRUE(c.cmd("close 1"));
    ASSERT_TRUE(waitPost(exited(5)));
    ASSERT_TRUE(waitPost(exited(6)));
    ASSERT_TRUE(sync(c, "2"));
    auto all = posts();
    EXPECT_EQ(all.size(), before + 2) << "exit only for 5 and 6";
    EXPECT_FALSE(pump.isActive(5));
    EXPECT_FALSE(pump.isRecordPaused(6));
    EXPECT_TRUE(pump.isActive(7));

    // A later message registers the identity again, with a new 35777.
    ASSERT_TRUE(c.cmd("send 2 5#3#1##"));
    ASSERT_TRUE(sync(c, "2"));
    all = posts();
    EXPECT_EQ(std::count(all.begin(), all.end(), registered(5)), 2);
}

TEST_F(PumpTest, IdentityMovesToItsNewConnection) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    ASSERT_TRUE(c.cmd("open 2"));
    ASSERT_TRUE(c.cmd("send 1 12#3#1##"));
    ASSERT_TRUE(sync(c, "1"));
    ASSERT_TRUE(c.cmd("send 2 12#1#1##"));
    ASSERT_TRUE(sync(c, "2"));
    EXPECT_TRUE(pump.isRecordPaused(12)) << "the record is kept, not made anew";
    pump.sendControlEnable(12, 0, true);
    ASSERT_TRUE(waitFor([&] { return c.received("2").size() == 1; }));
    EXPECT_TRUE(c.received("1").empty());

    ASSERT_TRUE(c.cmd("close 1"));
    ASSERT_TRUE(sync(c, "2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto all = posts();
    EXPECT_EQ(std::count(all.begin(), all.end(), exited(12)), 0) << "12 lives on connection 2";
    EXPECT_EQ(std::count(all.begin(), all.end(), registered(12)), 1);
    ASSERT_TRUE(c.cmd("close 2"));
    EXPECT_TRUE(waitPost(exited(12)));
}

TEST_F(PumpTest, FileTransferRequestIsPostedToItsController) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    ASSERT_TRUE(c.cmd("send 1 12#4#whatever##"));
    ASSERT_TRUE(c.cmd("send 1 404#4###"));  // no such controller: logged only
    ASSERT_TRUE(sync(c));
    EXPECT_TRUE(waitPost(Post(12, WndMessagePump::ePostFileTransferNotice, 0, 0)));
    auto all = posts();
    EXPECT_EQ(std::count(all.begin(), all.end(), Post(404, WndMessagePump::ePostFileTransferNotice, 0, 0)), 1);
    // The request registers its identity first, like any message.
    EXPECT_TRUE(pump.isActive(12));
}

TEST_F(PumpTest, ConnectionOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
    {
        PumpClient other(pump.getListenPort(), true);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(other.cmd("open 1"));
        EXPECT_TRUE(other.has("1 refused"));
        ASSERT_TRUE(other.cmd("send 1 21#3#1##"));
    }
    PumpClient same(pump.getListenPort());
    ASSERT_TRUE(same.cmd("open 1"));
    ASSERT_TRUE(sync(same));
    EXPECT_FALSE(pump.isActive(21));
    for (const auto& p : posts()) EXPECT_NE(std::get<0>(p), 21);
}

// A log folder of the test's own, set up before the pump starts and shut
// down only after the pump thread, which writes to it, has ended.
class TestLogFolder {
protected:
    TestLogFolder() {
        m_logDir = testkit::makeTempDir("pump_log");
        loghelper::initLog(util::utf8ToWide(m_logDir + "/"), L"pump", loghelper::Debug);
    }
    ~TestLogFolder() {
        loghelper::shutdownLog();
        if (!m_logDir.empty()) fs::remove_all(m_logDir);
    }
    std::string logText() {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(m_logDir)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path());
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    std::string m_logDir;
};

// Bases are destroyed in reverse order: the pump goes before the log.
class PumpLogTest : protected TestLogFolder, public PumpTest {};

TEST_F(PumpLogTest, PlainHttpRequestGetsNoAnswerAndAnErrorRecord) {
    const std::string url = "http://127.0.0.1:" + std::to_string(pump.getListenPort()) + "/";
    FILE* curl = popen(("curl -s -o /dev/null -w '%{http_code}' -m 5 " + url).c_str(), "r");
    ASSERT_NE(curl, nullptr);
    char code[16] = {};
    (void)!fgets(code, sizeof(code), curl);
    const int status = pclose(curl);
    EXPECT_STREQ(code, "000") << "no HTTP answer at all";
    EXPECT_EQ(WEXITSTATUS(status), 52) << "curl: empty reply, not a time-out";
    EXPECT_TRUE(waitFor([&] { return logText().find("msg=error http request|") != std::string::npos; }));

    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    EXPECT_TRUE(sync(c)) << "the viewer is still served";
}

TEST_F(PumpLogTest, RecordsOfLongTextsHoldABoundedPrefixAndTheLength) {
    PumpClient c(pump.getListenPort());
    ASSERT_TRUE(c.cmd("open 1"));
    ASSERT_TRUE(c.cmd("sendpad 1 300000 12#2#5##"));  // well-formed
    ASSERT_TRUE(c.cmd("sendpad 1 300000 bad"));       // malformed
    pump.sendText(13, 0, std::wstring(300000, L'\u00e9'));  // nobody registered 13
    ASSERT_TRUE(sync(c));
    EXPECT_EQ(pump.getLastInputTime(12), 5u) << "the long message itself was handled";

    const std::string log = logText();
    EXPECT_LT(log.size(), 64u * 1024) << "the texts went whole into the log";
    for (const char* len : {" len=300008|", " len=300003|", " len=600007|"}) {
        EXPECT_NE(log.find(len), std::string::npos) << len;
    }
    EXPECT_NE(log.find(" data=12#2#5##xxxx"), std::string::npos);
    EXPECT_NE(log.find(" data=badxxxx"), std::string::npos);
    EXPECT_NE(log.find(" data=13#7#\xc3\xa9\xc3\xa9"), std::string::npos);
    EXPECT_EQ(log.find("\xc3..."), std::string::npos) << "a character cut in half";
}

TEST(PumpLifecycle, DestroyingThePumpClosesItsViewersWithoutPosting) {
    std::vector<Post> seen;
    std::mutex m;
    PumpClient* client = nullptr;
    auto pump = std::make_unique<WndMessagePump>();
    pump->setControllerPost([&](int id, WndMessagePump::ePumpPost kind, unsigned h, unsigned msg) {
        std::lock_guard<std::mutex> l(m);
        seen.emplace_back(id, kind, h, msg);
        return true;
    });
    ASSERT_TRUE(waitFor([&] { return pump->isListening(); }));
    PumpClient c(pump->getListenPort());
    client = &c;
    ASSERT_TRUE(client->cmd("open 1"));
    ASSERT_TRUE(client->cmd("send 1 8#3#1##"));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(m);
        return !seen.empty();
    }));
    auto t0 = std::chrono::steady_clock::now();
    pump.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(waitFor([&] { return client->has("1 closed"); }));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(seen.size(), 1u) << "no exit posted while shutting down";
}

}  // namespace
