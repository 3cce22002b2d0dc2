// The session functions through the process-wide registry: argument checks,
// result codes, the process-wide settings and the state number.
#include "Sorvane.h"

#include "session_support.h"

#include "Singleton.h"
#include "local_direct_mgr.h"
#include "upnp_portmapping_mgr.h"
#include "sorvanesvr/KavlinRemoteWrapper.h"

#include <gtest/gtest.h>

using testkit::waitFor;

namespace {

// One registry serves the whole process, so a session or setting made by one test is still there
// for the next. Each test therefore works on session names of its own.
CRemoteContainer& registry() { return Singleton<CRemoteContainer>::getInstance(); }

RemoteControllerPtr session(const std::wstring& id) { return registry().getController(id, false); }

TEST(SessionFunctions, InitRemoteInfoChecksAndResolves) {
    EXPECT_EQ(InitRemoteInfo(nullptr, 0, L"127.0.0.1", 1, nullptr, nullptr), 2);
    EXPECT_EQ(InitRemoteInfo(L"", 0, L"127.0.0.1", 1, nullptr, nullptr), 2);
    const std::wstring tooLong(CRemoteContainer::kMaxIdentifierLength + 1, L'i');
    EXPECT_EQ(InitRemoteInfo(tooLong.c_str(), 0, L"127.0.0.1", 1, nullptr, nullptr), 2);
    EXPECT_EQ(InitRemoteInfo(L"unres", 0, L"no-such-host.invalid", 1, nullptr, nullptr), 4);
    // The refused session exists all the same.
    EXPECT_EQ(StartRemote(L"unres", 0, 0, 0, L"a", L"b"), 0);
    EXPECT_EQ(StopRemote(L"unres"), 0);

    EXPECT_EQ(InitRemoteInfo(L"role", 1, L"127.0.0.1", 1, nullptr, nullptr), 0);
    EXPECT_EQ(InitRemoteInfo(L"role", 1, L"127.0.0.1", 1, nullptr, nullptr), 0);
    ASSERT_TRUE(waitFor([] { return session(L"role")->isInited(); }));
    EXPECT_EQ(InitRemoteInfo(L"role", 0, L"127.0.0.1", 1, nullptr, nullptr), 3);
    EXPECT_EQ(InitRemoteInfo(L"role", 2, L"127.0.0.1", 1, nullptr, nullptr), 3);  // only 1 means driver
    EXPECT_EQ(InitRemoteInfo(L"role", 1, L"127.0.0.1", 1, nullptr, nullptr), 0);
}

TEST(SessionFunctions, LookupsAnswerOneWithoutASession) {
    const wchar_t* none = L"no-session";
    EXPECT_EQ(StartRemote(none, 1, 1, 2, L"a", L"b"), 1);
    EXPECT_EQ(StopRemote(none), 1);
    EXPECT_EQ(DisConnect(none), 1);
    EXPECT_EQ(StartFileTransfer(none, 1), 1);
    EXPECT_EQ(SetParam(none, eParamReportUrl, L"http://x"), 1);
    EXPECT_EQ(RecordEvent(none, 1, L"", 10, 1, 0, 1), 1);
    // The answer here is a state number, so a missing session reads as 0 and not as the result
    // code 1 of the calls above. SetProxy takes no identifier, so it has no lookup that could
    // fail.
    EXPECT_EQ(GetRemoteState(none), 0);
    EXPECT_EQ(SetProxy(1, L"proxy", 8080, L"u", L"secret", L"d"), 0);
    EXPECT_EQ(SetProxyUtf8(1, "proxy", 8080, "u", "secret", "d"), 0);
}

TEST(SessionFunctions, ViewerQualityIsCheckedAndTheServerUsesOne) {
    ASSERT_EQ(InitRemoteInfo(L"q", 0, L"127.0.0.1", 1, nullptr, nullptr), 0);
    struct Case {
        int isViewer, quality, result;
    };
    const Case cases[] = {{1, 0, 2}, {1, 4, 2}, {1, 1, 0}, {1, 3, 0}, {0, 9, 0}, {0, -1, 0}};
    for (const Case& k : cases) {
        EXPECT_EQ(StartRemote(L"q", k.isViewer, 1, k.quality, L"a", L"b"), k.result)
            << k.isViewer << " " << k.quality;
    }
    auto c = session(L"q");
    runOnLoop(*c, [&] { EXPECT_EQ(c->startQuality(), 1); });  // the last start was a server's
}

TEST(SessionFunctions, ProcessWideSettingsIgnoreTheIdentifier) {
    // The text is read leniently: the leading blank in " 1" and the plus sign in "+4443" below are
    // skipped, giving 1 and 4443.
    EXPECT_EQ(SetParam(L"unknown", eParamSslMode, L" 1"), 0);
    EXPECT_TRUE(registry().getSslMode());
    EXPECT_EQ(SetParam(L"unknown", eParamSslPort, L"+4443"), 0);
    EXPECT_EQ(registry().getSslPort(""), 4443);
    EXPECT_EQ(SetParam(L"unknown", eParamSslMode, L"yes"), 0);  // no digits read as 0
    EXPECT_FALSE(registry().getSslMode());
    // Replaces 4443, which would otherwise stay in force for later tests in this process.
    EXPECT_EQ(SetParam(L"unknown", eParamSslPort, L"9998"), 0);
    EXPECT_EQ(SetParam(L"unknown", eParamAutoDelOldController, L"1"), 0);
    EXPECT_EQ(SetParam(L"unknown", eParamAutoDeleteWhenRemoting, L"1"), 0);
}

TEST(SessionFunctions, PerSessionSettingsReachTheController) {
    ASSERT_EQ(InitRemoteInfo(L"p", 0, L"127.0.0.1", 1, nullptr, nullptr), 0);
    EXPECT_EQ(SetParam(L"p", eParamReportUrl, L"https://report.example/r"), 0);
    EXPECT_EQ(SetParam(L"p", eParamSessionId, L"sid-1"), 0);
    EXPECT_EQ(SetParam(L"p", eParamSessionId, L"undefined"), 0);  // ignored, keeps sid-1
    EXPECT_EQ(SetParamUtf8("p", eParamFileTransferSpeed, "250"), 0);
    EXPECT_EQ(SetParam(L"p", 99, L"1"), 0);  // unknown type: posted, changes nothing
    auto c = session(L"p");
    runOnLoop(*c, [&] {
        EXPECT_EQ(c->recording().m_strReportUrl, "https://report.example/r");
        EXPECT_EQ(c->recording().sessionid, "sid-1");
        EXPECT_EQ(c->fileTransferSpeedLimit(), 250);
    });
}

TEST(SessionFunctions, StateNumberAndRemoteStatus) {
    ASSERT_EQ(InitRemoteInfo(L"st", 0, L"127.0.0.1", 1, nullptr, nullptr), 0);
    auto c = session(L"st");
    runOnLoop(*c, [] {});
    int connectState = -1;
    EXPECT_EQ(c->GetRemoteStatus(connectState), 0);
    EXPECT_EQ(connectState, 0);

    struct Case {
        int role, controlType;
        bool viewer;
        int status;
    };
    const Case cases[] = {{eRemoteRoleViewer, 1, true, 11}, {eRemoteRoleViewer, 2, true, 21},
                          {eRemoteRoleServer, 0, false, 2}};
    for (const Case& k : cases) {
        c->SetActive(k.role);
        c->setRoleForTest(k.viewer, k.controlType);
        EXPECT_EQ(c->GetRemoteStatus(connectState), k.status);
        c->ClearFlag(k.role);
    }

    c->SetActive(eRemoteRoleViewer);
    c->setRoleForTest(true, 1);
    c->dataConnStateForTest().eConnectState.store(eConnectConnected);
    c->dataConnStateForTest().isRetrying.store(true);
    EXPECT_EQ(GetRemoteState(L"st"), 1200011);
    EXPECT_EQ(GetRemoteStateUtf8("st"), 1200011);
    c->dataConnStateForTest().isRetrying.store(false);
    c->dataConnStateForTest().eConnectState.store(eConnectIdle);
    c->ClearFlag(eRemoteRoleViewer);
}

TEST(SessionFunctions, RecordEventRefusals) {
    ASSERT_EQ(InitRemoteInfo(L"rec", 0, L"127.0.0.1", 1, nullptr, nullptr), 0);
    auto c = session(L"rec");
    EXPECT_EQ(RecordEvent(L"rec", eRecordStart, L"", 10, 1, 0, 9), 5);  // serving side
    EXPECT_EQ(RecordEvent(L"rec", 2, L"", 10, 1, 0, 1), 5);             // not an event
    EXPECT_EQ(RecordEvent(L"rec", eRecordStop, L"", 10, 1, 0, 1), 0);   // nothing to stop
    EXPECT_EQ(RecordEvent(L"rec", eRecordPause, L"", 10, 1, 0, 1), 0);
    c->relaySettingsForTest().forbidrecord.store(true);
    EXPECT_EQ(RecordEvent(L"rec", eRecordStop, L"", 10, 1, 0, 1), 10);
    EXPECT_EQ(RecordEventUtf8("rec", eRecordStart, "", 10, 1, 0, 1), 10);
    c->relaySettingsForTest().forbidrecord.store(false);
}

TEST(SessionFunctions, DirectListenerAndUpnpSettings) {
    registry();  // first, so that the managers made below go before it at exit
    local_direct_mgr& direct = local_direct_mgr::getInstance();
    // Keeps the listener that InitDirectInfo opens further down on the loopback address.
    direct.setListenAddress("127.0.0.1");
    upnp_portmapping_mgr& upnp = upnp_portmapping_mgr::getInstance();

    EXPECT_EQ(InitDirectInfo(L"", 0, L"", "pw"), 2);
    EXPECT_EQ(SetParam(L"d", eParamAcceptDirect, L"0"), 0);
    EXPECT_EQ(InitDirectInfo(L"d", 0, L"", "pw"), 7);  // the manager's refusal passes through

    // SetParam answers 0 even when the setting has no effect, so only isEnabled tells whether it
    // was taken.
    EXPECT_EQ(SetParam(L"d", eParamUpnp, L"1"), 0);  // before type 3: stays off
    EXPECT_FALSE(upnp.isEnabled());
    EXPECT_EQ(SetParam(L"d", eParamAcceptDirect, L"1"), 0);
    EXPECT_TRUE(direct.getAcceptDirect());
    EXPECT_EQ(SetParam(L"d", eParamUpnp, L"1"), 0);
    EXPECT_TRUE(upnp.isEnabled());
    EXPECT_EQ(SetParam(L"d", eParamUpnp, L"0"), 0);  // no discovery on the test machine's network
    EXPECT_FALSE(upnp.isEnabled());

    EXPECT_EQ(InitDirectInfo(L"d", 0, L"", "pw"), 0);
    EXPECT_TRUE(direct.isListening());
    // The mapping manager is given the listener's port even though it was switched off just
    // before.
    EXPECT_EQ(upnp.getInternalPort(), direct.getLocalPort());
    EXPECT_EQ(InitDirectInfo(L"d", 0, L"", "pw"), 0);  // already listening
}

TEST(SessionFunctions, Utf8TwinsNameTheSameSession) {
    // The bytes c3 a4 are the UTF-8 form of U+00E4, so the narrow call and the wide lookup below
    // must arrive at the same key.
    ASSERT_EQ(InitRemoteInfoUtf8("sitzung-\xc3\xa4", 0, "127.0.0.1", 1, nullptr, nullptr), 0);
    EXPECT_NE(session(L"sitzung-\u00e4"), nullptr);
    EXPECT_EQ(StopRemoteUtf8("sitzung-\xc3\xa4"), 0);
    EXPECT_EQ(DisConnectUtf8("sitzung-\xc3\xa4"), 0);
    EXPECT_EQ(InitEngineUtf8(nullptr), 1);
    EXPECT_EQ(InitDirectInfoUtf8("", 0, "", "pw"), 2);
}

}  // namespace
