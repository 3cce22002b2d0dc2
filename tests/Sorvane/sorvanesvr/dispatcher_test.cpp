// The dispatcher with a table of fake operations: which operations run, in
// which order, with which arguments, and which replies and notices leave.
#include "sorvanesvr/CCallbackObjMgr.h"
#include "sorvanesvr/CWebControlWrapper.h"
#include "sorvanesvr/KavlinRemoteWrapper.h"
#include "sorvanesvr/RemoteCallback.h"

#include "Singleton.h"
#include "remote_config.h"
#include "util.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One reply or notice as it left the dispatcher. The JSON is kept parsed, so tests compare members
// and not spacing.
struct Sent {
    std::string identifier;
    void* context;
    Json::Value reply;
};

// Guards both lists below, because a notice can arrive on another thread. The tests read the lists
// without it, but only when no such thread is running.
std::mutex g_mutex;
std::vector<Sent> g_sent;
std::vector<std::string> g_calls;

// Stands in for the sending side. The identifier is copied into a string and the text is parsed at
// once, so nothing here depends on the dispatcher's buffers after the call returns.
void record(int, const char* identifier, void* context, const char* json) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(json);
    Json::parseFromStream(b, in, &v, &errs);
    std::lock_guard<std::mutex> l(g_mutex);
    g_sent.push_back({identifier, context, v});
}

void call(const std::string& what) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_calls.push_back(what);
}

// A null argument becomes empty text, so in the recorded call it shows as nothing between two
// commas.
std::string w2u(const wchar_t* s) { return util::wideToUtf8(s ? s : L""); }

// Puts recorders in place of the operations and of the reply callback, so that Invoke can be
// tested without a session behind it. Some fakes return telling values, such as 2 for StartRemote
// and 7 for InitDirectInfo, which shows that a reply carries the answer of its own operation.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        g_calls.clear();
        // Set again for each test, because one of them installs a callback of its own and TearDown
        // restores only the operations.
        KavlinRemoteWrapper::SetCallback(&record);
        RemoteOperations ops;
        ops.InitEngine = [](const wchar_t* k) { call("InitEngine:" + w2u(k)); return 1; };
        ops.InitRemoteInfo = [this](const wchar_t* id, int asDriver, const wchar_t* addr, int port,
                                    RemoteNoticeFunc notice, void* user) {
            // The mark ",user" appears only for a non-null user pointer. The expected calls lack
            // it, so they also check that the dispatcher passes null.
            call("InitRemoteInfo:" + w2u(id) + "," + std::to_string(asDriver) + "," + w2u(addr) + "," +
                 std::to_string(port) + (user ? ",user" : ""));
            // Kept so that a test can raise notices itself, the way a session would.
            noticeFunc = notice;
            return 0;
        };
        ops.SetProxy = [](int t, const wchar_t* s, int p, const wchar_t* u, const wchar_t* pw, const wchar_t* d) {
            call("SetProxy:" + std::to_string(t) + "," + w2u(s) + "," + std::to_string(p) + "," + w2u(u) + "," +
                 w2u(pw) + "," + w2u(d));
            return 0;
        };
        ops.StartRemote = [](const wchar_t* id, int v, int c, int q, const wchar_t* me, const wchar_t* peer) {
            call("StartRemote:" + w2u(id) + "," + std::to_string(v) + "," + std::to_string(c) + "," +
                 std::to_string(q) + "," + w2u(me) + "," + w2u(peer));
            return 2;
        };
        ops.StartFileTransfer = [](const wchar_t* id, int flag) {
            call("StartFileTransfer:" + w2u(id) + "," + std::to_string(flag));
            return 0;
        };
        ops.StopRemote = [](const wchar_t* id) { call("StopRemote:" + w2u(id)); return 1; };
        ops.DisConnect = [](const wchar_t* id) { call("DisConnect:" + w2u(id)); return 0; };
        ops.SetParam = [](const wchar_t* id, int f, const wchar_t* v) {
            call("SetParam:" + w2u(id) + "," + std::to_string(f) + "," + w2u(v));
            return 0;
        };
        ops.InitDirectInfo = [](const wchar_t* id, int ssl, const wchar_t* path, const char* pwd) {
            std::string p = w2u(path);
            // Only the last ten characters are recorded, the length of "server.pem", since the
            // folder in front may differ between machines. A shorter path is taken whole, so the
            // subtraction cannot wrap around.
            call("InitDirectInfo:" + w2u(id) + "," + std::to_string(ssl) + "," +
                 p.substr(p.size() >= 10 ? p.size() - 10 : 0) + "," + pwd);
            return 7;
        };
        ops.RecordEvent = [](const wchar_t* id, int e, const wchar_t* path, int fps, int q, int show, int type) {
            call("RecordEvent:" + w2u(id) + "," + std::to_string(e) + ",[" + w2u(path) + "]," + std::to_string(fps) +
                 "," + std::to_string(q) + "," + std::to_string(show) + "," + std::to_string(type));
            return 0;
        };
        ops.GetRemoteState = [](const wchar_t* id) { call("GetRemoteState:" + w2u(id)); return 1200011; };
        KavlinRemoteWrapper::SetOperations(ops);
    }
    // The InitRemoteInfo fake holds a pointer to this fixture, so the table must be replaced
    // before the fixture is destroyed.
    void TearDown() override { KavlinRemoteWrapper::SetOperations(RemoteOperations::defaults()); }

    std::vector<int> callTypes() {
        std::vector<int> t;
        for (auto& s : g_sent) t.push_back(s.reply["callType"].asInt());
        return t;
    }

    RemoteNoticeFunc noticeFunc = nullptr;
    int ctxA = 0, ctxB = 0;  // their addresses serve as distinct contexts
};

TEST_F(DispatcherTest, EveryBitRunsInTheFixedOrderWithItsArguments) {
    // In numbers, 3839 is 4095 - 256: twelve bits less one, hence eleven calls and eleven replies.
    KavlinRemoteWrapper::Invoke(
        R"({"cmdType":3839,"authKey":"key","identifier":"s1","asDriver":1,"serverAddr":"relay","serverPort":9,
            "proxyType":2,"proxyServer":"px","proxyPort":8080,"proxyUser":"u","proxyPwd":"p","proxyDomain":"d",
            "isViewer":1,"isControl":1,"quality":3,"myName":"me","peerName":"peer","paramFlag":5,"paramValue":"v",
            "isSSL":1,"pempwd":"secret","recordEvent":1,"recordFps":15,"recordQuality":2,"recordShowTime":1,
            "recordType":9})",
        &ctxA);
    // 3839 = every bit but the version bit.
    const std::vector<std::string> expected = {
        "InitEngine:key",
        "InitRemoteInfo:s1,1,relay,9",
        "SetProxy:2,px,8080,u,p,d",
        "StartRemote:s1,1,1,3,me,peer",
        "StartFileTransfer:s1,1",
        "StopRemote:s1",
        "DisConnect:s1",
        "SetParam:s1,5,v",
        "InitDirectInfo:s1,1,server.pem,secret",
        "RecordEvent:s1,1,[],15,2,1,9",
        "GetRemoteState:s1",
    };
    EXPECT_EQ(g_calls, expected);
    // The order is not that of the bit values: 0x800 comes right after 0x8, and 0x80 comes before
    // 0x20. The state query 0x40 is last, so it reports on the session after the other operations
    // have run.
    EXPECT_EQ(callTypes(), (std::vector<int>{0x1, 0x2, 0x4, 0x8, 0x800, 0x10, 0x80, 0x20, 0x200, 0x400, 0x40}));
    // Stops the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(g_sent.size(), 11u);
    EXPECT_EQ(g_sent[3].reply["retValue"].asInt(), 2);   // StartRemote's answer
    EXPECT_EQ(g_sent[8].reply["retValue"].asInt(), 7);   // InitDirectInfo's answer
    EXPECT_EQ(g_sent[10].reply["retValue"].asInt(), 1200011);
    for (auto& s : g_sent) {
        EXPECT_EQ(s.context, &ctxA);
        EXPECT_EQ(s.identifier, "s1");
        // Replies spell this key "identifer" while requests use "identifier". Keys are compared
        // exactly, so a reader of replies has to use this spelling.
        EXPECT_EQ(s.reply["identifer"].asString(), "s1");
        EXPECT_EQ(s.reply["type"].asInt(), 1);
    }
    EXPECT_NE(noticeFunc, nullptr);
}

TEST_F(DispatcherTest, SelectedBitsTable) {
    // Each row pairs a request with the calls and the reply types it must cause. 10 is 2 + 8 and
    // 24 is 8 + 16, so two operations run. 264 is 256 + 8, where the version bit suppresses the
    // start. -1 has every bit set, the version bit among them, and so gives the version reply
    // alone.
    struct Case {
        const char* request;
        std::vector<std::string> calls;
        std::vector<int> replies;
    } cases[] = {
        {R"({"cmdType":10,"authKey":"","identifier":"s"})", {"InitRemoteInfo:s,0,,0", "StartRemote:s,0,0,0,,"}, {2, 8}},
        {R"({"cmdType":24,"authKey":"","identifier":"s"})", {"StartRemote:s,0,0,0,,", "StopRemote:s"}, {8, 16}},
        {R"({"cmdType":264,"authKey":"","identifier":"s"})", {}, {256}},   // the version excludes the rest
        {R"({"cmdType": -1,"authKey":"","identifier":"s"})", {}, {256}},
        {R"({"cmdType":0,"authKey":"","identifier":"s"})", {}, {}},        // nothing selected, no reply
        {R"({"cmdType":4096,"authKey":"","identifier":"s"})", {}, {}},     // unknown bit
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole table, so each row has to start from empty lists itself.
        g_sent.clear();
        g_calls.clear();
        KavlinRemoteWrapper::Invoke(c.request, &ctxA);
        EXPECT_EQ(g_calls, c.calls) << c.request;
        EXPECT_EQ(callTypes(), c.replies) << c.request;
    }
}

TEST_F(DispatcherTest, UnreadableOrAnonymousRequestsGetTheFailureReply) {
    // The first request is readable JSON but names no session, which command 8 needs. A version
    // request, as the next test shows, is answered without a name.
    const char* requests[] = {
        R"({"cmdType":8,"authKey":""})",                    // no identifier
        R"({"cmdType":"8","authKey":"","identifier":"x"})",  // cmdType as a string
        "not json at all",
    };
    for (const char* r : requests) {
        g_sent.clear();
        KavlinRemoteWrapper::Invoke(r, &ctxB);
        ASSERT_EQ(g_sent.size(), 1u) << r;
        EXPECT_EQ(g_sent[0].reply["retValue"].asInt(), -1);
        EXPECT_EQ(g_sent[0].reply["callType"].asInt(), 0);
        EXPECT_EQ(g_sent[0].reply["param"].asString(), "params DeSerialize failed.");
        // This holds for the second request too, although it does carry an identifier: a member of
        // the wrong type makes the whole request count as unreadable.
        EXPECT_EQ(g_sent[0].reply["identifer"].asString(), "");
        EXPECT_EQ(g_sent[0].context, &ctxB);
    }
    // The calls are not cleared between the rows, so this one check covers all three requests.
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(DispatcherTest, VersionReplyIsExactAndEscapesItsValues) {
    Singleton<remote_config>::getInstance();  // not loaded: the version is empty
    g_sent.clear();
    std::string written;
    // Keeps the raw text, since the usual recorder parses it and would lose the spacing, key order
    // and escapes that are compared here. The text goes into g_calls, which is free because a
    // version request runs no operation.
    KavlinRemoteWrapper::SetCallback([](int, const char*, void*, const char* json) {
        std::lock_guard<std::mutex> l(g_mutex);
        g_calls.push_back(json);
    });
    // Carries neither an authKey nor an identifier and has no context, and still gets its reply.
    KavlinRemoteWrapper::Invoke(R"({"cmdType":256,"controlName":"page"})", nullptr);
    KavlinRemoteWrapper::Invoke(R"({"cmdType":256,"identifier":"q","controlName":"a\"b\\c"})", nullptr);
    ASSERT_EQ(g_calls.size(), 2u);
    // The param member is a string that itself holds JSON, so its quotes are escaped once for the
    // reply and once more for C++. The inner text has a blank after its comma, while the outer
    // object has none.
    EXPECT_EQ(g_calls[0],
              "{\"callType\":256,\"identifer\":\"\",\"param\":\"{\\\"controlName\\\":\\\"page\\\", "
              "\\\"version\\\":\\\"\\\"}\",\"retValue\":0,\"type\":1}\n");
    // The param text is itself valid JSON, whatever the name holds.
    RemoteCallback reply;
    // The name a"b\c passes through two layers of JSON. Reading the reply and then its param must
    // undo both and give back the same five characters.
    ASSERT_TRUE(reply.DeSerialize(g_calls[1].c_str()));
    Json::Value param;
    std::istringstream in(reply.param);
    Json::CharReaderBuilder b;
    std::string errs;
    ASSERT_TRUE(Json::parseFromStream(b, in, &param, &errs)) << reply.param;
    EXPECT_EQ(param["controlName"].asString(), "a\"b\\c");
    EXPECT_EQ(reply.identifer, "q");
}

TEST_F(DispatcherTest, NoticesGoToTheContextOfTheLastRequestForTheSession) {
    KavlinRemoteWrapper::Invoke(R"({"cmdType":2,"authKey":"","identifier":"sess-n"})", &ctxA);
    // The same session is named over a second connection, which takes over its notices from ctxA.
    KavlinRemoteWrapper::Invoke(R"({"cmdType":2,"authKey":"","identifier":"sess-n"})", &ctxB);
    ASSERT_NE(noticeFunc, nullptr);
    // Drops the replies to the two requests, so that the count below covers notices only.
    g_sent.clear();
    // Sessions raise notices on their own threads.
    std::thread controller([&] { noticeFunc(nullptr, L"sess-n", 12, L"text \u00e9"); });
    // The join comes before anything is read, so the notice is in the list and no other thread
    // touches it any more.
    controller.join();
    // No request has named this session, yet its notice is sent all the same, with a null context.
    noticeFunc(nullptr, L"never-named", 3, L"");
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].context, &ctxB);
    EXPECT_EQ(g_sent[0].reply["type"].asInt(), 2);
    EXPECT_EQ(g_sent[0].reply["callType"].asInt(), 12);
    EXPECT_EQ(g_sent[0].reply["param"].asString(), "text \xc3\xa9");
    EXPECT_EQ(g_sent[0].reply["identifer"].asString(), "sess-n");
    EXPECT_EQ(g_sent[1].context, nullptr);  // the server falls back to the last request's connection
}

TEST(CallbackObjMgrTest, ForgetsTheIdentifiersOfAClosedConnection) {
    CCallbackObjMgr mgr;
    int c1 = 0, c2 = 0;
    mgr.SetCallbackObj(L"a", &c1);
    mgr.SetCallbackObj(L"b", &c2);
    mgr.SetCallbackObj(L"c", &c1);
    mgr.SetCallbackObj(L"b", &c1);  // the newest request for "b" came from c1
    mgr.SetCallbackObj(L"d", &c2);
    // What counts is the present owner: "b" moved from c2 to c1 above, so it goes together with
    // "a" and "c", while "d" stays with c2.
    mgr.DropContext(&c1);
    EXPECT_EQ(mgr.GetCallbackObj(L"a"), nullptr);
    EXPECT_EQ(mgr.GetCallbackObj(L"b"), nullptr);
    EXPECT_EQ(mgr.GetCallbackObj(L"c"), nullptr);
    EXPECT_EQ(mgr.GetCallbackObj(L"d"), &c2);
    // A request without a connection leaves nothing behind either.
    mgr.SetCallbackObj(L"d", nullptr);
    EXPECT_EQ(mgr.GetCallbackObj(L"d"), nullptr);
    EXPECT_EQ(mgr.Size(), 0u);
    // The byte count must fall with every removed entry, and the second entry of "b" must not have
    // been counted twice, or a remainder would show here.
    EXPECT_EQ(mgr.Bytes(), 0u);
}

TEST(CallbackObjMgrTest, KeepsTheNewestWithinItsBounds) {
    int ctx = 0;
    {
        CCallbackObjMgr mgr;
        // Filling the map leaves id0 as the oldest entry. Naming it again makes it the newest, so
        // the two identifiers added after that push out id1 and id2, and id0 survives.
        const std::size_t n = CCallbackObjMgr::kMaxIdentifiers;
        for (std::size_t i = 0; i < n; ++i) mgr.SetCallbackObj(L"id" + std::to_wstring(i), &ctx);
        mgr.SetCallbackObj(L"id0", &ctx);  // named again: the newest now
        for (std::size_t i = n; i < n + 2; ++i) mgr.SetCallbackObj(L"id" + std::to_wstring(i), &ctx);
        EXPECT_EQ(mgr.Size(), n);
        EXPECT_EQ(mgr.GetCallbackObj(L"id0"), &ctx);
        EXPECT_EQ(mgr.GetCallbackObj(L"id1"), nullptr);
        EXPECT_EQ(mgr.GetCallbackObj(L"id2"), nullptr);
        EXPECT_EQ(mgr.GetCallbackObj(L"id3"), &ctx);
        EXPECT_EQ(mgr.GetCallbackObj(L"id" + std::to_wstring(n + 1)), &ctx);
    }
    {
        CCallbackObjMgr mgr;
        // Just over a third of the byte bound, so two such names fit and three do not. With a
        // bound of 1200 bytes and four-byte characters this would be 101 characters or 404 bytes:
        // two take 808, three would take 1212. Storing the z name therefore pushes out the x name.
        const std::size_t third = CCallbackObjMgr::kMaxIdentifierBytes / sizeof(wchar_t) / 3 + 1;
        for (wchar_t c : {L'x', L'y', L'z'}) mgr.SetCallbackObj(std::wstring(third, c), &ctx);
        EXPECT_EQ(mgr.GetCallbackObj(std::wstring(third, L'x')), nullptr);
        EXPECT_EQ(mgr.GetCallbackObj(std::wstring(third, L'z')), &ctx);
        EXPECT_EQ(mgr.Size(), 2u);
        EXPECT_LE(mgr.Bytes(), CCallbackObjMgr::kMaxIdentifierBytes);
        // One identifier over the whole bound is not kept, and takes nothing with it.
        const std::wstring huge(CCallbackObjMgr::kMaxIdentifierBytes / sizeof(wchar_t) + 1, L'h');
        // The size has to be checked before room is made. Evicting first would throw out the y and
        // z names for an entry that can never fit.
        mgr.SetCallbackObj(huge, &ctx);
        EXPECT_EQ(mgr.GetCallbackObj(huge), nullptr);
        EXPECT_EQ(mgr.Size(), 2u);
    }
}

TEST_F(DispatcherTest, DefaultTableAnswersNoSession) {
    KavlinRemoteWrapper::SetOperations(RemoteOperations::defaults());
    // 3838 is 3839 without bit 0x1, which leaves ten operations and so ten replies.
    KavlinRemoteWrapper::Invoke(R"({"cmdType":3838,"authKey":"","identifier":"nobody"})", &ctxA);
    // Every operation but InitEngine (not selected) answers 1, the state query 0.
    ASSERT_EQ(g_sent.size(), 10u);
    for (auto& s : g_sent)
        EXPECT_EQ(s.reply["retValue"].asInt(), s.reply["callType"].asInt() == 0x40 ? 0 : 1) << s.reply;
}

TEST_F(DispatcherTest, NoticeInvokeRefusesShortAndInstallerRequests) {
    // The first two rows differ by a single blank, which puts the shortest accepted request at 30
    // bytes. The marker is matched in the text itself: with a blank before -1 the request runs,
    // and as -1 includes the version bit it gets the version reply like the other accepted rows.
    struct Case {
        std::string text;
        bool runs;
    } cases[] = {
        {R"({"cmdType":256,"authKey":"" })", false},                       // 29 bytes
        {R"({"cmdType":256,"authKey":""  })", true},                       // 30 bytes
        {R"({"cmdType":-1,"authKey":"","identifier":"s"})", false},        // the installer's marker
        {R"({"cmdType": -1,"authKey":"","identifier":"s"})", true},
        {"%7B%22cmdType%22%3A256%2C%22authKey%22%3A%22%22%2C%22x%22%3A1%7D", true},  // URL-encoded
        {R"("{\"cmdType\":256,\"authKey\":\"\",\"x\":1}")", true},          // quoted and escaped
        {R"({"cmdType":256,"authKey":"","x":1}/")", true},                 // trailing /"
    };
    for (const auto& c : cases) {
        g_sent.clear();
        CWebControlWrapper::NoticeInvoke(c.text, &ctxA);
        EXPECT_EQ(g_sent.size(), c.runs ? 1u : 0u) << c.text;
        // EXPECT_EQ lets the test go on after a failure, so the list may be empty here and must be
        // checked before its first entry is read.
        if (c.runs && !g_sent.empty()) {
            EXPECT_EQ(g_sent[0].reply["callType"].asInt(), 256) << c.text;
        }
    }
}

}  // namespace
