// The direct listener's set-up, its result codes and the capability answers.

#include "cmd_connection_fixture.h"
#include "held_port.h"
#include "local_direct_mgr.h"
#include "loghelper.h"
#include "netns_lab.h"
#include "upnp_gateway.h"
#include "upnp_portmapping_mgr.h"
#include "util.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

namespace {

using tcp = boost::asio::ip::tcp;

const char* const kPassword = "secret";

class NetworkLoop {
public:
    NetworkLoop() : m_work(boost::asio::make_work_guard(io)), m_thread([this] { io.run(); }) {}
    ~NetworkLoop() {
        m_work.reset();
        io.stop();
        m_thread.join();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

bool connects(int port) {
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    return !ec;
}

// A stranger's connection: the agent reads its 78 bytes, refuses them and
// closes without answering.
bool refusedWithoutReply(int port) {
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    boost::asio::write(s, boost::asio::buffer(std::string(78, 'x')), ec);
    char byte;
    const std::size_t n = boost::asio::read(s, boost::asio::buffer(&byte, 1), ec);
    return n == 0 && ec == boost::asio::error::eof;
}

// A TLS client that trusts only the test CA completes its handshake: the
// listener presents the chain of "server.pem".
bool tlsHandshakeSucceeds(int port) {
    boost::asio::io_context io;
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.load_verify_file(certPath("ca.pem"));
    boost::asio::ssl::stream<tcp::socket> s(io, ctx);
    s.set_verify_mode(boost::asio::ssl::verify_peer);
    boost::system::error_code ec;
    s.lowest_layer().connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) s.handshake(boost::asio::ssl::stream_base::client, ec);
    return !ec;
}

using testkit::freePort;

class DirectManager : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testkit::makeTempDir("krdirect");
        pem = util::utf8ToWide(writeServerPem(dir, kPassword));
        ASSERT_FALSE(pem.empty());
        mgr.setIoService(&loop.io);
        mgr.setListenAddress("127.0.0.1");
        // A drawn port may be in use on a busy machine; the tests that do not
        // look at the draw itself take a free one.
        mgr.setPortChooser([] { return freePort(); });
    }
    void TearDown() override { NetnsLab::run("rm -rf '" + dir + "'"); }

    std::string dir;
    std::wstring pem;
    NetworkLoop loop;
    local_direct_mgr mgr;
};

TEST_F(DirectManager, DisabledAnswersSevenAndOpensNothing) {
    const int before = openDescriptors();
    EXPECT_EQ(7, mgr.InitCertInfo(false, L"", ""));
    EXPECT_EQ(7, mgr.InitCertInfo(true, pem, kPassword));
    EXPECT_EQ(7, mgr.startListen());
    EXPECT_FALSE(mgr.isListening());
    EXPECT_EQ(0, mgr.getLocalPort());
    EXPECT_EQ(before, openDescriptors());
}

TEST_F(DirectManager, PlainListenerAnnouncesItsPortAndKeepsIt) {
    mgr.setPortChooser(nullptr);
    mgr.setAcceptDirect(true);
    ASSERT_EQ(0, mgr.InitCertInfo(false, L"", ""));
    ASSERT_EQ(0, mgr.startListen());
    const int port = mgr.getLocalPort();
    EXPECT_GE(port, 22021);
    EXPECT_LE(port, 51999);
    EXPECT_FALSE(mgr.isLocalSSL());
    // The accept loop keeps going after each connection, and a plain one
    // reads the handshake in the clear.
    EXPECT_TRUE(refusedWithoutReply(port));
    EXPECT_TRUE(refusedWithoutReply(port));
    // A second set-up changes nothing, not even the TLS choice.
    EXPECT_EQ(6, mgr.InitCertInfo(true, pem, kPassword));
    EXPECT_EQ(6, mgr.startListen());
    EXPECT_EQ(port, mgr.getLocalPort());
    EXPECT_FALSE(mgr.isLocalSSL());
    // Switching direct connections off leaves the listener open.
    mgr.setAcceptDirect(false);
    EXPECT_EQ(7, mgr.InitCertInfo(false, L"", ""));
    EXPECT_TRUE(connects(port));
}

TEST_F(DirectManager, TlsSetUpResults) {
    mgr.setAcceptDirect(true);
    const struct {
        const char* name;
        std::wstring path;
        std::string password;
        int expected;
    } cases[] = {
        {"empty path", L"", kPassword, 9},
        {"empty password", pem, "", 9},
        {"missing file", util::utf8ToWide(dir + "/none.pem"), kPassword, 8},
        {"wrong password", pem, "wrong", 8},
        {"right password", pem, kPassword, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, mgr.InitCertInfo(true, c.path, c.password)) << c.name;
    }
    EXPECT_EQ(kPassword, mgr.getPassword());
    ASSERT_EQ(0, mgr.startListen());
    EXPECT_TRUE(mgr.isLocalSSL());
    const int port = mgr.getLocalPort();
    EXPECT_TRUE(tlsHandshakeSucceeds(port));
}

TEST_F(DirectManager, TlsWithoutLoadedCertificateCannotListen) {
    mgr.setAcceptDirect(true);
    EXPECT_EQ(9, mgr.InitCertInfo(true, pem, ""));
    EXPECT_EQ(8, mgr.startListen());
    EXPECT_FALSE(mgr.isListening());
    EXPECT_EQ(0, mgr.getLocalPort());
}

TEST_F(DirectManager, ATakenPortIsClosedAndAnotherDrawn) {
    mgr.setAcceptDirect(true);
    boost::asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const int takenPort = taken.local_endpoint().port();
    int draws = 0;
    int freeAfter = 1000;  // draws that hand out the taken port first
    const int nextPort = freePort();
    mgr.setPortChooser([&] { return draws++ < freeAfter ? takenPort : nextPort; });
    ASSERT_EQ(0, mgr.InitCertInfo(false, L"", ""));
    {
        // The loop's first socket makes its reactor's descriptors; count after them.
        tcp::socket warm(loop.io);
        warm.open(tcp::v4());
    }
    const int before = openDescriptors();
    // Every draw taken: a few attempts, each acceptor closed again.
    EXPECT_EQ(8, mgr.startListen());
    EXPECT_EQ(local_direct_mgr::kListenAttempts, draws);
    EXPECT_FALSE(mgr.isListening());
    EXPECT_EQ(0, mgr.getLocalPort());
    EXPECT_EQ(before, openDescriptors());
    // The first draw taken, the next free: one call listens on the second.
    draws = 0;
    freeAfter = 1;
    EXPECT_EQ(0, mgr.startListen());
    EXPECT_EQ(2, draws);
    EXPECT_EQ(nextPort, mgr.getLocalPort());
    EXPECT_EQ(before + 1, openDescriptors());
    EXPECT_TRUE(connects(nextPort));
}

TEST_F(DirectManager, CertificatePasswordNeverReachesTheLog) {
    loghelper::initLog(util::utf8ToWide(dir + "/log/"), L"direct", loghelper::Debug);
    mgr.setAcceptDirect(true);
    EXPECT_EQ(8, mgr.InitCertInfo(true, pem, "wrong-Pw-417"));
    EXPECT_EQ(0, mgr.InitCertInfo(true, pem, kPassword));
    EXPECT_EQ(0, mgr.startListen());
    loghelper::shutdownLog();
    std::string logs;
    NetnsLab::run("cat '" + dir + "'/log/*", &logs);
    EXPECT_NE(std::string::npos, logs.find("InitCertInfo")) << logs;
    EXPECT_EQ(std::string::npos, logs.find("wrong-Pw-417"));
    EXPECT_EQ(std::string::npos, logs.find(kPassword));
}

TEST_F(DirectManager, CanTryConnectOnlyWithAListenerAndMatchingAddresses) {
    const struct {
        const char *mine, *peer, *local;
        bool expected;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4", "192.168.1.5", true},  // same public address
        {"192.168.1.5", "5.6.7.8", "192.168.1.5", true},  // this machine is its own public address
        {"1.2.3.4", "5.6.7.8", "192.168.1.5", false},
        {"1.2.3.4", "1.2.3.40", "192.168.1.5", false},
    };
    for (const auto& c : cases) EXPECT_FALSE(mgr.canTryConnect("", c.mine, c.peer, c.local, false));
    mgr.setAcceptDirect(true);
    ASSERT_EQ(0, mgr.InitCertInfo(false, L"", ""));
    ASSERT_EQ(0, mgr.startListen());
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, mgr.canTryConnect("", c.mine, c.peer, c.local, true)) << c.mine << " " << c.peer;
    }
}

TEST_F(DirectManager, SupportUpnpOnlyForTheMappedLanAddress) {
    UpnpGateway gw;
    if (!gw.ok() && !NetnsLab::unavailableReason().empty()) GTEST_SKIP() << gw.error();
    ASSERT_TRUE(gw.ok()) << gw.error();
    upnp_portmapping_mgr upnp;
    mgr.setUpnpManager(&upnp);
    mgr.setAcceptDirect(true);
    ASSERT_EQ(0, mgr.InitCertInfo(false, L"", ""));
    ASSERT_EQ(0, mgr.startListen());
    EXPECT_FALSE(mgr.supportUpnp("", UpnpGateway::kLanIp, false));  // nothing mapped yet
    EXPECT_EQ(0, mgr.getPublicPort());

    upnp.setEnabled(true);
    upnp.setInternalPort(mgr.getLocalPort());
    std::promise<bool> done;
    boost::asio::post(upnp.getIoService(), [&] {
        done.set_value(NetnsLab::enterOnThisThread(gw.lanNamespace()) && upnp.startDiscover());
    });
    ASSERT_TRUE(done.get_future().get());
    ASSERT_EQ(3, upnp.getState());
    EXPECT_TRUE(mgr.supportUpnp("", UpnpGateway::kLanIp, false));
    EXPECT_FALSE(mgr.supportUpnp("", "192.168.77.20", false));
    EXPECT_FALSE(mgr.supportUpnp("", "", false));
    EXPECT_EQ(mgr.getLocalPort(), mgr.getPublicPort());
}

}  // namespace

namespace {

// Waits until everything posted to the manager's loop so far has run.
void drain(upnp_portmapping_mgr& upnp) {
    std::promise<void> done;
    boost::asio::post(upnp.getIoService(), [&] { done.set_value(); });
    done.get_future().wait();
}

TEST_F(DirectManager, InitDirectListensOnceAndArmsUpnpOnlyWhenAllowedBefore) {
    upnp_portmapping_mgr upnp;
    // Should a discovery start by mistake, it stays inside an empty namespace.
    NetnsLab lab;
    if (NetnsLab::unavailableReason().empty()) {
        const std::string lone = lab.addNamespace("none");
        std::promise<bool> entered;
        boost::asio::post(upnp.getIoService(), [&] { entered.set_value(NetnsLab::enterOnThisThread(lone)); });
        ASSERT_TRUE(entered.get_future().get());
    }
    mgr.setUpnpManager(&upnp);
    EXPECT_EQ(7, mgr.InitDirect(L"s", false, L"", ""));
    mgr.setAcceptDirect(true);
    EXPECT_EQ(9, mgr.InitDirect(L"s", true, pem, ""));
    EXPECT_EQ(0, mgr.InitDirect(L"s", false, L"", ""));
    const int port = mgr.getLocalPort();
    EXPECT_EQ(port, upnp.getInternalPort());
    // UPnP allowed only after the listener opened: no discovery, not even
    // after a second set-up, which answers 0 and changes nothing.
    upnp.setEnabled(true);
    EXPECT_EQ(0, mgr.InitDirect(L"s", true, pem, kPassword));
    EXPECT_EQ(port, mgr.getLocalPort());
    drain(upnp);
    EXPECT_FALSE(upnp.isDiscovering());
}

TEST_F(DirectManager, InitDirectStartsDiscoveryWhenUpnpWasAllowed) {
    const std::string why = NetnsLab::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why << " (discovery must not reach the host's network)";
    NetnsLab lab;
    const std::string lone = lab.addNamespace("solo");
    ASSERT_FALSE(lone.empty());
    upnp_portmapping_mgr upnp;
    std::promise<bool> entered;
    boost::asio::post(upnp.getIoService(), [&] { entered.set_value(NetnsLab::enterOnThisThread(lone)); });
    ASSERT_TRUE(entered.get_future().get());
    mgr.setUpnpManager(&upnp);
    mgr.setAcceptDirect(true);
    upnp.setEnabled(true);
    ASSERT_EQ(0, mgr.InitDirect(L"s", true, pem, kPassword));
    EXPECT_EQ(mgr.getLocalPort(), upnp.getInternalPort());
    drain(upnp);
    EXPECT_TRUE(upnp.isDiscovering());
    EXPECT_EQ(1, upnp.getState());  // nobody answers in an empty namespace
}


// Whether a thread of this process sleeps (here: waits for a lock).
bool threadSleeps(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Two set-ups at once (the plain and the TLS control listener each carry
// one): the one that waited while the other opened the listener finds it
// open and changes nothing, so the announced port and the TLS choice stay
// those of the open listener.
TEST_F(DirectManager, SetUpWaitingWhileAnotherListensChangesNothing) {
    mgr.setAcceptDirect(true);
    std::promise<void> drawing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const int port = freePort();
    std::atomic<bool> drew{false};
    mgr.setPortChooser([&drawing, &drew, released, port] {
        if (!drew.exchange(true)) drawing.set_value();
        released.wait();
        return port;
    });
    std::thread first([&] { EXPECT_EQ(0, mgr.InitDirect(L"s", false, L"", "")); });
    drawing.get_future().wait();
    std::atomic<long> secondTid{0};
    std::promise<int> secondResult;
    std::thread second([&] {
        secondTid = static_cast<long>(::syscall(SYS_gettid));
        secondResult.set_value(mgr.InitCertInfo(true, pem, kPassword));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((secondTid == 0 || !threadSleeps(secondTid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    release.set_value();
    first.join();
    second.join();
    EXPECT_EQ(6, secondResult.get_future().get());
    EXPECT_FALSE(mgr.isLocalSSL());
    EXPECT_EQ(port, mgr.getLocalPort());
}

}  // namespace
