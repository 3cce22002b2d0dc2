#include "Sorvane.h"

#include "RemoteContainer.h"

#include "Singleton.h"
#include "local_direct_mgr.h"
#include "upnp_portmapping_mgr.h"
#include "loghelper.h"
#include "sorvanesvr/EngineLoad.h"
#include "sorvanesvr/KavlinRemoteWrapper.h"
#include "sorvanesvr/RequestLock.h"
#include "util.h"

#include <atomic>
#include <cwchar>

namespace {

std::atomic<bool> g_firstInitCalled{false};

CRemoteContainer& registry() { return Singleton<CRemoteContainer>::getInstance(); }

// The direct-connection manager listens on the registry's network loop. The
// registry is made first, so the manager (made later) goes first at exit,
// while that loop still exists.
local_direct_mgr& directManager() {
    CRemoteContainer& owner = registry();
    local_direct_mgr& manager = local_direct_mgr::getInstance();
    // Set on each access, so callers in this file cannot reach the manager before it has its loop.
    manager.setIoService(&owner.getNetService());
    return manager;
}

// A null pointer becomes an empty string here and in the two helpers below, so optional text
// arguments can be logged and copied without a check at each call.
std::wstring wide(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }
std::string utf8(const wchar_t* text) { return util::wideToUtf8(wide(text)); }
std::wstring fromUtf8(const char* text) { return util::utf8ToWide(text ? text : ""); }

// Gives null for a null, empty or unknown identifier, which callers report as result 1. Passing
// false keeps a mere lookup from making a session.
RemoteControllerPtr find(const wchar_t* identifier) {
    if (!identifier || !*identifier) return nullptr;
    return registry().getController(identifier, false);
}

}  // namespace

int InitRemoteInfo(const wchar_t* identifier, int asDriver, const wchar_t* serverAddr, int serverPort,
                   RemoteNoticeFunc notice, void* userData) {
    if (!g_firstInitCalled.exchange(true)) OnEngineLoad();
    if (!identifier || !*identifier) return 2;
    if (std::wcslen(identifier) > CRemoteContainer::kMaxIdentifierLength) return 2;
    KLOG_INFO("", "InitRemoteInfo")
        .kv("identifier", utf8(identifier))
        .kv("asDriver", asDriver)
        .kv("serverAddr", utf8(serverAddr))
        .kv("serverPort", serverPort);
    RemoteControllerPtr controller = registry().getController(identifier, true);
    if (!controller) return 1;  // too many sessions, or the registry is shutting down
    const bool driver = asDriver == 1;
    if (controller->isInited() && controller->isDriver() != driver) return 3;
    std::string ip;
    const std::string name = utf8(serverAddr);
    // A name server may keep the lookup waiting for seconds: other pages'
    // requests run meanwhile.
    if (!RequestLock::released([&] { return util::resolveDomain(name, ip); })) return 4;
    CRemoteController* c = controller.get();
    controller->post([c, driver, ip, serverPort, notice, userData, name] {
        c->InitRemoteInfo(driver, ip, serverPort, notice, userData, name);
    });
    return 0;
}

// Needs an identifier but no existing session: the direct manager serves the whole process. It is
// called on this thread and its own result is returned unchanged.
int InitDirectInfo(const wchar_t* identifier, int isSSL, const wchar_t* certPath, const char* certPassword) {
    if (!identifier || !*identifier) return 2;
    // The certificate password is never logged.
    KLOG_INFO("", "InitDirectInfo").kv("identifier", utf8(identifier)).kv("isSSL", isSSL).kv("certpath", utf8(certPath));
    return directManager().InitDirect(wide(identifier), isSSL == 1, wide(certPath), certPassword ? certPassword : "");
}

int StartRemote(const wchar_t* identifier, int isViewer, int isControl, int quality, const wchar_t* myName,
                const wchar_t* peerName) {
    KLOG_INFO("", "StartRemote")
        .kv("identifier", utf8(identifier))
        .kv("isViewer", isViewer)
        .kv("isControl", isControl)
        .kv("quality", quality)
        .kv("myName", utf8(myName))
        .kv("peerName", utf8(peerName));
    RemoteControllerPtr controller = find(identifier);
    if (!controller) return 1;
    // A server's quality is ignored and set to 1, so isViewer 0 with quality 9 is accepted, while
    // isViewer 1 with quality 9 returns 2. The session is looked up first, so an unknown one gives
    // 1 even with a bad quality.
    if (isViewer == 0) {
        quality = 1;
    } else if (quality < 1 || quality > 3) {
        return 2;
    }
    CRemoteController* c = controller.get();
    const bool viewer = isViewer == 1;
    const bool control = isControl == 1;
    // Copied because the caller's buffers, such as the temporaries of the UTF-8 twin, may be gone
    // when the posted work runs.
    const std::wstring me = wide(myName);
    const std::wstring peer = wide(peerName);
    controller->post([c, viewer, control, quality, me, peer] { c->StartRemote(viewer, control, quality, me, peer); });
    return 0;
}

int StopRemote(const wchar_t* identifier) {
    KLOG_DEBUG("", "StopRemote").kv("identifier", utf8(identifier));
    RemoteControllerPtr controller = find(identifier);
    if (!controller) return 1;
    CRemoteController* c = controller.get();
    // The true marks a stop by the user, which also sends the stop message and ends reconnecting.
    controller->post([c] { c->StopRemote(true); });
    return 0;
}

int DisConnect(const wchar_t* identifier) {
    KLOG_INFO("", "DisConnect").kv("identifier", utf8(identifier));
    RemoteControllerPtr controller = find(identifier);
    if (!controller) return 1;
    CRemoteController* c = controller.get();
    controller->post([c] { c->DisConnect(); });
    return 0;
}

int StartFileTransfer(const wchar_t* identifier, int flag) {
    KLOG_INFO("", "StartFileTransfer").kv("identifier", utf8(identifier));
    RemoteControllerPtr controller = find(identifier);
    if (!controller) return 1;
    CRemoteController* c = controller.get();
    const bool forClient = flag == 1;
    controller->post([c, forClient] { c->StartFileTransfer(forClient); });
    return 0;
}

int SetProxy(int proxyType, const wchar_t* proxyServer, int proxyPort, const wchar_t* proxyUser,
             const wchar_t* proxyPwd, const wchar_t* proxyDomain) {
    // The proxy password is never logged; no proxy is configured anywhere.
    KLOG_INFO("", "SetProxy")
        .kv("proxyType", proxyType)
        .kv("proxyServer", utf8(proxyServer))
        .kv("proxyPort", proxyPort)
        .kv("proxyUser", utf8(proxyUser))
        .kv("proxyDomain", utf8(proxyDomain));
    return 0;
}

// Process-wide settings are handled first and return without looking at the identifier, so they
// work before a session exists. Other types go to the session's controller as text, and 0 then
// says nothing about whether it knew the type.
int SetParam(const wchar_t* identifier, int paramFlag, const wchar_t* paramValue) {
    const std::wstring value = wide(paramValue);
    KLOG_INFO("", "SetParam").kv("identifier", utf8(identifier)).kv("paramFlag", paramFlag).kv("paramValue",
                                                                                            util::wideToUtf8(value));
    // Used by the process-wide cases alone; the controller gets the unparsed value because some
    // settings, such as the URLs, are not numbers.
    const long number = util::wtoi(value);
    switch (paramFlag) {
    case eParamSslMode:
        registry().setSslMode(number == 1);
        return 0;
    case eParamSslPort:
        registry().setSslPort(static_cast<int>(number));
        return 0;
    case eParamAcceptDirect:
        directManager().setAcceptDirect(number == 1);
        return 0;
    case eParamUpnp:
        // Mapping needs direct connections to be accepted: type 3 comes first.
        upnp_portmapping_mgr::getInstance().setEnabled(number == 1 && directManager().getAcceptDirect());
        return 0;
    case eParamAutoDelOldController:
        registry().setAutoDelOldController(static_cast<int>(number));
        return 0;
    case eParamAutoDeleteWhenRemoting:
        registry().setAutoDeleteOldWhenRemoting(static_cast<int>(number));
        return 0;
    default:
        break;
    }
    RemoteControllerPtr controller = find(identifier);
    if (!controller) return 1;
    CRemoteController* c = controller.get();
    controller->post([c, paramFlag, value] { c->SetParam(paramFlag, value); });
    return 0;
}

// Packs three values into one decimal number. Retrying with connect state 1 and status 11 gives
// 1000000 + 100000 + 11 = 1100011. The parts can be separated only while the status stays below
// 100000 and the connect state below 10. An unknown session gives 0, the same as an idle one with
// status 0.
int GetRemoteState(const wchar_t* identifier) {
    RemoteControllerPtr controller = find(identifier);
    if (!controller) return 0;
    int connectState = 0;
    const int status = controller->GetRemoteStatus(connectState);
    const int retrying = controller->isRetrying() ? 1 : 0;
    return retrying * 1000000 + connectState * 100000 + status;
}

int RecordEvent(const wchar_t* identifier, int eventType, const wchar_t* savePath, int fps, int quality,
                int showtime, int recordType) {
    KLOG_INFO("", "RecordEvent")
        .kv("identifier", utf8(identifier))
        .kv("eventType", eventType)
        .kv("fps", fps)
        .kv("quality", quality)
        .kv("showtime", showtime)
        .kv("recordType", recordType)
        .kv("savepath", utf8(savePath));
    RemoteControllerPtr controller = find(identifier);
    if (!controller) return 1;
    // A type outside 1 to 4 is replaced, not refused: 0 and 9 both become 1. The other numbers
    // reach the controller as given.
    if (recordType < 1 || recordType > 4) recordType = 1;
    return controller->RecordEvent(eventType, wide(savePath), fps, quality, showtime, recordType);
}

// Loads the engine on each call, without regard to g_firstInitCalled. Its 1 is a fixed answer and
// does not mean a missing session as it does elsewhere.
int InitEngineUtf8(const char*) {
    OnEngineLoad();
    return 1;
}

int InitRemoteInfoUtf8(const char* identifier, int asDriver, const char* serverAddr, int serverPort,
                       RemoteNoticeFunc notice, void* userData) {
    // The converted strings live until the call returns, which is enough because the wide function
    // copies what it posts. A null identifier arrives as an empty one and gives 2.
    return InitRemoteInfo(fromUtf8(identifier).c_str(), asDriver, fromUtf8(serverAddr).c_str(), serverPort, notice,
                          userData);
}

int InitDirectInfoUtf8(const char* identifier, int isSSL, const char* certPath, const char* certPassword) {
    return InitDirectInfo(fromUtf8(identifier).c_str(), isSSL, fromUtf8(certPath).c_str(), certPassword);
}

int StartRemoteUtf8(const char* identifier, int isViewer, int isControl, int quality, const char* myName,
                    const char* peerName) {
    return StartRemote(fromUtf8(identifier).c_str(), isViewer, isControl, quality, fromUtf8(myName).c_str(),
                       fromUtf8(peerName).c_str());
}

int StopRemoteUtf8(const char* identifier) { return StopRemote(fromUtf8(identifier).c_str()); }

int DisConnectUtf8(const char* identifier) { return DisConnect(fromUtf8(identifier).c_str()); }

int StartFileTransferUtf8(const char* identifier, int flag) {
    return StartFileTransfer(fromUtf8(identifier).c_str(), flag);
}

// Answers without calling the wide function, so nothing is logged either.
int SetProxyUtf8(int, const char*, int, const char*, const char*, const char*) { return 0; }

int SetParamUtf8(const char* identifier, int paramFlag, const char* paramValue) {
    return SetParam(fromUtf8(identifier).c_str(), paramFlag, fromUtf8(paramValue).c_str());
}

int GetRemoteStateUtf8(const char* identifier) { return GetRemoteState(fromUtf8(identifier).c_str()); }

int RecordEventUtf8(const char* identifier, int eventType, const char* savePath, int fps, int quality, int showtime,
                    int recordType) {
    return RecordEvent(fromUtf8(identifier).c_str(), eventType, fromUtf8(savePath).c_str(), fps, quality, showtime,
                       recordType);
}

RemoteOperations SessionOperations() {
    // Starting from the defaults keeps a valid entry for any operation that is not replaced below.
    RemoteOperations ops = RemoteOperations::defaults();
    ops.InitRemoteInfo = &InitRemoteInfo;
    ops.InitDirectInfo = &InitDirectInfo;
    ops.StartRemote = &StartRemote;
    ops.StopRemote = &StopRemote;
    ops.DisConnect = &DisConnect;
    ops.StartFileTransfer = &StartFileTransfer;
    ops.SetProxy = &SetProxy;
    ops.SetParam = &SetParam;
    ops.RecordEvent = &RecordEvent;
    ops.GetRemoteState = &GetRemoteState;
    return ops;
}

void InstallSessionOperations() { KavlinRemoteWrapper::SetOperations(SessionOperations()); }
