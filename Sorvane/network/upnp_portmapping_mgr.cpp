#include "upnp_portmapping_mgr.h"

#include "CSocketHelper.h"
#include "loghelper.h"

#include <miniupnpc/upnperrors.h>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const int kDiscoverDelayMs = 650;
const unsigned char kDiscoverTtl = 2;
const int kMaxPort = 65535;

}  // namespace

upnp_portmapping_mgr::upnp_portmapping_mgr()
    : IOServiceBase(1),
      m_devlist(nullptr),
      m_nState(0),
      m_nExternalPort(0),
      m_nInternalPort(0),
      m_isDiscovering(false),
      m_isEnabled(false),
      m_hasUrls(false) {
    // Cleared because the initialiser list leaves these C structs unset. Whether they hold
    // anything to free is told by m_hasUrls, not by their contents.
    std::memset(&m_urls, 0, sizeof(m_urls));
    std::memset(&m_data, 0, sizeof(m_data));
}

upnp_portmapping_mgr::~upnp_portmapping_mgr() {
    // A request still running on the loop uses the lists; when the loop does
    // not end in time they are left to the process's end.
    if (!stopAndJoin()) {
        return;
    }
    // These plain members are written on the loop thread, so they are read here only after that
    // thread has ended.
    if (m_hasUrls) {
        FreeUPNPUrls(&m_urls);
    }
    if (m_devlist) {
        freeUPNPDevlist(m_devlist);
    }
}

// Whether UPnP is allowed is decided when the listener opens: a later
// permission must not start a discovery still waiting in the queue.
void upnp_portmapping_mgr::postDiscover() {
    if (!m_isEnabled.load()) {
        return;
    }
    // The handler holds a bare this, which is why the destructor ends the loop before it frees
    // anything.
    boost::asio::post(getIoService(), [this] { startDiscover(); });
}

bool upnp_portmapping_mgr::startDiscover() {
    // Asked again because the permission may have been withdrawn while the handler waited in the
    // queue.
    if (!m_isEnabled.load()) {
        return false;
    }
    // The exchange tests and sets in one step, so one caller at most gets through. The flag is not
    // cleared afterwards: later calls return true even if the first run failed, so true does not
    // mean that a port is mapped.
    if (m_isDiscovering.exchange(true)) {
        return true;
    }
    return discover();
}

bool upnp_portmapping_mgr::discover() {
    int error = 0;
    // Assigned without freeing an earlier list, which relies on startDiscover letting a single run
    // through.
    m_devlist = upnpDiscover(kDiscoverDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoverTtl, &error);
    if (!m_devlist) {
        std::printf("upnpDiscover() error code=%d\n", error);
        m_nState.store(1, std::memory_order_release);
        return false;
    }
    std::printf("List of UPNP devices found on the network :\n");
    for (UPNPDev* device = m_devlist; device; device = device->pNext) {
        std::printf(" desc: %s\n st: %s\n\n", device->descURL, device->st);
    }
    char lanaddr[64] = "unset";
    // lanaddr receives this machine's own address on the LAN. It becomes the target of a new
    // mapping and the mark by which existing entries are recognised as ours.
    const int igd = UPNP_GetValidIGD(m_devlist, &m_urls, &m_data, lanaddr, sizeof(lanaddr));
    if (igd == 0) {
        // No gateway among the devices: the library set no URLs to ask.
        std::printf("No valid UPNP Internet Gateway Device found.\n");
        m_nState.store(1, std::memory_order_release);
        std::fflush(stdout);
        return false;
    }
    // From here on the library has filled m_urls with allocated strings, which the destructor must
    // free.
    m_hasUrls = true;
    switch (igd) {
        case 1: std::printf("Found valid IGD : %s\n", m_urls.controlURL); break;
        case 2: std::printf("Found a (not connected?) IGD : %s\n", m_urls.controlURL); break;
        case 3: std::printf("UPnP device found. Is it an IGD ? : %s\n", m_urls.controlURL); break;
        default: std::printf("Found device (igd ?) : %s\n", m_urls.controlURL); break;
    }
    // Only 1 stands for a connected gateway. The other results are still tried, since a device
    // that cannot map ports will fail the requests that follow.
    if (igd != 1) {
        std::printf("Trying to continue anyway\n");
    }
    StartAddUpnpPort(lanaddr);
    std::fflush(stdout);
    return true;
}

void upnp_portmapping_mgr::StartAddUpnpPort(const std::string& localip) {
    KLOG_INFO("", "StartAddUpnpPort").kv("localip", localip);
    // Written before publishMapping sets the state to 3. Readers on other threads take the string
    // without a lock, so it must not change after that.
    upnpLocalIp = localip;
    std::map<int, UpnpPortMapEntry> entries;
    ListRedirections(&m_urls, &m_data, entries);
    if (reuseOrCleanExisting(entries)) {
        return;
    }
    const int externalPort = findFreeExternalPort(entries);
    const int internalPort = m_nInternalPort.load();
    // A copy, because SetRedirectAndTest takes the port by non-const reference.
    int requested = externalPort;
    // Without a free port nothing is sent and -1 leads to the failure log. The lease "0" asks for
    // a mapping that does not expire.
    const int ret = externalPort > 0 ? SetRedirectAndTest(&m_urls, &m_data, upnpLocalIp.c_str(), internalPort,
                                                          requested, "TCP", "0", nullptr, nullptr, false)
                                     : -1;
    m_nExternalPort.store(externalPort);
    if (ret == 0) {
        KLOG_INFO("", "SetUpnpRedirect").kv("innerip", upnpLocalIp).kv("innerport", internalPort)
            .kv("gateport", externalPort).kv("ret", ret).kv("msg", "add portmap success.");
        publishMapping(externalPort);
    } else {
        KLOG_ERROR("", "SetUpnpRedirect").kv("innerip", upnpLocalIp).kv("innerport", internalPort)
            .kv("gateport", externalPort).kv("ret", ret).kv("msg", "add portmap failed");
    }
}

// Reuses a mapping that already leads to our listener, and deletes ours whose
// internal port nobody listens on any more. True when a mapping was reused.
bool upnp_portmapping_mgr::reuseOrCleanExisting(std::map<int, UpnpPortMapEntry>& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
        const UpnpPortMapEntry& entry = it->second;
        if (entry.innerip != upnpLocalIp) {
            ++it;
            continue;
        }
        KLOG_INFO("", "ListRedirections").kv("gateport", entry.eport).kv("innerport", entry.innerport);
        if (CSocketHelper::isPortUnlistened(static_cast<unsigned>(entry.innerport))) {
            const std::string eport = std::to_string(entry.eport);
            const int ret = RemoveRedirect(&m_urls, &m_data, eport.c_str(), "TCP", "");
            KLOG_INFO("", "RemoveRedirect").kv("eport", entry.eport).kv("innerip", entry.innerip)
                .kv("innerport", entry.innerport).kv("ret", ret).kv("msg", "remove portmap because it is free");
            it = entries.erase(it);
            continue;
        }
        if (entry.innerport == m_nInternalPort.load()) {
            if (entry.eport < 1) {
                return false;
            }
            KLOG_INFO("", "FindAvailableUpnpPort").kv("eport", entry.eport)
                .kv("innerip", entry.innerip).kv("innerport", entry.innerport);
            publishMapping(entry.eport);
            return true;
        }
        ++it;
    }
    return false;
}

// The first port from our internal port on that no listed TCP mapping holds;
// 0 when the search runs past the last port.
int upnp_portmapping_mgr::findFreeExternalPort(const std::map<int, UpnpPortMapEntry>& entries) const {
    // With internal port 5000 and 5000 and 5001 taken, the result is 5002. If 65535 is the start
    // and is taken, the candidate reaches 65536 and the result is 0, as it is when no internal
    // port was set.
    int candidate = m_nInternalPort.load();
    while (candidate <= kMaxPort && entries.count(candidate) != 0) {
        ++candidate;
    }
    return candidate >= 1 && candidate <= kMaxPort ? candidate : 0;
}

void upnp_portmapping_mgr::publishMapping(int externalPort) {
    // The port goes first: the release store of the state makes it and upnpLocalIp visible to a
    // reader that sees 3 through getState.
    m_nExternalPort.store(externalPort);
    m_nState.store(3, std::memory_order_release);
}

int upnp_portmapping_mgr::ListRedirections(UPNPUrls* urls, IGDdatas* data, std::map<int, UpnpPortMapEntry>& entries,
                                           int maxEntries) {
    int index = 0;
    for (; index < maxEntries; ++index) {
        // The library fills these buffers without being told their sizes, so they must not be made
        // smaller.
        char extPort[6] = {0}, intClient[16] = {0}, intPort[6] = {0}, protocol[4] = {0};
        char desc[80] = {0}, enabled[6] = {0}, rHost[64] = {0}, duration[16] = {0};
        const std::string indexText = std::to_string(index);
        const int r = UPNP_GetGenericPortMappingEntry(urls->controlURL, data->first.servicetype, indexText.c_str(),
                                                      extPort, intClient, intPort, protocol, desc, enabled, rHost,
                                                      duration);
        // Any error ends the walk; asking for an index past the last mapping is the normal way to
        // get one.
        if (r != UPNPCOMMAND_SUCCESS) {
            break;
        }
        if (std::strcmp(protocol, "TCP") != 0) {
            continue;
        }
        UpnpPortMapEntry entry;
        entry.eport = std::atoi(extPort);
        entry.innerip = intClient;
        entry.innerport = std::atoi(intPort);
        entry.duration = std::atoi(duration);
        // Keyed by external port, so a later entry for the same port replaces the earlier one.
        entries[entry.eport] = entry;
    }
    // Counts the entries walked, not those kept: two TCP mappings and one UDP mapping give 3 with
    // two in the map.
    return index;
}

// Returns 0 when deleted, -1 for arguments that are rejected before anything is sent, and -2 when
// the gateway request fails.
int upnp_portmapping_mgr::RemoveRedirect(UPNPUrls* urls, IGDdatas* data, const char* eport, const char* proto,
                                         const char* remoteHost) {
    if (!eport || !*eport || !proto || !*proto) {
        std::fprintf(stderr, "invalid arguments\n");
        return -1;
    }
    const char* fixed = protofix(proto);
    if (!fixed) {
        std::fprintf(stderr, "protocol invalid\n");
        return -1;
    }
    const int r = UPNP_DeletePortMapping(urls->controlURL, data->first.servicetype, eport, fixed, remoteHost);
    if (r != UPNPCOMMAND_SUCCESS) {
        std::printf("UPNP_DeletePortMapping() failed with code : %d\n", r);
        return -2;
    }
    std::printf("UPNP_DeletePortMapping() returned : %d\n", r);
    return 0;
}

// Adds the mapping and then asks the gateway for it. As -2 covers a failure of either step, it
// does not prove that no mapping was made.
int upnp_portmapping_mgr::SetRedirectAndTest(UPNPUrls* urls, IGDdatas* data, const char* iaddr, int iport,
                                             int& eport, const char* proto, const char* leaseDuration,
                                             const char* remoteHost, const char* description, bool addAny) {
    const std::string iportText = std::to_string(iport);
    const std::string eportText = std::to_string(eport);
    if (!iaddr || !*iaddr || !proto || !*proto) {
        std::fprintf(stderr, "Wrong arguments\n");
        return -1;
    }
    const char* fixed = protofix(proto);
    if (!fixed) {
        std::fprintf(stderr, "invalid protocol\n");
        return -1;
    }
    char externalIp[64] = {0};
    // The external address is only printed, so a failure here does not stop the mapping.
    if (UPNP_GetExternalIPAddress(urls->controlURL, data->first.servicetype, externalIp) == UPNPCOMMAND_SUCCESS) {
        std::printf("ExternalIPAddress = %s\n", externalIp);
    } else {
        std::printf("GetExternalIPAddress failed.\n");
    }
    (void)addAny;  // the any-port variant is never asked for
    int r = UPNP_AddPortMapping(urls->controlURL, data->first.servicetype, eportText.c_str(), iportText.c_str(), iaddr,
                                description, fixed, remoteHost, leaseDuration);
    if (r != UPNPCOMMAND_SUCCESS) {
        KLOG_ERROR("", "UPNP_AddPortMapping").kv("innerip", iaddr).kv("innerport", iport)
            .kv("gateport", eport).kv("ret", r).kv("msg", strupnperror(r));
        std::printf("AddPortMapping(%s, %s, %s) failed with code %d (%s)\n", eportText.c_str(), iportText.c_str(),
                    iaddr, r, strupnperror(r));
        return -2;
    }
    char intClient[40] = {0}, intPort[6] = {0}, desc[80] = {0}, enabled[4] = {0}, duration[16] = {0};
    r = UPNP_GetSpecificPortMappingEntry(urls->controlURL, data->first.servicetype, eportText.c_str(), fixed,
                                         remoteHost, intClient, intPort, desc, enabled, duration);
    if (r != UPNPCOMMAND_SUCCESS) {
        std::printf("GetSpecificPortMappingEntry() failed with code %d (%s)\n", r, strupnperror(r));
        return -2;
    }
    std::printf("InternalIP:Port = %s:%s\n", intClient, intPort);
    std::printf("external %s:%s %s is redirected to internal %s:%s (duration=%s)\n", externalIp, eportText.c_str(),
                fixed, intClient, intPort, duration);
    return 0;
}

// Ignores case and returns string literals, which the caller must not free: "tcp" gives "TCP",
// while a name other than TCP or UDP gives null.
const char* upnp_portmapping_mgr::protofix(const char* proto) {
    if (!proto) {
        return nullptr;
    }
    if (strcasecmp(proto, "TCP") == 0) {
        return "TCP";
    }
    if (strcasecmp(proto, "UDP") == 0) {
        return "UDP";
    }
    return nullptr;
}
