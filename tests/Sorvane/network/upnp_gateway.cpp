/*
 * Builds a small network of three namespaces, LAN, gateway and WAN, and runs miniupnpd in the
 * middle one. The constructor does all the work through start(), in a fixed order: namespaces,
 * links, routes, nft rules, configuration, daemon. It then waits until the daemon's log says that
 * it listens. Later calls run upnpc from the LAN side to add or list mappings, and nft on the
 * gateway to show the resulting rules.
 */
#include "upnp_gateway.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char* const kGatewayLanIp = "192.168.77.1";
const int kHttpPort = 5000;

// The chains with miniupnpd in their names start empty and are where the daemon puts its rules;
// the base chains jump to them. There is no masquerade rule at first, which is what
// routeLanToWan() adds.
const char* const kRuleset =
    "table inet filter {\n"
    "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
    "  chain miniupnpd { }\n"
    "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
    "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
    "  chain prerouting_miniupnpd { }\n"
    "  chain postrouting_miniupnpd { }\n"
    "}\n";

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

const char* const UpnpGateway::kLanIp = "192.168.77.2";
const char* const UpnpGateway::kOtherLanIp = "192.168.77.3";

UpnpGateway::UpnpGateway(const std::string& wanAddress) {
    // A failed start does not throw: callers must check ok() and read error() before they use the
    // gateway.
    m_ok = start(wanAddress);
}

bool UpnpGateway::start(const std::string& wanAddress) {
    m_error = NetnsLab::unavailableReason();
    if (!m_error.empty()) return false;
    if (NetnsLab::run("command -v miniupnpd >/dev/null && command -v nft >/dev/null && command -v upnpc >/dev/null") != 0) {
        m_error = "miniupnpd, nft or upnpc is missing";
        return false;
    }
    m_lan = m_lab.addNamespace("lan");
    m_gateway = m_lab.addNamespace("gw");
    m_wan = m_lab.addNamespace("wan");
    const std::string wanPeer = wanAddress.substr(0, wanAddress.rfind('.')) + ".1";
    m_wanAddress = wanAddress;
    m_wanPeer = wanPeer;
    if (m_lan.empty() || m_gateway.empty() || m_wan.empty() ||
        !m_lab.link(m_lan, std::string(kLanIp) + "/24", m_gateway, std::string(kGatewayLanIp) + "/24")) {
        m_error = "could not make the LAN link";
        return false;
    }
    // interfaceIn() names the end of the latest link in a namespace, so the LAN side must be read
    // before the WAN link is made.
    const std::string lanSide = m_lab.interfaceIn(m_gateway);
    if (!m_lab.link(m_gateway, wanAddress + "/24", m_wan, wanPeer + "/24")) {
        m_error = "could not make the WAN link";
        return false;
    }
    const std::string wanSide = m_lab.interfaceIn(m_gateway);
    m_wanSide = wanSide;
    m_lab.runIn(m_lan, std::string("ip route add default via ") + kGatewayLanIp);
    m_lab.runIn(m_gateway, "ip route add default via " + wanPeer);
    const std::string rules = m_lab.dir() + "/rules.nft";
    const std::string conf = m_lab.dir() + "/miniupnpd.conf";
    writeFile(rules, kRuleset);
    std::string nftOut;
    // The rules are loaded before the daemon starts, so the chains it works on already exist.
    if (m_lab.runIn(m_gateway, "nft -f " + rules, &nftOut) != 0) {
        m_error = "nft: " + nftOut;
        return false;
    }
    std::ostringstream c;
    // With secure_mode off, a client may map a port to an address other than its own. addMapping()
    // needs that, because it asks from kLanIp even when the mapping is for kOtherLanIp.
    c << "ext_ifname=" << wanSide << "\nlistening_ip=" << lanSide << "\nport=" << kHttpPort
      << "\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\n"
      << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07f\nallow 1-65535 0.0.0.0/0 1-65535\n";
    writeFile(conf, c.str());
    m_log = m_lab.dir() + "/miniupnpd.log";
    // The -d option keeps the daemon in the foreground with its messages on its output, which goes
    // to the log that waitListening() reads.
    if (m_lab.spawnIn(m_gateway, {"miniupnpd", "-d", "-f", conf, "-P", m_lab.dir() + "/miniupnpd.pid"}, m_log) <= 0) {
        m_error = "could not start miniupnpd";
        return false;
    }
    if (!waitListening()) {
        m_error = "miniupnpd did not come up: " + readAll(m_log);
        return false;
    }
    return true;
}

bool UpnpGateway::routeLanToWan() {
    std::string out;
    // The second command runs only if the first succeeds, so out holds the output of the one that
    // failed. Matching on the WAN interface leaves traffic towards the LAN with its own source
    // address.
    const bool ok = m_lab.runIn(m_gateway, "sysctl -q -w net.ipv4.ip_forward=1", &out) == 0 &&
                    m_lab.runIn(m_gateway, "nft add rule inet filter postrouting oifname " + m_wanSide + " masquerade",
                                &out) == 0;
    if (!ok) m_error = "routing: " + out;
    return ok;
}

bool UpnpGateway::waitListening() {
    // 250 tries 20 ms apart allow about five seconds. A log file that does not exist yet reads as
    // empty and just leads to another try.
    for (int i = 0; i < 250; ++i) {
        if (readAll(m_log).find("HTTP listening on port") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string UpnpGateway::rootDescUrl() const {
    return std::string("http://") + kGatewayLanIp + ":" + std::to_string(kHttpPort) + "/rootDesc.xml";
}

bool UpnpGateway::addMapping(const std::string& innerip, int innerport, int eport, const std::string& protocol) {
    std::string out;
    m_lab.runIn(m_lan, "upnpc -u " + rootDescUrl() + " -a " + innerip + " " + std::to_string(innerport) + " " +
                           std::to_string(eport) + " " + protocol + " 0",
                &out);
    // Success is judged by the text upnpc prints, not by its exit status. The 0 at the end of the
    // command is the requested lease time.
    return out.find("is redirected to internal") != std::string::npos;
}

std::vector<GatewayMapping> UpnpGateway::mappings() {
    std::string out;
    m_lab.runIn(m_lan, "upnpc -u " + rootDescUrl() + " -l", &out);
    std::vector<GatewayMapping> result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // " 0 TCP  4001->192.168.77.3:4001  'desc' '' 604798"
        int index = 0, eport = 0, iport = 0;
        char proto[8] = {0}, ip[64] = {0};
        // Only a mapping row fills all five fields, so headings and other output are skipped. The
        // address pattern stops at the colon before the inner port, and the widths 7 and 63 leave
        // room for the final zero in each array.
        if (std::sscanf(line.c_str(), " %d %7s %d->%63[0-9.]:%d", &index, proto, &eport, ip, &iport) == 5) {
            result.push_back(GatewayMapping{proto, eport, ip, iport});
        }
    }
    return result;
}

std::string UpnpGateway::natRules() {
    std::string out;
    m_lab.runIn(m_gateway, "nft list chain inet filter prerouting_miniupnpd", &out);
    return out;
}
