// The controller's message protocol and its sibling programs, against the
// test relay's command service (the partner's messages are frames the test
// sends through it) and the fake sibling programs of the application tree.
#include "session_support.h"

#include "LauncherTestSupport.h"
#include "relay_process.h"
#include "test_socket.h"

#include "ftpfile/ftp_server.h"
#include "local_relay_mgr.h"
#include "local_relay_pair.h"
#include "remote_config.h"
#include "util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using testkit::waitFor;

namespace {

using namespace std::chrono_literals;
using launcher_test::FakeEnv;

using Frame = RelayProcess::Frame;

// A page that also tells the partner, through the session's own command
// connection, the moment notice 3 arrives: the relay then sees whether the
// viewer's 8044 went out before it.
struct MarkingPage {
    NoticeLog log;
    CRemoteContainer* registry = nullptr;
    static void Notice(void* userData, const wchar_t* identifier, int code, const wchar_t* text) {
        auto* page = static_cast<MarkingPage*>(userData);
        if (code == eNoticeRemoteViewerSuccess) {
            // Notices run on their controller's loop, where its connection may be used.
            RemoteControllerPtr c = page->registry->getController(identifier, false);
            if (c && c->getCmdConnection()) c->getCmdConnection()->send_cmd(kMarker, 0, "");
        }
        NoticeLog::Notice(&page->log, identifier, code, text);
    }
    static constexpr int kMarker = 8100;
};

// One relay, one page and one registry for the whole test process: the
// process-wide FTP server and file-transfer listener run on the network loop
// of the registry that first started them, which must outlive them, and every
// session of every test keeps reporting to the same page. Each test names
// its own sessions.
struct SharedSession {
    SharedSession() : registry(testOptions(clock)) { page.registry = &registry; }
    FakeClock clock;
    RelayProcess relay;
    MarkingPage page;
    ProcessRegistry registry;
};

SharedSession& shared() {
    static SharedSession session;
    return session;
}

class ProtocolTest : public ::testing::Test {
protected:
    ProtocolTest() : relay(shared().relay), page(shared().page), registry(shared().registry) {}

    RemoteControllerPtr make(const std::wstring& id, bool driver) {
        auto c = registry.getController(id, true);
        CRemoteController* raw = c.get();
        const int p = relay.plainPort();
        c->post([raw, driver, p, this] { raw->InitRemoteInfo(driver, "127.0.0.1", p, &MarkingPage::Notice, &page); });
        return c;
    }
    // A session of the given role whose command channel is up.
    RemoteControllerPtr connectedAs(const std::string& id, bool viewer, bool control = true) {
        const std::size_t before = notices().all().size();
        auto c = make(util::utf8ToWide(id), false);
        c->post([raw = c.get(), viewer, control] { raw->StartRemote(viewer, control, 1, L"me", L"Peer"); });
        EXPECT_GE(notices().waitCode(eNoticeConnected, before), 0);
        EXPECT_TRUE(waitCommands(id, 3));  // 8038, 8048 and 8035 went out
        return c;
    }
    NoticeLog& notices() { return page.log; }
    std::vector<Frame> sent(const std::string& key) { return relay.frames(key, "d"); }
    std::vector<Frame> sentOf(const std::string& key, int cmd) {
        std::vector<Frame> out;
        for (auto& f : sent(key))
            if (f.cmd == cmd) out.push_back(f);
        return out;
    }
    bool waitCommands(const std::string& key, std::size_t n) {
        return waitFor([&] { return sent(key).size() >= n; });
    }
    bool waitCount(const std::string& key, int cmd, std::size_t n) {
        return waitFor([&] { return sentOf(key, cmd).size() >= n; });
    }
    // A partner's message, and everything it caused on the loop done: the
    // version date that follows it on the same channel is handled after it.
    void fromPartner(CRemoteController& c, const std::string& key, int cmd, unsigned lParam,
                     const std::string& text) {
        ASSERT_TRUE(relay.frame(key, "d", cmd, lParam, text));
        static unsigned sentinels = 0;
        const unsigned sentinel = 30000000 + (++sentinels);
        ASSERT_TRUE(relay.frame(key, "d", UM_VERSION_DATE, sentinel, ""));
        ASSERT_TRUE(waitFor([&] {
            int date = 0;
            runOnLoop(c, [&] { date = c.partnerPorts().partnerVersionDate; });
            return date == static_cast<int>(sentinel);
        }));
    }
    // The main pair's remote leg and a partner leg the test holds meet at the
    // relay, which establishes the channel and so starts this side's program.
    // With a seed, the generator is seeded on the loop right before: the
    // next ports drawn there are the launcher's.
    TestSocket joinMainPair(CRemoteController& c, const std::string& key, unsigned seed = 0) {
        std::string k = key, packet;
        runOnLoop(c, [&] {
            packet = util::makeHandshakePacket(0, k, c.getCmdConnection()->m_strServiceId, false, false);
            c.mainPair()->startRemote("127.0.0.1", relay.dataPort(), packet, false);
            if (seed != 0) std::srand(seed);
        });
        TestSocket partner = TestSocket::connectTo(relay.dataPort());
        EXPECT_TRUE(partner.sendAll(packet));
        EXPECT_EQ(partner.recvExact(util::kHandshakeLength).size(), util::kHandshakeLength);
        return partner;
    }
    template <typename T>
    T onLoop(CRemoteController& c, std::function<T()> read) {
        T out{};
        runOnLoop(c, [&] { out = read(); });
        return out;
    }

    RelayProcess& relay;
    MarkingPage& page;
    CRemoteContainer& registry;
    FakeEnv fakes;
};

}  // namespace

namespace {

// Runs fn on the calling thread inside a network namespace of its own whose
// one ephemeral port is taken: nothing there can listen on a port of the
// system's choice. False (fn not run) without the right to make one.
bool withoutFreePorts(const std::function<void()>& fn) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return false;
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(home);
        return false;
    }
    bool ready = false;
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << "40000 40000";
        range.close();
        ready = static_cast<bool>(range);
    }
    launcher_test::Listener holder;
    if (ready && holder.open(40000)) fn();
    const bool back = ::setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    return ready && back;
}

std::string portsText(int id, int filePort) {
    return "partnerlocalport=0&partnerpublicport=0&partneridentityid=" + std::to_string(id) +
           "&partnersupportupnp=0&partnersupportdirect=0&partnerlocalssl=0&partnerfileport=" +
           std::to_string(filePort);
}

// Runs first in this process: the process-wide FTP server must not listen yet.
TEST_F(ProtocolTest, AFileServerThatCannotListenIsNotAnnounced) {
    auto c = connectedAs("ftpdown", false);
    std::shared_ptr<ftp_server> server = ftp_server::getInstance(registry.getNetPool());
    ASSERT_EQ(server->m_port, 0);
    // The server listens from the thread that starts it: the controller's.
    bool isolated = false;
    runOnLoop(*c, [&] {
        isolated = withoutFreePorts([&] { c->OnWrapperMessage(UM_NOTICE_PUBLICIP, 0, "g=1&mylocalip=127.0.0.1"); });
    });
    if (!isolated) GTEST_SKIP() << "needs the right to create a network namespace (root)";
    ASSERT_TRUE(waitCount("ftpdown", UM_NOTICE_PARTNERPORT, 2));
    const std::string refused = sentOf("ftpdown", UM_NOTICE_PARTNERPORT)[1].data;
    EXPECT_EQ(refused.find("partnerfileport"), std::string::npos) << refused;

    // Once it can listen, the same settings announce its port.
    runOnLoop(*c, [&] { c->OnWrapperMessage(UM_NOTICE_PUBLICIP, 0, "g=1&mylocalip=127.0.0.1"); });
    ASSERT_TRUE(waitCount("ftpdown", UM_NOTICE_PARTNERPORT, 3));
    ASSERT_GT(server->m_port, 0);
    EXPECT_EQ(sentOf("ftpdown", UM_NOTICE_PARTNERPORT)[2].data, portsText(c->getControllerId(), server->m_port));
    TestSocket ftp = TestSocket::connectTo(server->m_port);
    EXPECT_EQ(ftp.recvExact(3), "220");
}

TEST_F(ProtocolTest, TheRelaysSettingsAnswerWithThisSidesPorts) {
    struct Case {
        const char* id;
        std::string reply;
        bool forbidLocal;
        bool filePort;  // the FTP server's port is offered
    };
    const Case cases[] = {
        {"pp-files", "g=1", false, true},
        {"pp-off", "g=0", false, false},
        {"pp-two", "g=2", false, false},
        {"pp-forbidden", "g=1", true, false},
        {"pp-toolong", "g=99999999999999999999", false, false},  // does not fit: as missing
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        relay.setReply(k.id, k.reply);
        const std::size_t before = notices().all().size();
        auto c = make(util::utf8ToWide(k.id), false);
        if (k.forbidLocal) c->post([raw = c.get()] { raw->SetParam(eParamForbidFileTransfer, L"1"); });
        c->post([raw = c.get()] { raw->StartRemote(false, false, 1, L"me", L"Peer"); });
        ASSERT_GE(notices().waitCode(eNoticeConnected, before), 0);
        // The answer goes out with the settings, before the channel's own announcements.
        ASSERT_TRUE(waitCommands(k.id, 3));
        auto out = sent(k.id);
        ASSERT_EQ(out[0].cmd, UM_NOTICE_PARTNERPORT);
        EXPECT_EQ(out[0].lparam, 0u);
        const int ftpPort = ftp_server::getInstance(registry.getNetPool())->m_port;
        EXPECT_EQ(out[0].data, portsText(c->getControllerId(), k.filePort ? ftpPort : 0));
        EXPECT_EQ(out[1].cmd, UM_VERSION_DATE);
        EXPECT_EQ(out[2].cmd, UM_NOTICE_REMTOTE_CORE);
        if (k.filePort) {
            EXPECT_GT(ftpPort, 0);
        }
    }
}

TEST_F(ProtocolTest, TheRelaysSettingsAreCheckedAsRead) {
    struct Case {
        const char* id;
        std::string reply;
        bool connected;  // the auth list accepts the relay server
        bool forbidupnp;
        bool forbidrecord;
        int reconnecttimes;
        std::string mypublicip;
    };
    const std::string port = std::to_string(relay.plainPort());
    const Case cases[] = {
        {"s-d1", "d=1&b=198.51.100.7", true, true, false, 0, "198.51.100.7"},
        {"s-dtrue", "d=true", true, false, false, 0, ""},
        {"s-d11", "d=11&i=3", true, false, false, 3, ""},
        {"s-k1", "k=1", true, false, true, 0, ""},
        {"s-k11", "k=11", true, false, false, 0, ""},
        {"s-lempty", "l=", true, false, false, 0, ""},
        {"s-lok", "l=127.0.0.1|" + port + "|", true, false, false, 0, ""},
        {"s-lother", "l=203.0.113.5|80|", false, false, false, 0, ""},
        // Numbers that do not fit and addresses that are none read as missing.
        {"s-bounds", "i=99999999999&j=-40&b=198.51.100.7;rm", true, false, false, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        relay.setReply(k.id, k.reply);
        const std::size_t before = notices().all().size();
        auto c = make(util::utf8ToWide(k.id), false);
        c->post([raw = c.get()] { raw->StartRemote(false, false, 1, L"me", L"Peer"); });
        if (!k.connected) {
            ASSERT_GE(notices().waitCode(eNoticeAuthListFailed, before), 0);
            // Refused before any answer: the partner learns none of this side's ports.
            ASSERT_GE(notices().waitCode(eNoticeDisconnected, before), 0);
            EXPECT_TRUE(sentOf(k.id, UM_NOTICE_PARTNERPORT).empty());
            continue;
        }
        ASSERT_GE(notices().waitCode(eNoticeConnected, before), 0);
        runOnLoop(*c, [] {});
        EXPECT_EQ(onLoop<bool>(*c, [&] { return c->relaySettings().forbidupnp; }), k.forbidupnp);
        EXPECT_EQ(onLoop<int>(*c, [&] { return c->relaySettings().reconnecttimes; }), k.reconnecttimes);
        EXPECT_EQ(onLoop<int>(*c, [&] { return c->relaySettings().reconnectinterval; }), 0);
        EXPECT_EQ(onLoop<std::string>(*c, [&] { return c->relaySettings().mypublicip; }), k.mypublicip);
        // A forbidden recording refuses every event; otherwise a start without a window is refused with 5.
        EXPECT_EQ(c->RecordEvent(eRecordStart, L"", 10, 1, 0, 1), k.forbidrecord ? 10 : 5);
    }
}

TEST_F(ProtocolTest, ThePartnersPortsAreStoredWithinRange) {
    struct Case {
        const char* id;
        std::string reply;  // f=1: direct TLS follows this side's SSL mode (off)
        std::string text;
        int localPort, publicPort, identity, filePort, supportDirect;
        bool ssl;
    };
    const Case cases[] = {
        {"pp-ssl-set", "f=1", "partnerlocalssl=1", 0, 0, 0, 0, 0, false},
        {"pp-ssl-own", "", "partnerlocalssl=1", 0, 0, 0, 0, 0, true},
        {"pp-ssl-11", "", "partnerlocalssl=11", 0, 0, 0, 0, 0, false},
        {"pp-values", "",
         "partnerlocalport=22021&partnerpublicport=41000&partneridentityid=7&partnerfileport=2121"
         "&partnersupportdirect=1",
         22021, 41000, 7, 2121, 1, false},
        {"pp-range", "",
         "partnerlocalport=70000&partnerpublicport=-1&partneridentityid=99999999999&partnerfileport=65536"
         "&partnersupportdirect=1",
         0, 0, 0, 0, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        relay.setReply(k.id, k.reply);
        auto c = connectedAs(k.id, true);
        fromPartner(*c, k.id, UM_NOTICE_PARTNERPORT, 0, k.text);
        runOnLoop(*c, [&] {
            EXPECT_EQ(c->partnerPorts().partnerlocalport, k.localPort);
            EXPECT_EQ(c->partnerPorts().partnerpublicport, k.publicPort);
            EXPECT_EQ(c->partnerPorts().partneridentityid, k.identity);
            EXPECT_EQ(c->partnerPorts().partnerfileport, k.filePort);
            EXPECT_EQ(c->partnerPorts().partnersupportdirect, k.supportDirect);
            EXPECT_EQ(c->partnerPorts().partnerlocalssl, k.ssl);
        });
    }
}

TEST_F(ProtocolTest, ThePartnersCoreAndAddress) {
    struct Case {
        std::string text;
        unsigned core;
        std::string address;
        int kept;
    };
    const Case cases[] = {
        {"192.168.1.9", 3, "192.168.1.9", 3},
        {"fe80::1", 3, "fe80::1", 3},
        {"192.168.1.9 ; x", 3, "", 3},
        {std::string(300, '1'), 0, "", 0},
        {"10.0.0.1", 4294967295u, "10.0.0.1", 0},  // a core that is no int reads as unknown
    };
    auto c = connectedAs("core", true);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text.substr(0, 20));
        fromPartner(*c, "core", UM_NOTICE_REMTOTE_CORE, k.core, k.text);
        runOnLoop(*c, [&] {
            EXPECT_EQ(c->partnerPorts().partnerlocalip, k.address);
            EXPECT_EQ(c->remoteCore(), k.kept);
        });
    }
}

// Messages a side never expects, codes nobody knows and values out of range
// change nothing and end nothing.
TEST_F(ProtocolTest, UnexpectedMessagesChangeNothing) {
    auto c = connectedAs("odd", true, true);
    const std::size_t sentBefore = sent("odd").size();
    struct Case {
        int cmd;
        unsigned lParam;
        std::string text;
    };
    const Case cases[] = {
        {UM_PARTNER_BOTH_READY, 0, ""},             // only a driver acts on it
        {UM_NOTICE_DATA_CONN, 0, "identifier=x&my_pairid=9&partner_pairid=9"},
        {UM_CONTROL_TYPE, 9, ""},
        {UM_CONTROL_TYPE_CHANGED, 3, ""},
        {8100, 7, "unknown"},
        {UM_COMMON_PAIR_ANSWER, 0, "my_pairid=99999999999"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd);
        fromPartner(*c, "odd", k.cmd, k.lParam, k.text);
        EXPECT_EQ(c->controlType(), eControlViewerControl);
        EXPECT_TRUE(c->HasFlag(eRemoteRoleViewer));
        EXPECT_EQ(c->getConnectState(), eConnectConnected);
    }
    // A version date that fits no int leaves the partner's date unknown.
    runOnLoop(*c, [&] {
        c->OnWrapperMessage(UM_VERSION_DATE, 1ul << 40, "");
        EXPECT_EQ(c->partnerPorts().partnerVersionDate, 0);
    });
    // Nothing was answered: the agent's next frame is the test's marker.
    runOnLoop(*c, [&] { c->getCmdConnection()->send_cmd(MarkingPage::kMarker, 0, ""); });
    ASSERT_TRUE(waitCount("odd", MarkingPage::kMarker, 1));
    EXPECT_EQ(sent("odd").size(), sentBefore + 1);

    // The valid forms: 8044 stores the type, 8045 also tells the viewer and the partner.
    fromPartner(*c, "odd", UM_CONTROL_TYPE, eControlViewerWatch, "");
    EXPECT_EQ(c->controlType(), eControlViewerWatch);
    fromPartner(*c, "odd", UM_CONTROL_TYPE_CHANGED, eControlViewerControl, "");
    EXPECT_EQ(c->controlType(), eControlViewerControl);
    ASSERT_TRUE(waitCount("odd", UM_CONTROL_TYPE, 1));
    EXPECT_EQ(sentOf("odd", UM_CONTROL_TYPE).back().lparam, static_cast<unsigned>(eControlViewerControl));
}

TEST_F(ProtocolTest, AFinishedRecordingIsNoticedAndQueuedForUpload) {
    struct Case {
        const char* id;
        const wchar_t* mp4url;
        std::vector<std::string> states;  // the digits before the comma of each notice 7
    };
    const Case cases[] = {
        {"rec-up", L"http://127.0.0.1:1/upload", {"1", "4", "5"}},
        {"rec-noup", L"", {"1", "4"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        auto c = connectedAs(k.id, true);
        const std::size_t before = notices().all().size();
        runOnLoop(*c, [&] {
            c->SetParam(eParamSessionId, L"sess-1");
            c->SetParam(eParamMp4Url, k.mp4url);
            c->OnVncHandleNotice(1000);
        });
        const std::wstring folder = util::utf8ToWide(fakes.dir());
        ASSERT_EQ(c->RecordEvent(eRecordStart, folder, 10, 1, 0, 1), 0);
        // The upload's notice follows the finished one in the same handling,
        // but as a notice of its own: the page may be read between the two.
        std::vector<std::string> got;
        ASSERT_TRUE(waitFor([&] {
            got.clear();
            auto all = notices().all();
            for (std::size_t i = before; i < all.size(); ++i) {
                if (all[i].first == eNoticeRecordState) got.push_back(all[i].second);
            }
            return got.size() >= k.states.size() && got[1].rfind("4,", 0) == 0;
        }));
        ASSERT_EQ(got.size(), k.states.size());
        const std::string path = got[0].substr(2);
        EXPECT_EQ(got[0], "1," + path);
        EXPECT_EQ(got[1], "4," + path);
        EXPECT_NE(path.find(fakes.dir()), std::string::npos);
        if (k.states.size() == 3) {
            EXPECT_EQ(got[2], "5,upload mp4file");
        }
        runOnLoop(*c, [&] { c->timerForTest().cancel(); });
    }
    // Recording reports never come over the wire.
    auto c = connectedAs("rec-wire", true);
    const std::size_t before = notices().all().size();
    fromPartner(*c, "rec-wire", UM_RECORD_STATE, 4, "/tmp/forged.mp4");
    for (std::size_t i = before; i < notices().all().size(); ++i)
        EXPECT_NE(notices().all()[i].first, eNoticeRecordState);
}

TEST_F(ProtocolTest, OnlyThisSidesStartSharesTheScreen) {
    struct Case {
        const char* id;
        bool started;    // this side's page started the serving role
        bool stopped;    // and stopped it again
        bool shares;
    };
    const Case cases[] = {
        {"share-never", false, false, false},
        {"share-stopped", true, true, false},
        {"share-started", true, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        const std::size_t launchesBefore = fakes.launches("drellmont").size();
        RemoteControllerPtr c;
        if (k.started) {
            c = connectedAs(k.id, false);
        } else {
            // Only the file-transfer serving side connected: no role was claimed.
            const std::size_t before = notices().all().size();
            c = make(util::utf8ToWide(k.id), false);
            c->post([raw = c.get()] { raw->StartFileTransfer(false); });
            ASSERT_GE(notices().waitCode(eNoticeConnected, before), 0);
        }
        if (k.stopped) runOnLoop(*c, [&] { c->StopRemote(true); });
        runOnLoop(*c, [&] { c->StartVNC(); });
        // The program records its launch once it runs, after the start returned.
        if (k.shares) waitFor([&] { return fakes.launches("drellmont").size() > launchesBefore; });
        const std::size_t launched = fakes.launches("drellmont").size() - launchesBefore;
        if (k.shares) {
            // A server not yet seen running when the launcher looks is started once more.
            EXPECT_GE(launched, 1u);
            EXPECT_LE(launched, 2u);
        } else {
            EXPECT_EQ(launched, 0u);
        }
        EXPECT_EQ(c->HasFlag(eRemoteRoleServer), k.shares);
        if (k.shares) {
            EXPECT_EQ(fakes.launches("drellmont").back().argv.size() > 0, true);
            runOnLoop(*c, [&] { c->StopRemote(true); });
        }
    }
}

// The partner's word that a channel exists opens the viewer only while this
// side's page has the viewing role: once the user stopped, nothing reopens it.
TEST_F(ProtocolTest, AStoppedViewerIsNotReopenedByThePartner) {
    auto c = connectedAs("view-stopped", true);
    runOnLoop(*c, [&] { c->StopRemote(true); });
    const std::size_t launchesBefore = fakes.launches("tamblor").size();
    fromPartner(*c, "view-stopped", UM_NOTICE_STARTCORE_FROM_DIRECT, 0, "my_pairid=1&partner_pairid=1");
    EXPECT_EQ(fakes.launches("tamblor").size(), launchesBefore);
    EXPECT_FALSE(c->HasFlag(eRemoteRoleViewer));
}

TEST_F(ProtocolTest, TheControlStateIsSentTwiceOneAndAHalfSecondsApart) {
    auto c = connectedAs("ctl", true, true);
    const auto t0 = std::chrono::steady_clock::now();
    runOnLoop(*c, [&] { c->OnVncHandleNotice(1000); });
    ASSERT_TRUE(waitCount("ctl", UM_CONTROL_TYPE, 1));
    ASSERT_TRUE(waitCount("ctl", UM_CONTROL_TYPE, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);

    // Another arm of the general timer (the recording watchdog) delivers the
    // repeat at once: its own 30 s arm is still pending when it arrives.
    runOnLoop(*c, [&] {
        c->OnVncHandleNotice(1000);
        c->timerForTest().arm(30s, [] {});
    });
    ASSERT_TRUE(waitCount("ctl", UM_CONTROL_TYPE, 4));
    EXPECT_TRUE(onLoop<bool>(*c, [&] { return c->isTimerPending(); }));
    runOnLoop(*c, [&] { c->timerForTest().cancel(); });
}

TEST_F(ProtocolTest, AFileTransferWaitsForThePartnersAnnouncement) {
    {
        SCOPED_TRACE("forbidden by the page");
        auto c = make(L"ft-forbid", false);
        runOnLoop(*c, [&] {
            c->SetParam(eParamForbidFileTransfer, L"1");
            c->StartFileTransfer(true);
        });
        EXPECT_EQ(local_relay_mgr::getInstance().port(), 0);
        EXPECT_EQ(c->getConnectState(), eConnectIdle);
        EXPECT_TRUE(fakes.launches("pelliwick").empty());
    }
    auto c = make(L"ft", false);
    c->post([raw = c.get()] { raw->StartFileTransfer(true); });
    ASSERT_GE(notices().waitCode(eNoticeConnected), 0);
    ASSERT_TRUE(waitCommands("ft", 3));
    const int mainPort = local_relay_mgr::getInstance().port();
    ASSERT_GT(mainPort, 0);
    EXPECT_TRUE(fakes.launches("pelliwick").empty());

    fromPartner(*c, "ft", UM_NOTICE_PARTNERPORT, 0, "partnerfileport=2121");
    EXPECT_TRUE(fakes.launches("pelliwick").empty());
    fromPartner(*c, "ft", UM_NOTICE_REMTOTE_CORE, 3, "127.0.0.1");
    // The program records its launch itself, a moment after it was started.
    ASSERT_TRUE(waitFor([&] { return fakes.launches("pelliwick").size() == 1u; }));
    std::string line;
    const auto launched = fakes.launches("pelliwick");
    for (auto& a : launched[0].argv) line += a + " ";
    EXPECT_NE(line.find("@127.0.0.1:2121 "), std::string::npos) << line;
    EXPECT_NE(line.find("-p=" + std::to_string(mainPort) + " "), std::string::npos) << line;
    EXPECT_EQ(onLoop<unsigned>(*c, [&] { return c->pendingFlags() & ePendingFileTransfer; }), 0u);
    runOnLoop(*c, [&] { c->StopFileTransfer(); });
}

// The viewer's start once the main pair's channel exists: its listener on the
// first free port it draws, its watch-only switch, and 8044 to the partner
// before notice 3. The partner's leg of the main pair is a test socket on the
// relay's data service.
TEST_F(ProtocolTest, TheViewerStartsOnItsListenerAndTellsThePartnerFirst) {
    struct Case {
        const char* id;
        bool control;
    };
    const Case cases[] = {{"view-control", true}, {"view-watch", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        auto c = connectedAs(k.id, true, k.control);
        const std::size_t launchesBefore = fakes.launches("tamblor").size();

        // The first three ports the launcher will draw are taken.
        const unsigned seed =
            launcher_test::seedOfQuietDraws(4242u + 100u * k.control, 4, [] { return CAgentBase::GetRandomPort(); });
        std::srand(seed);
        std::vector<int> drawn;
        for (int i = 0; i < 4; ++i) drawn.push_back(CAgentBase::GetRandomPort());
        launcher_test::reseed();
        std::vector<std::unique_ptr<launcher_test::Listener>> taken;
        for (int i = 0; i < 3; ++i) {
            taken.push_back(std::make_unique<launcher_test::Listener>());
            taken.back()->open(drawn[i]);
        }

        // The established channel starts the viewer.
        const std::size_t before = notices().all().size();
        TestSocket partner = joinMainPair(*c, std::string("viewer-key-") + k.id, seed);
        const int success = notices().waitCode(eNoticeRemoteViewerSuccess, before, 40s);
        ASSERT_GE(success, 0);
        EXPECT_EQ(notices().all()[success].second, "remoteviewersuccess| conntype=transfer| secure=origin");

        auto launches = fakes.launches("tamblor");
        ASSERT_EQ(launches.size(), launchesBefore + 1);
        const auto& argv = launches.back().argv;
        EXPECT_EQ(argv.back(), "127.0.0.1:" + std::to_string(drawn[3]));
        const bool watchOnly = std::find(argv.begin(), argv.end(), "--ViewOnly") != argv.end();
        EXPECT_EQ(watchOnly, !k.control);

        // 8044 with this side's control type, then the marker sent at notice 3.
        ASSERT_TRUE(waitCount(k.id, MarkingPage::kMarker, 1));
        std::vector<int> order;
        for (auto& f : sent(k.id)) {
            if (f.cmd == UM_CONTROL_TYPE || f.cmd == MarkingPage::kMarker) order.push_back(f.cmd);
        }
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[0], UM_CONTROL_TYPE);
        EXPECT_EQ(order[1], MarkingPage::kMarker);
        EXPECT_EQ(sentOf(k.id, UM_CONTROL_TYPE)[0].lparam,
                  static_cast<unsigned>(k.control ? eControlViewerControl : eControlViewerWatch));

        // The partner's bytes reach the viewer through the pair.
        ASSERT_TRUE(partner.sendAll("RFB 003.008\n"));
        EXPECT_TRUE(waitFor([&] { return fakes.hasLine("tamblor", "recv RFB 003.008"); }));
        runOnLoop(*c, [&] { c->StopRemote(true); });
    }
}

// The partner reaches this side's screen only through the screen server
// this side started, as soon as it listens on its port: never through
// another program's listener there, held before the port was drawn (two
// agents that drew the same port) or taken after the launch, before the
// server could bind (it then keeps trying, as a server may).
TEST_F(ProtocolTest, ThePartnerReachesOnlyTheLaunchedScreenServer) {
    enum class Holder { None, BeforeTheDraw, AfterTheLaunch };
    struct Case {
        const char* id;
        Holder holder;
        bool asNobody;
        const char* bindDelay;  // seconds the server takes to listen
    };
    const Case cases[] = {
        {"serve-slow", Holder::None, false, "1.5"},
        {"serve-held", Holder::BeforeTheDraw, false, "1"},
        {"serve-taken", Holder::AfterTheLaunch, false, ""},
        {"serve-held-other-user", Holder::BeforeTheDraw, true, "1"},
        {"serve-taken-other-user", Holder::AfterTheLaunch, true, ""},
    };
    const std::string gate = fakes.dir() + "/gate";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        if (k.asNobody && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", k.id);
            continue;
        }
        const bool after = k.holder == Holder::AfterTheLaunch;
        ::unlink(gate.c_str());
        fakes.set("FAKE_DRELLMONT_BIND_DELAY", k.bindDelay);
        fakes.set("FAKE_DRELLMONT_BIND_GATE", after ? gate : "");
        fakes.set("FAKE_DRELLMONT_BIND_RETRY", after ? "1" : "");
        auto c = connectedAs(k.id, false);
        const std::size_t launchesBefore = fakes.launches("drellmont").size();
        auto holder = std::make_unique<launcher_test::PortHolder>();
        unsigned seed = 0;
        if (k.holder == Holder::BeforeTheDraw) {
            // A port found quiet can still be taken before the holder binds
            // it; the next quiet seed is as good.
            const unsigned from = 5150u + 100u * k.asNobody;
            bool held = false;
            for (unsigned next = from; !held && next < from + 50; next = seed + 1) {
                seed = launcher_test::seedOfQuietDraws(next, 2, [] { return CAgentBase::GetRandomPort(); });
                std::srand(seed);
                const int first = CAgentBase::GetRandomPort();
                launcher_test::reseed();
                holder = std::make_unique<launcher_test::PortHolder>();
                held = holder->open(first, k.asNobody);
            }
            ASSERT_TRUE(held);
        }
        const std::size_t before = notices().all().size();
        TestSocket partner = joinMainPair(*c, std::string("serve-key-") + k.id, seed);
        if (after) {
            ASSERT_TRUE(waitFor([&] { return fakes.launches("drellmont").size() > launchesBefore; }));
            ASSERT_TRUE(holder->open(std::stoi(fakes.launches("drellmont").back().argv.at(2)), k.asNobody));
            std::ofstream(gate).close();
        }
        const int success = notices().waitCode(eNoticeRemoteSuccess, before, 40s);
        ASSERT_GE(success, 0);
        EXPECT_EQ(notices().all()[success].second, "remotesuccess| conntype=transfer| secure=origin|");
        EXPECT_EQ(partner.recvExact(12), "RFB 003.008\n");
        EXPECT_EQ(holder->accepted(), 0);
        runOnLoop(*c, [&] { c->StopRemote(true); });
    }
}

// A screen server that never listens ends the session at the bound (the
// setting, else 10 s on the session's clock) as a local connect that found
// nothing does: notice 11, the roles stopped, the program ended.
TEST_F(ProtocolTest, AScreenServerThatNeverListensFailsTheSessionAtTheBound) {
    struct Case {
        const char* id;
        const char* setting;
        uint64_t bound;
    } cases[] = {{"serve-never", "", 10000}, {"serve-never-set", "serverListenWaitMs=2000\n", 2000}};
    fakes.set("FAKE_DRELLMONT_BIND_GATE", fakes.dir() + "/never");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        std::istringstream ini(std::string("[set]\nversion=1.0.0.2\n") + k.setting);
        ASSERT_TRUE(remote_config::getInstance().parse(ini));
        auto c = connectedAs(k.id, false);
        const std::size_t launchesBefore = fakes.launches("drellmont").size();
        const std::size_t before = notices().all().size();
        TestSocket partner = joinMainPair(*c, std::string("serve-key-") + k.id);
        ASSERT_TRUE(waitFor([&] { return fakes.launches("drellmont").size() > launchesBefore; }));
        shared().clock.now += k.bound;
        const int failed = notices().waitCode(eNoticeConnectLocalServerFailed, before);
        ASSERT_GE(failed, 0);
        EXPECT_EQ(notices().all()[failed].second, "eConnectLocalServerFailed| connect local serverfailed.");
        EXPECT_GE(notices().waitCode(eNoticeRemoteStopped, before), 0);
        EXPECT_FALSE(c->HasFlag(eRemoteRoleServer));
        const int pid = fakes.launches("drellmont").back().pid;
        EXPECT_TRUE(waitFor([&] { return launcher_test::processGone(pid); }));
    }
    std::istringstream defaults("[set]\nversion=1.0.0.2\n");
    remote_config::getInstance().parse(defaults);
}

// Starts of the screen server queued ahead of the page's stop, each ending a
// server that ignores SIGTERM and has not listened yet, hold the stop back
// by no more than their own work: the page hears "remotestopped" within a
// second, and no screen server runs afterwards.
TEST_F(ProtocolTest, ThePagesStopIsNotHeldBackByScreenServerStarts) {
    fakes.set("FAKE_DRELLMONT_BIND_DELAY", "30");
    fakes.set("FAKE_DRELLMONT_IGNORE_TERM", "1");
    auto c = connectedAs("serve-burst", false);
    CRemoteController* raw = c.get();
    const std::size_t launchesBefore = fakes.launches("drellmont").size();
    // As the partner's channel messages would, each start ends the previous server.
    const int kStarts = 10;
    ASSERT_NO_FATAL_FAILURE(runOnLoop(*c, [raw] { raw->StartVNC(); }));
    ASSERT_TRUE(waitFor([&] { return fakes.launches("drellmont").size() > launchesBefore; }));
    const std::size_t before = notices().all().size();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i < kStarts; ++i) c->post([raw] { raw->StartVNC(); });
    c->post([raw] { raw->StopRemote(true); });
    const int stopped = notices().waitCode(eNoticeRemoteStopped, before, 30s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_GE(stopped, 0);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(onLoop<bool>(*c, [raw] { return raw->isServerListenAwaited(); }));
    // Every server launched is gone, those that ignored SIGTERM after the
    // grace the agent gives them, and no start came after the stop.
    const auto launches = fakes.launches("drellmont");
    EXPECT_LE(launches.size() - launchesBefore, static_cast<std::size_t>(kStarts));
    for (std::size_t i = launchesBefore; i < launches.size(); ++i) {
        EXPECT_TRUE(waitFor([&] { return launcher_test::processGone(launches[i].pid); }, 20s)) << launches[i].pid;
    }
    EXPECT_EQ(fakes.launches("drellmont").size(), launches.size());
}

}  // namespace
