#pragma once
// A UPnP Internet gateway for tests: miniupnpd in a "gateway" namespace
// between a LAN namespace (where the client under test runs) and a WAN
// namespace that owns the far end of the public-looking link.

#include "netns_lab.h"

#include <string>
#include <vector>

struct GatewayMapping {
    std::string protocol;
    int eport = 0;
    std::string innerip;
    int innerport = 0;
};

class UpnpGateway {
public:
    static const char* const kLanIp;      // the client's address
    static const char* const kOtherLanIp; // another client on the same LAN

    // wanAddress: the gateway's external address; a private one makes the
    // daemon refuse every mapping.
    explicit UpnpGateway(const std::string& wanAddress = "45.67.89.10");

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    const std::string& lanNamespace() const { return m_lan; }
    const std::string& gatewayNamespace() const { return m_gateway; }
    const std::string& wanNamespace() const { return m_wan; }
    // The far end of the WAN link: a host on the public side.
    const std::string& wanPeerAddress() const { return m_wanPeer; }
    const std::string& wanAddress() const { return m_wanAddress; }
    const NetnsLab& lab() const { return m_lab; }
    std::string rootDescUrl() const;

    // Makes the gateway a router: it forwards between its links, and what
    // the LAN sends out to the WAN leaves with the gateway's WAN address
    // (as a home router's NAT does). Mapped ports reach the LAN either way.
    bool routeLanToWan();

    // Adds a mapping as another client program would (the upnpc tool).
    bool addMapping(const std::string& innerip, int innerport, int eport, const std::string& protocol = "TCP");
    // The gateway's mappings, as its listing gives them (newest first).
    std::vector<GatewayMapping> mappings();
    // The gateway's NAT rules in text form.
    std::string natRules();

private:
    bool start(const std::string& wanAddress);
    bool waitListening();

    NetnsLab m_lab;
    std::string m_lan, m_gateway, m_wan;
    std::string m_wanAddress, m_wanPeer, m_wanSide;
    std::string m_log;
    bool m_ok = false;
    std::string m_error;
};
