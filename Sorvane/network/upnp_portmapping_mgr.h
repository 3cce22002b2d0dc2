#pragma once
// Maps a TCP port of the LAN's Internet gateway to this agent's direct
// listener, so that a partner outside the LAN can reach it. Every gateway
// request blocks, so all of them run on the manager's own loop thread.

#include "IOServicePool.h"
#include "Singleton.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

struct UpnpPortMapEntry {
    int eport = 0;
    std::string innerip;
    int innerport = 0;
    int duration = 0;
};

class upnp_portmapping_mgr : public IOServiceBase, public Singleton<upnp_portmapping_mgr> {
public:
    upnp_portmapping_mgr();
    ~upnp_portmapping_mgr() override;

    // Runs discovery and the mapping once per process; call it on the
    // manager's loop (postDiscover does that).
    bool startDiscover();
    void postDiscover();

    // Readers on other threads: read the state first; the address and the
    // external port are meaningful only when it is 3.
    int getState() const { return m_nState.load(std::memory_order_acquire); }
    const std::string& getLocalIp() const { return upnpLocalIp; }
    int getExternalPort() const { return m_nExternalPort.load(std::memory_order_relaxed); }
    bool isMappedFor(const std::string& localip) const { return getState() == 3 && upnpLocalIp == localip; }

    void setEnabled(bool enabled) { m_isEnabled.store(enabled); }
    bool isEnabled() const { return m_isEnabled.load(); }
    void setInternalPort(int port) { m_nInternalPort.store(port); }
    int getInternalPort() const { return m_nInternalPort.load(); }
    bool isDiscovering() const { return m_isDiscovering.load(); }

    // A gateway that keeps answering must not keep the walk over its
    // mappings going for ever.
    static constexpr int kMaxListedMappings = 1024;
    static int ListRedirections(UPNPUrls* urls, IGDdatas* data, std::map<int, UpnpPortMapEntry>& entries,
                                int maxEntries = kMaxListedMappings);
    static int RemoveRedirect(UPNPUrls* urls, IGDdatas* data, const char* eport, const char* proto,
                              const char* remoteHost);
    static int SetRedirectAndTest(UPNPUrls* urls, IGDdatas* data, const char* iaddr, int iport, int& eport,
                                  const char* proto, const char* leaseDuration, const char* remoteHost,
                                  const char* description, bool addAny);
    static const char* protofix(const char* proto);

private:
    bool discover();
    void StartAddUpnpPort(const std::string& localip);
    bool reuseOrCleanExisting(std::map<int, UpnpPortMapEntry>& entries);
    int findFreeExternalPort(const std::map<int, UpnpPortMapEntry>& entries) const;
    void publishMapping(int externalPort);

    UPNPDev* m_devlist;
    UPNPUrls m_urls;
    IGDdatas m_data;
    std::atomic<int> m_nState;
    std::string upnpLocalIp;
    std::atomic<int> m_nExternalPort;
    std::atomic<int> m_nInternalPort;
    std::atomic<bool> m_isDiscovering;
    std::atomic<bool> m_isEnabled;
    bool m_hasUrls;
};
