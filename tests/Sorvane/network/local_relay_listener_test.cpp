// The two loopback listeners that take legs from sibling programs: the
// viewer-side listener of a relay pair and the file-transfer channel
// listener with its 20-byte common_cmd.
#include "data_channel_fixture.h"

#include "controller_table.h"
#include "listener_locale.h"
#include "local_leg_acceptor.h"
#include "local_relay_mgr.h"
#include "wait_for.h"

#include <boost/asio/post.hpp>
#include <json/json.h>

#include <locale>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Lowers the process's descriptor limit to nothing, so that every new
// descriptor (an accepted connection among them) fails with "too many open
// files" until the limit is restored; descriptors already open keep working.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit none = m_old;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~DescriptorsExhausted() { release(); }
    void release() { setrlimit(RLIMIT_NOFILE, &m_old); }

private:
    rlimit m_old{};
};

// Runs a Python client as the user "nobody" that connects, optionally sends
// text, and prints what it receives: "closed" when the agent closed the
// connection without a byte (an orderly end or a reset).
std::string connectAsNobody(int port, const std::string& send) {
    const std::string command =
        "timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(KR_PYTHON) +
        " -c \"import socket\ns=socket.create_connection(('127.0.0.1'," + std::to_string(port) +
        "))\ns.sendall(b'" + send + "')\ns.settimeout(10)\ntry:\n  r=s.recv(100)\nexcept ConnectionResetError:\n  r=b''\n"
        "print('closed' if r == b'' else repr(r))\" 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), pipe) != nullptr) {
            output += buf;
        }
        pclose(pipe);
    }
    return output;
}

bool canActAsAnotherUser() { return ::geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0; }

class LoopbackListeners : public DataChannelFixture {
protected:
    LoopbackListeners() { local_leg_acceptor::setRetryPauseMs(5); }
    ~LoopbackListeners() override { local_leg_acceptor::setRetryPauseMs(50); }

    // A pair waiting for its viewer, its relay leg handshaked (the relay
    // never joins it).
    LocalRelayPairPtr listeningPair(const std::wstring& id) {
        auto pair = handshakedPair(id);
        EXPECT_TRUE(pair->startLocal("127.0.0.1", 0, true));
        return pair;
    }

    // A pair whose relay leg is handshaked (the relay never joins it) and
    // which has no local leg yet.
    LocalRelayPairPtr handshakedPair(const std::wstring& id) {
        const std::string packet = relayPacket();
        Json::Value req;
        req["op"] = "data_join";
        req["key"] = relayKeyOf(packet);
        req["on"] = false;
        relay().request(req);
        auto pair = makePair(m_agentB, id, 1);
        pair->startRemote("127.0.0.1", relay().dataPort(), packet, false);
        expectEvent(id, DATA_EVENT_WAIT_LOCAL, 0);
        return pair;
    }

    // A relay leg waiting for its local leg ends only by its idle limit; it is
    // ended here, which ends the leg prepared for the pending accept with it.
    void endWaitingPair(const LocalRelayPairPtr& pair, const std::wstring& id) {
        ConnectionPtr remote = pair->remoteConnection();
        onLoop(m_agentB, [remote] { remote->stop(false); });
        expectAgentEnded(id);
    }

    // Ends a channel whose local end the test holds, and checks both legs' end.
    void endChannel(const std::wstring& id, TestSocket& program) {
        program.close();
        expectAgentEnded(id, 3000);
    }

    // Stops a leg that the test holds, on its loop.
    void stopLeg(const ConnectionPtr& leg) {
        onLoop(m_agentB, [leg] { leg->stop(false); });
    }

    ControllerTable m_controllers;
};

TEST_F(LoopbackListeners, TheGlobalLocaleWritesNumbersWithoutGrouping) {
    // The test runs with an environment locale that cannot be made; the
    // listener still opens, on the classic number format.
    const std::wstring id = freshId(L"locale-");
    auto pair = listeningPair(id);
    EXPECT_GT(pair->m_nLocalPort, 0);
    endWaitingPair(pair, id);
    std::ostringstream text;
    text << 1234567;
    EXPECT_EQ("1234567", text.str());
    EXPECT_EQ("", std::use_facet<std::numpunct<char>>(std::locale()).grouping());
}

TEST_F(LoopbackListeners, APairTakesOneLocalConnectionOnLoopbackOnly) {
    const std::wstring id = freshId(L"viewer-");
    auto pair = listeningPair(id);
    EXPECT_TRUE(pair->m_listenEndpoint.address().is_loopback());
    EXPECT_FALSE(pair->isLocalConnected(0));
    TestSocket viewer = TestSocket::connectTo(pair->m_nLocalPort);
    ASSERT_TRUE(viewer.valid());
    expectEvent(id, DATA_EVENT_PROXY_STARTED, 1);
    expectEvent(id, DATA_EVENT_PROXY_STARTED, 0);
    EXPECT_TRUE(pair->isLocalConnected(0));
    // A second program's connection is never accepted: it gets no leg.
    TestSocket second = TestSocket::connectTo(pair->m_nLocalPort);
    EXPECT_TRUE(m_reports.quietFor(id, 300)) << "no leg for the second connection";
    endChannel(id, viewer);
    EXPECT_FALSE(pair->isLocalConnected(0));
}

TEST_F(LoopbackListeners, ThePairsListenerGivesUpAfterItsThirtySecondFailedAccept) {
    const std::wstring id = freshId(L"fdlimit-");
    auto pair = listeningPair(id);
    TestSocket viewer = TestSocket::unconnected();
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(viewer.connect(pair->m_nLocalPort));
        ControllerReport report = next(id, 5000);
        exhausted.release();
        EXPECT_EQ(DATA_EVENT_LOCAL_CONNECT_FAILED, report.code);
        EXPECT_TRUE(report.isFromLocal);
        EXPECT_EQ(0u, report.lParam);
        EXPECT_EQ("", report.text);
    }
    EXPECT_EQ(local_relay_pair::kMaxAcceptErrors, pair->m_nAcceptErrors.load());
    // The listener accepts nothing more and is closed: the waiting program is refused.
    EXPECT_TRUE(viewer.waitEof(2000));
    EXPECT_TRUE(m_reports.quietFor(id, 200));
    endWaitingPair(pair, id);
}

TEST_F(LoopbackListeners, AnAcceptThatSucceedsAfterFailuresStartsAfresh) {
    const std::wstring id = freshId(L"fdlimit-");
    auto pair = listeningPair(id);
    TestSocket viewer = TestSocket::unconnected();
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(viewer.connect(pair->m_nLocalPort));
        ASSERT_TRUE(testkit::waitFor([&] { return pair->m_nAcceptErrors.load() >= 10; }, std::chrono::seconds(3)));
    }
    expectEvent(id, DATA_EVENT_PROXY_STARTED, 1);
    EXPECT_EQ(0, pair->m_nAcceptErrors.load());
    expectEvent(id, DATA_EVENT_PROXY_STARTED, 0);
    endChannel(id, viewer);
}

class FileTransferChannel : public LoopbackListeners {
protected:
    FileTransferChannel() {
        m_controllers.add(5, L"ft-session", 9);
        EXPECT_TRUE(m_mgr.start(m_agentB.getIoService()));
    }
    void TearDown() override {
        for (const ConnectionPtr& leg : m_legs) {
            stopLeg(leg);
        }
        m_legs.clear();
        LoopbackListeners::TearDown();
    }

    ConnectionPtr expectLocalPort(int dstport) {
        ControllerTable::LocalPort posted;
        EXPECT_TRUE(m_controllers.nextLocalPort(posted));
        EXPECT_EQ(L"ft-session", posted.to);
        EXPECT_EQ(dstport, posted.dstport);
        if (posted.connection) {
            m_legs.push_back(posted.connection);
        }
        return posted.connection;
    }

    local_relay_mgr m_mgr;
    std::vector<ConnectionPtr> m_legs;
};

TEST_F(FileTransferChannel, StartedTwiceItKeepsOneListenerOnTheSystemsPort) {
    const int port = m_mgr.port();
    EXPECT_GT(port, 0);
    EXPECT_TRUE(m_mgr.start(m_agentB.getIoService()));
    EXPECT_EQ(port, m_mgr.port());
    TestSocket program = TestSocket::connectTo(port);
    ASSERT_TRUE(program.sendAll("5_21000_21005_xxxxxx"));
    ConnectionPtr leg = expectLocalPort(21000);
    ASSERT_TRUE(leg);
    EXPECT_TRUE(leg->islocal);
    EXPECT_TRUE(leg->forcommon);
    EXPECT_EQ(3, leg->m_nProcState);
}

TEST_F(FileTransferChannel, TheCommonCmdIsReadWhenWholeAndChecked) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int dstport;  // 0: refused, the connection is closed
    };
    const Case cases[] = {
        {"in three pieces", {"5_21", "000_210", "05_xxxxxx"}, 21000},
        {"one byte at a time", {"5", "_", "7", "_", "12_", "aaaaaaaaaaaaa"}, 7},
        {"wrong check sum", {"5_21000_21006_xxxxxx"}, 0},
        {"a fifth field", {"5_21000_21005_xx_xxx"}, 0},
        {"no such controller", {"6_21000_21006_xxxxxx"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket program = TestSocket::connectTo(m_mgr.port());
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(program.sendAll(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.dstport != 0) {
            EXPECT_TRUE(expectLocalPort(c.dstport));
        } else {
            EXPECT_TRUE(program.waitEof(3000));
            ControllerTable::LocalPort none;
            EXPECT_FALSE(m_controllers.nextLocalPort(none, 50));
        }
    }
}

TEST_F(FileTransferChannel, FailedAcceptsPauseAndTheListenerGoesOn) {
    TestSocket program = TestSocket::unconnected();
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(program.connect(m_mgr.port()));
        ASSERT_TRUE(program.sendAll("5_21000_21005_xxxxxx"));
        testkit::quietPeriod(std::chrono::milliseconds(400),
                             "well past the pair's limit of failures: this listener never gives up");
    }
    EXPECT_TRUE(expectLocalPort(21000));
}

// The remote leg stops after its handshake, before the pair joins a local leg
// to it: each of the three joins refuses, stops the new leg and lets its
// program go, and nothing of the channel is left once the pair goes. A viewer
// whose leg was joined but not yet accepted when the remote leg stopped is let
// go as well.
TEST_F(FileTransferChannel, AJoinOntoAStoppedRemoteLegIsRefused) {
    enum Join { ViewerAccepted, ViewerJoinedBeforeTheStop, ScreenServerConnected, FileTransferAdopted };
    const struct {
        const char* name;
        Join join;
    } cases[] = {
        {"the viewer's accepted leg", ViewerAccepted},
        {"the viewer's leg joined before the stop", ViewerJoinedBeforeTheStop},
        {"the leg to the screen server", ScreenServerConnected},
        {"the file-transfer program's leg", FileTransferAdopted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring id = freshId(L"late-join-");
        auto pair = c.join == ViewerJoinedBeforeTheStop ? listeningPair(id) : handshakedPair(id);
        std::weak_ptr<local_relay_connection> remote = pair->remoteConnection();
        stopLeg(pair->remoteConnection());
        expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, 0);

        TestSocket program;
        switch (c.join) {
            case ViewerJoinedBeforeTheStop:
                expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, 1);
                program = TestSocket::connectTo(pair->m_nLocalPort);
                break;
            case ViewerAccepted:
                ASSERT_TRUE(pair->startLocal("127.0.0.1", 0, true));
                program = TestSocket::connectTo(pair->m_nLocalPort);
                expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, 1);
                break;
            case ScreenServerConnected:
                ASSERT_TRUE(pair->startLocal("127.0.0.1", m_programListener.port(), false));
                expectEvent(id, DATA_EVENT_CONNECT_DISCONNECTED, 1);
                EXPECT_FALSE(m_programListener.accept(300).valid()) << "no connect for a channel that is gone";
                break;
            case FileTransferAdopted:
                program = TestSocket::connectTo(m_mgr.port());
                ASSERT_TRUE(program.sendAll("5_21000_21005_xxxxxx"));
                pair->setLocalConnection(expectLocalPort(21000));
                pair->startRelay();
                break;
        }
        // Refused by the system, or closed: never left waiting.
        EXPECT_TRUE(!program.valid() || program.waitEof(3000));
        std::weak_ptr<local_relay_connection> local = pair->localConnection();
        pair.reset();
        m_legs.clear();
        EXPECT_TRUE(testkit::waitFor([&] { return remote.expired() && local.expired(); }, std::chrono::seconds(3)))
            << "the legs outlive their pair";
        EXPECT_TRUE(m_reports.quietFor(id, 100));
    }
}

TEST_F(FileTransferChannel, AnotherUsersConnectionsAreRefusedOnBothListeners) {
    if (!canActAsAnotherUser()) {
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    }
    EXPECT_EQ("closed\n", connectAsNobody(m_mgr.port(), "5_21000_21005_xxxxxx"));
    ControllerTable::LocalPort none;
    EXPECT_FALSE(m_controllers.nextLocalPort(none, 100));
    // The listener still takes the real program.
    TestSocket program = TestSocket::connectTo(m_mgr.port());
    ASSERT_TRUE(program.sendAll("5_21000_21005_xxxxxx"));
    EXPECT_TRUE(expectLocalPort(21000));

    const std::wstring id = freshId(L"viewer-");
    auto pair = listeningPair(id);
    EXPECT_EQ("closed\n", connectAsNobody(pair->m_nLocalPort, ""));
    EXPECT_EQ(0, pair->m_nAcceptErrors.load()) << "a refused user is no failed accept";
    EXPECT_TRUE(m_reports.quietFor(id, 100));
    EXPECT_FALSE(pair->isLocalConnected(0));
    TestSocket viewer = TestSocket::connectTo(pair->m_nLocalPort);
    expectEvent(id, DATA_EVENT_PROXY_STARTED, 1);
    expectEvent(id, DATA_EVENT_PROXY_STARTED, 0);
    endChannel(id, viewer);
}

}  // namespace
