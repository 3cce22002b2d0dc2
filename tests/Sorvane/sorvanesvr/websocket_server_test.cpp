// The control server in-process, driven by python3-websockets: frames, replies
// and notices in order, the fall-back connection, the Origin check and the
// size limit. The operation table holds fakes.
#include <algorithm>
#include "sorvanesvr/CCallbackObjMgr.h"
#include "sorvanesvr/CWebControlWrapper.h"
#include "sorvanesvr/KavlinRemoteWrapper.h"
#include "sorvanesvr/RequestLock.h"
#include "sorvanesvr/WebsocketReplyMap.h"
#include "sorvanesvr/WebsocketServer.h"
#include "ws_test_util.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kVersion = R"(X{"cmdType":256,"authKey":"","controlName":"page"})";
const std::string kVersionReply =
    "1{\"callType\":256,\"identifer\":\"\",\"param\":\"{\\\"controlName\\\":\\\"page\\\", "
    "\\\"version\\\":\\\"\\\"}\",\"retValue\":0,\"type\":1}\n";

std::string reply(int callType, int ret, const std::string& id) {
    return "1{\"callType\":" + std::to_string(callType) + ",\"identifer\":\"" + id + "\",\"param\":\"\",\"retValue\":" +
           std::to_string(ret) + ",\"type\":1}\n";
}
std::string notice(int code, const std::string& text, const std::string& id) {
    return "1{\"callType\":" + std::to_string(code) + ",\"identifer\":\"" + id + "\",\"param\":\"" + text +
           "\",\"retValue\":0,\"type\":2}\n";
}

class WebsocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CWebControlWrapper::SetCallback(&OnWebControlReply);
        RemoteOperations ops = RemoteOperations::defaults();
        ops.InitRemoteInfo = [this](const wchar_t* id, int, const wchar_t*, int, RemoteNoticeFunc f, void*) {
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_notice = f;
                m_inits.push_back(id);
            }
            m_cv.notify_all();
            if (std::wstring(id) == L"slow") {
                // Waits on something outside the agent, as a name lookup does.
                RequestLock::released([this] {
                    m_slowReleased.wait();
                    return false;
                });
                return 4;
            }
            if (std::wstring(id) == L"busy") {
                // A session raising a notice on its own thread while the
                // request still runs: it comes before this operation's reply
                // and must not replace any reply.
                std::thread([f] { f(nullptr, L"busy", 12, L"early"); }).join();
            }
            return 0;
        };
        KavlinRemoteWrapper::SetOperations(ops);
        ASSERT_TRUE(server.Start("127.0.0.1:0", ""));
        url = "ws://127.0.0.1:" + std::to_string(server.PlainPort()) + "/";
    }
    void TearDown() override {
        try {
            m_slowRelease.set_value();  // a test that failed early leaves nothing waiting
        } catch (const std::future_error&) {
        }
        EXPECT_TRUE(server.Stop());
        KavlinRemoteWrapper::SetOperations(RemoteOperations::defaults());
    }
    bool waitInits(size_t n) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, 10s, [&] { return m_inits.size() >= n; });
    }

    WebsocketServer server;
    std::string url;
    std::promise<void> m_slowRelease;
    std::shared_future<void> m_slowReleased = m_slowRelease.get_future().share();
    std::mutex m_mutex;
    std::condition_variable m_cv;
    RemoteNoticeFunc m_notice = nullptr;
    std::vector<std::wstring> m_inits;
};

TEST_F(WebsocketServerTest, WelcomeEchoAndVersionReply) {
    auto ev = wstest::wsClient({url, "recv", "send:Xhello", "recv", "send:", "recv", "send:" + kVersion, "recv"});
    EXPECT_EQ(wstest::received(ev),
              (std::vector<std::string>{"0,welcome!", "1{\"command\":\"echo\"}", "1{\"command\":\"echo\"}",
                                        kVersionReply}));
}

TEST_F(WebsocketServerTest, RefusedRequestsGetNothingAndLaterOnesAreAnswered) {
    auto ev = wstest::wsClient({url, "recv",
                                R"(send:X{"cmdType":256,"authKey":""})",                     // too short
                                R"(send:X{"cmdType":-1,"authKey":"","identifier":"i"})",     // installer
                                "send:" + kVersion, "recv"});
    EXPECT_EQ(wstest::received(ev), (std::vector<std::string>{"0,welcome!", kVersionReply}));
}

TEST_F(WebsocketServerTest, EveryReplyAndNoticeOfOneRequestArrivesInOrder) {
    auto ev = wstest::wsClient({url, "recv", R"(send:X{"cmdType":26,"authKey":"","identifier":"busy"})", "recv:4"});
    EXPECT_EQ(wstest::received(ev),
              (std::vector<std::string>{"0,welcome!", notice(12, "early", "busy"), reply(2, 0, "busy"),
                                        reply(8, 1, "busy"), reply(16, 1, "busy")}));
}

TEST_F(WebsocketServerTest, NoticeOfAClosedPageGoesToTheLastRequestsConnection) {
    wstest::wsClient({url, "recv", R"(send:X{"cmdType":2,"authKey":"","identifier":"gone"})", "recv"});
    ASSERT_TRUE(waitInits(1));
    auto later = std::async(std::launch::async, [&] {
        return wstest::wsClient({url, "recv", R"(send:X{"cmdType":2,"authKey":"","identifier":"here"})", "recv:3"});
    });
    ASSERT_TRUE(waitInits(2));
    // The notices may overtake the reply to "here" (the request is still
    // running when its operation is seen), but they keep their own order.
    m_notice(nullptr, L"gone", 5, L"to the fall-back");
    m_notice(nullptr, L"here", 6, L"direct");
    auto ev = later.get();
    std::vector<std::string> got = wstest::received(ev);
    const std::string r = reply(2, 0, "here");
    got.erase(std::remove(got.begin(), got.end(), r), got.end());
    EXPECT_EQ(wstest::received(ev).size(), got.size() + 1) << "the reply to \"here\" arrives once";
    EXPECT_EQ(got, (std::vector<std::string>{"0,welcome!", notice(5, "to the fall-back", "gone"),
                                             notice(6, "direct", "here")}));
    // Closed connections are forgotten; nothing is left to reply to.
    testkit::waitFor([] { return g_replyMap.size() == 0; });
    EXPECT_EQ(g_replyMap.size(), 0u);
    EXPECT_EQ(g_currentConn.load(), nullptr);
}

// A request that waits on something outside the agent holds up its own page
// alone: that page's next request waits its turn, while another page
// connects and is answered meanwhile.
TEST_F(WebsocketServerTest, ARequestThatWaitsHoldsUpOnlyItsOwnPage) {
    auto slowPage = std::async(std::launch::async, [&] {
        return wstest::wsClient({url, "--timeout", "30", "recv", R"(send:X{"cmdType":2,"authKey":"","identifier":"slow"})",
                                 "send:" + kVersion, "recv:2"},
                                60s);
    });
    ASSERT_TRUE(waitInits(1));
    auto other = wstest::wsClient({url, "recv", R"(send:X{"cmdType":2,"authKey":"","identifier":"quick"})", "recv"});
    EXPECT_EQ(wstest::received(other), (std::vector<std::string>{"0,welcome!", reply(2, 0, "quick")}));
    EXPECT_EQ(slowPage.wait_for(0s), std::future_status::timeout) << "the slow page is still waiting";
    m_slowRelease.set_value();
    EXPECT_EQ(wstest::received(slowPage.get()), (std::vector<std::string>{"0,welcome!", reply(2, 4, "slow"), kVersionReply}));
}

TEST_F(WebsocketServerTest, OriginCheckAtTheHandshake) {
    int code = 0;
    auto refused = wstest::wsClient({url, "--origin", "http://evil.example", "recv"});
    EXPECT_EQ(wstest::lastEvent(refused, &code), "status");
    EXPECT_EQ(code, 403);
    EXPECT_EQ(wstest::received(wstest::wsClient({url, "--origin", "http://localhost:5173", "recv"})),
              std::vector<std::string>{"0,welcome!"});
    EXPECT_EQ(wstest::received(wstest::wsClient({url, "recv"})), std::vector<std::string>{"0,welcome!"});
    // Two Origin headers: neither is trusted, whichever comes first.
    for (const char* second : {"http://evil.example", "http://localhost"}) {
        SCOPED_TRACE(second);
        auto twice = wstest::wsClient(
            {url, "--origin", "http://localhost", "--header", std::string("Origin: ") + second, "recv"});
        EXPECT_EQ(wstest::lastEvent(twice, &code), "status");
        EXPECT_EQ(code, 403);
    }
}

TEST_F(WebsocketServerTest, FrameOverOneMebibyteClosesWith1009) {
    // A mebibyte through the request parser is slow under the thread
    // sanitizer on a busy machine: each receive may wait long.
    const std::chrono::seconds bound(90);
    auto ok = wstest::wsClient({url, "--timeout", "60", "recv", "sendsize:1048576", "recv"}, bound);
    EXPECT_EQ(wstest::received(ok).size(), 2u);  // the echo frame
    auto big = wstest::wsClient({url, "--timeout", "60", "recv", "sendsize:1048577", "drain"}, bound);
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(big, &code), "closed");
    EXPECT_EQ(code, 1009);
}

// A page that sends and never reads: every request answers with a reply of
// about a mebibyte (its controlName comes back), far more than the socket
// buffers take.
TEST_F(WebsocketServerTest, ReaderThatNeverReadsIsClosedWith1008AndMemoryStaysBounded) {
    // Some twenty requests of a mebibyte must be handled before the bound is
    // reached, over a minute under ThreadSanitizer; the kit's own tests cover
    // the bound there with texts that cost nothing to make.
    if (!wstest::residentSizeIsMeaningful()) GTEST_SKIP() << "resident sizes mean nothing in this build";
    const int kRequests = 96;
    wstest::resetResidentPeak();
    const long before = wstest::residentKiB();
    auto ev = wstest::wsClient({url, "--max-queue", "1", "--rcvbuf", "65536", "--timeout", "15", "--brief", "80",
                                "sendpad:" + std::to_string(kRequests) +
                                    R"(:1048000:X{"cmdType":256,"authKey":"","controlName":"<PAD>"})",
                                "drain"},
                               180s);
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1008);
    std::vector<Json::Value> texts;
    for (const auto& e : ev)
        if (e["ev"] == "recv") texts.push_back(e);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front()["data"], "0,welcome!");
    EXPECT_LT(texts.size(), static_cast<size_t>(kRequests)) << "the replies that did not fit were dropped";
    // The replies that arrived are whole and in order.
    for (size_t i = 1; i < texts.size(); ++i) {
        const std::string start = texts[i]["data"].asString();
        EXPECT_NE(start.find("\\\"controlName\\\":\\\"" + std::to_string(i - 1) + "aaaa"), std::string::npos) << start;
        EXPECT_GT(texts[i]["size"].asUInt(), 1048000u) << i;
    }
    // The replies held (16 MiB at most) and a few copies of the request being
    // handled, not every reply.
    if (wstest::residentSizeIsMeaningful()) {
        EXPECT_LT(wstest::residentPeakKiB() - before, 64 * 1024) << "peak resident growth in KiB";
    }
}

// Each request names a new identifier of a megabyte; once the connection is
// gone the server holds none of them.
TEST_F(WebsocketServerTest, IdentifiersOfAClosedConnectionLeaveNothingResident) {
    const long before = wstest::residentKiB();
    // Sanitizer builds, where a megabyte identifier takes seconds, only see
    // the table emptied.
    const std::string requests = wstest::residentSizeIsMeaningful() ? "64:1000000" : "8:100000";
    auto ev = wstest::wsClient({url, "--timeout", "30", "recv",
                                "sendpad:" + requests + R"(:X{"cmdType":0,"authKey":"","identifier":"<PAD>"})",
                                "send:" + kVersion, "recv"},
                               180s);
    EXPECT_EQ(wstest::received(ev), (std::vector<std::string>{"0,welcome!", kVersionReply}));
    testkit::waitFor([] { return g_replyMap.size() == 0 && g_callbackObjMgr.Size() == 0; });
    EXPECT_EQ(g_replyMap.size(), 0u);
    EXPECT_EQ(g_callbackObjMgr.Size(), 0u);
    if (wstest::residentSizeIsMeaningful()) {
        EXPECT_LT(wstest::residentKiB() - before, 48 * 1024) << "resident growth in KiB";
    }
}

// Text frames reach the request parser as they came, UTF-8 or not (a client
// program may send GBK); the parser answers as for any text it cannot read,
// and the connection stays open.
TEST_F(WebsocketServerTest, TextThatIsNotUtf8ReachesTheRequestParser) {
    const std::string hex = [] {
        // 'X' + a version request whose controlName is GBK for two Chinese characters.
        const std::string request = std::string("X{\"cmdType\":256,\"authKey\":\"\",\"controlName\":\"") +
                                    "\xb2\xe2\xca\xd4" + "\"}";
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : request) out += {digits[c >> 4], digits[c & 15]};
        return out;
    }();
    auto ev = wstest::wsClient({url, "recv", "sendframe:1:1:fffe", "recv",
                                // Not JSON once the first byte is gone, and not UTF-8 either.
                                "sendframe:1:1:58" "7b22617574684b6579223a2222" "ff" "2c22636d6454797065223a32"
                                "2c226964656e746966696572223a2261ff",
                                "recv", "sendframe:1:1:" + hex, "recv", "close"});
    auto texts = wstest::received(ev);
    ASSERT_EQ(texts.size(), 4u) << (ev.empty() ? "" : ev.back().toStyledString());
    EXPECT_EQ(texts[1], "1{\"command\":\"echo\"}");
    EXPECT_EQ(texts[2], "1{\"callType\":0,\"identifer\":\"\",\"param\":\"params DeSerialize failed.\","
                        "\"retValue\":-1,\"type\":1}\n");
    Json::Value version;
    ASSERT_TRUE(Json::Reader().parse(texts[3].substr(1), version)) << texts[3];
    EXPECT_EQ(version["callType"].asInt(), 256);
    EXPECT_EQ(version["retValue"].asInt(), 0);
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1000);
}

TEST(WebsocketServerStartTest, PlainFailureSkipsTlsAndEmptyTextsStartNothing) {
    WebsocketServer first;
    ASSERT_TRUE(first.Start("127.0.0.1:0", ""));
    WebsocketServer second;
    second.SetTlsEnabled(true);
    EXPECT_FALSE(second.Start("127.0.0.1:" + std::to_string(first.PlainPort()), "127.0.0.1:0"));
    EXPECT_FALSE(second.IsPlainUp());
    EXPECT_FALSE(second.IsTlsUp());
    WebsocketServer none;
    EXPECT_TRUE(none.Start("", ""));
    EXPECT_FALSE(none.IsPlainUp());
    EXPECT_TRUE(first.Stop());
}

}  // namespace
