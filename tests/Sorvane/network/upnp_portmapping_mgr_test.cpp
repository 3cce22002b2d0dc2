// The UPnP manager against a real gateway daemon (miniupnpd) in network
// namespaces that each test makes and removes.

#include "CSocketHelper.h"
#include "netns_lab.h"
#include "upnp_gateway.h"
#include "upnp_portmapping_mgr.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace {

// The listener port handed to the manager in these tests. The mapping cases also count their
// external ports from it.
const int kPort = 30000;

// Runs the manager's discovery on its own thread inside the namespace, with
// what the test laid there first (sockets of the namespace's machine).
bool discoverIn(upnp_portmapping_mgr& mgr, const std::string& ns, bool* result = nullptr,
                const std::function<void()>& layOut = nullptr) {
    std::promise<bool> done;
    boost::asio::post(mgr.getIoService(), [&] {
        bool entered = NetnsLab::enterOnThisThread(ns);
        if (entered && layOut) layOut();
        bool r = entered && mgr.startDiscover();
        if (result) *result = r;
        done.set_value(entered);
    });
    auto future = done.get_future();
    return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready && future.get();
}

std::vector<GatewayMapping> mappingsTo(UpnpGateway& gw, const std::string& ip) {
    std::vector<GatewayMapping> all = gw.mappings(), mine;
    std::copy_if(all.begin(), all.end(), std::back_inserter(mine),
                 [&](const GatewayMapping& m) { return m.innerip == ip && m.protocol == "TCP"; });
    // The gateway lists the newest mapping first; sorting by external port lets a test compare
    // against a fixed list.
    std::sort(mine.begin(), mine.end(), [](const GatewayMapping& a, const GatewayMapping& b) { return a.eport < b.eport; });
    return mine;
}

// What uses the internal port of an earlier mapping on the machine.
enum class InnerUse {
    Nothing,
    Listener,
    ClosedConnection,  // only a connection that ended, lingering in TIME_WAIT
};

// Sockets of the machine whose listener is mapped, made in its namespace.
class MachineSockets {
public:
    ~MachineSockets() {
        for (int fd : m_fds) ::close(fd);
    }
    // The direct listener's port, and what the case puts on the other port.
    void layOut(int listenerPort, int innerPort, InnerUse use) {
        listen(listenerPort);
        if (use == InnerUse::Listener) listen(innerPort);
        if (use == InnerUse::ClosedConnection) closedConnection(innerPort);
    }

private:
    int listen(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))) << port;
        EXPECT_EQ(0, ::listen(fd, 4));
        m_fds.push_back(fd);
        return fd;
    }
    // This side closes first, so its end of the connection (on the port)
    // lingers in TIME_WAIT after the listener has gone.
    void closedConnection(int port) {
        const int listener = listen(port);
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        const int served = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(served, 0);
        ::close(served);
        char b;
        EXPECT_EQ(0, ::read(client, &b, 1));
        ::close(client);
        m_fds.pop_back();
        ::close(listener);
        uint64_t state = 0;
        EXPECT_TRUE(CSocketHelper::getPortState(static_cast<unsigned>(port), &state, 0));
        EXPECT_EQ(6u, state) << "TIME_WAIT";
    }

    std::vector<int> m_fds;
};

// A mapping placed on the gateway before the manager runs, to give it something to reuse, avoid or
// remove.
struct Existing {
    bool ours;  // to this machine's LAN address, else to another client
    int eport;
    int innerport;
    const char* protocol;
};

struct MappingCase {
    const char* name;
    const char* wan;
    std::vector<Existing> existing;
    InnerUse innerUse;    // of port kPort + 7 on this machine
    bool tablesReadable;  // the port-state helpers can read the TCP tables
    int state;
    int externalPort;
    std::vector<std::pair<int, int>> oursAfter;  // eport -> innerport of our TCP mappings
};

class UpnpMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(UpnpMapping, MapsTheListenerPort) {
    const MappingCase& c = GetParam();
    UpnpGateway gw(c.wan);
    if (!gw.ok() && !NetnsLab::unavailableReason().empty()) GTEST_SKIP() << gw.error();
    ASSERT_TRUE(gw.ok()) << gw.error();
    for (const Existing& e : c.existing) {
        ASSERT_TRUE(gw.addMapping(e.ours ? UpnpGateway::kLanIp : UpnpGateway::kOtherLanIp, e.innerport, e.eport,
                                  e.protocol)) << e.eport;
    }
    const std::string missingTable = "/nonexistent/kr-upnp-tcp";
    if (!c.tablesReadable) CSocketHelper::setTcpTablePath(missingTable);
    upnp_portmapping_mgr mgr;
    mgr.setEnabled(true);
    mgr.setInternalPort(kPort);
    bool result = false;
    MachineSockets sockets;
    ASSERT_TRUE(discoverIn(mgr, gw.lanNamespace(), &result, [&] { sockets.layOut(kPort, kPort + 7, c.innerUse); }));
    CSocketHelper::setTcpTablePath("");

    EXPECT_TRUE(result);
    EXPECT_EQ(c.state, mgr.getState());
    EXPECT_EQ(c.externalPort, mgr.getExternalPort());
    EXPECT_EQ(c.state == 3, mgr.isMappedFor(UpnpGateway::kLanIp));
    std::vector<std::pair<int, int>> ours;
    for (const GatewayMapping& m : mappingsTo(gw, UpnpGateway::kLanIp)) ours.emplace_back(m.eport, m.innerport);
    EXPECT_EQ(c.oursAfter, ours);
    if (c.state == 3) {
        // The gateway forwards the public port to the listener.
        EXPECT_NE(std::string::npos, gw.natRules().find("dport " + std::to_string(c.externalPort) + " dnat ip to " +
                                                        UpnpGateway::kLanIp + ":" + std::to_string(kPort)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, UpnpMapping,
    ::testing::Values(
        MappingCase{"Fresh", "45.67.89.10", {}, InnerUse::Nothing, true, 3, kPort, {{kPort, kPort}}},
        MappingCase{"ReusesOursWithoutAdding", "45.67.89.10", {{true, kPort + 100, kPort, "TCP"}}, InnerUse::Nothing,
                    true, 3, kPort + 100, {{kPort + 100, kPort}}},
        MappingCase{"SkipsPortsOthersHold", "45.67.89.10",
                    {{false, kPort, kPort, "TCP"}, {false, kPort + 1, kPort + 1, "TCP"}, {false, kPort + 2, 99, "UDP"}},
                    InnerUse::Nothing, true, 3, kPort + 2, {{kPort + 2, kPort}}},
        MappingCase{"RemovesOursWhoseInnerPortNothingListensOn", "45.67.89.10", {{true, kPort, kPort + 7, "TCP"}},
                    InnerUse::Nothing, true, 3, kPort, {{kPort, kPort}}},
        MappingCase{"RemovesOursWhoseInnerPortOnlyAClosedConnectionHolds", "45.67.89.10",
                    {{true, kPort, kPort + 7, "TCP"}}, InnerUse::ClosedConnection, true, 3, kPort, {{kPort, kPort}}},
        MappingCase{"KeepsOursWhoseInnerPortIsListenedOn", "45.67.89.10", {{true, kPort, kPort + 7, "TCP"}},
                    InnerUse::Listener, true, 3, kPort + 1, {{kPort, kPort + 7}, {kPort + 1, kPort}}},
        MappingCase{"KeepsOursWhenThePortStateCannotBeRead", "45.67.89.10", {{true, kPort, kPort + 7, "TCP"}},
                    InnerUse::Nothing, false, 3, kPort + 1, {{kPort, kPort + 7}, {kPort + 1, kPort}}},
        MappingCase{"RefusedAddLeavesStateZero", "10.20.30.40", {}, InnerUse::Nothing, true, 0, kPort, {}}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

// setEnabled() is left out on purpose of the setup, so startDiscover() must return false without
// starting anything; no namespace is needed.
TEST(UpnpDiscovery, DisabledDoesNothing) {
    upnp_portmapping_mgr mgr;
    mgr.setInternalPort(kPort);
    EXPECT_FALSE(mgr.startDiscover());
    EXPECT_FALSE(mgr.isDiscovering());
    EXPECT_EQ(0, mgr.getState());
}

TEST(UpnpDiscovery, NoDeviceGivesStateOneAndRunsOnce) {
    const std::string why = NetnsLab::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    NetnsLab lab;
    const std::string lan = lab.addNamespace("lone");
    ASSERT_FALSE(lan.empty());
    // The namespace has only its loopback, so the multicast search needs this route to be sent at
    // all. Nothing there answers it.
    ASSERT_TRUE(lab.runIn(lan, "ip route add 224.0.0.0/4 dev lo") == 0);
    upnp_portmapping_mgr mgr;
    mgr.setEnabled(true);
    mgr.setInternalPort(kPort);
    // Starts as the opposite of the expected value, so the check below passes only if discovery
    // really wrote false.
    bool result = true;
    ASSERT_TRUE(discoverIn(mgr, lan, &result));
    EXPECT_FALSE(result);
    EXPECT_EQ(1, mgr.getState());
    EXPECT_FALSE(mgr.isMappedFor(""));
    // Discovery runs once per process: a second start finds it begun.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(discoverIn(mgr, lan, &result));
    EXPECT_TRUE(result);
    // The bound tells an immediate return from another search. The true result above therefore
    // means that discovery had begun, not that a device was found.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
}

TEST(UpnpDiscovery, WalkOverMappingsIsCapped) {
    UpnpGateway gw;
    if (!gw.ok() && !NetnsLab::unavailableReason().empty()) GTEST_SKIP() << gw.error();
    ASSERT_TRUE(gw.ok()) << gw.error();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gw.addMapping(UpnpGateway::kOtherLanIp, 4000 + i, 4000 + i));
    std::map<int, UpnpPortMapEntry> capped, all;
    // The -1 values remain if the thread returns early, so a failure to enter the namespace or to
    // read the gateway's description shows up in the checks below.
    int cappedWalk = -1, fullWalk = -1;
    // The walk gets a thread of its own because entering a namespace changes the calling thread,
    // and the test's main thread has to stay where it is.
    std::thread client([&] {
        if (!NetnsLab::enterOnThisThread(gw.lanNamespace())) return;
        UPNPUrls urls;
        IGDdatas data;
        std::memset(&urls, 0, sizeof(urls));
        std::memset(&data, 0, sizeof(data));
        char lanaddr[64] = {0};
        if (UPNP_GetIGDFromUrl(gw.rootDescUrl().c_str(), &urls, &data, lanaddr, sizeof(lanaddr)) != 1) return;
        // Three mappings exist and the limit is 2, so this walk must stop early; the next call
        // passes no limit and must find all three.
        cappedWalk = upnp_portmapping_mgr::ListRedirections(&urls, &data, capped, 2);
        fullWalk = upnp_portmapping_mgr::ListRedirections(&urls, &data, all);
        FreeUPNPUrls(&urls);
    });
    // The thread writes the maps and counts without a lock, so they may be read only after the
    // join.
    client.join();
    EXPECT_EQ(2, cappedWalk);
    EXPECT_EQ(2u, capped.size());
    EXPECT_EQ(3, fullWalk);
    ASSERT_EQ(3u, all.size());
    // The map is keyed by external port; 4001 is the second of the three mappings added above.
    EXPECT_EQ(UpnpGateway::kOtherLanIp, all[4001].innerip);
    EXPECT_EQ(4001, all[4001].innerport);
    // A lease of 0 is kept as a week, and the listing gives what remains of it.
    EXPECT_GT(all[4001].duration, 604000);
    // A week is 7 * 24 * 3600 = 604800 seconds. The lower bound leaves nearly 800 seconds for the
    // time that passes between adding and listing.
    EXPECT_LE(all[4001].duration, 604800);
}

// Letter case is ignored but the whole string must match, so a trailing space or a missing letter
// gives null, as do empty and null input.
TEST(UpnpProtocol, Protofix) {
    struct { const char* in; const char* out; } cases[] = {
        {"TCP", "TCP"}, {"tcp", "TCP"}, {"uDp", "UDP"}, {"TCP ", nullptr}, {"TC", nullptr}, {"", nullptr}, {nullptr, nullptr}};
    for (const auto& c : cases) {
        const char* got = upnp_portmapping_mgr::protofix(c.in);
        EXPECT_EQ(c.out == nullptr, got == nullptr) << (c.in ? c.in : "(null)");
        if (c.out && got) {
            EXPECT_STREQ(c.out, got);
        }
    }
}

}  // namespace
