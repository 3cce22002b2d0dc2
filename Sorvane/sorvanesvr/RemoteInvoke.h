/*
 * Holds the fields of one request, which start at zero or empty and are filled by name through the
 * base class.
 */
#pragma once
// One request from the page.

#include "sorvanesvr/CJsonObjectBase.h"

#include <cstdint>
#include <string>

class RemoteInvoke : public CJsonObjectBase {
public:
    // The body runs after the members are constructed, and the virtual call reaches this class's
    // version, not a derived one.
    RemoteInvoke() { RegisterProperties(); }

    // A set of eInvokeCmdType bits; several may be combined in one request.
    int32_t cmdType = 0;
    std::string authKey;
    std::string identifier;
    int32_t asDriver = 0;
    std::string serverAddr;
    int32_t serverPort = 0;
    int32_t proxyType = 0;
    std::string proxyServer;
    int32_t proxyPort = 0;
    std::string proxyUser;
    std::string proxyPwd;
    std::string proxyDomain;
    int32_t isViewer = 0;
    int32_t isControl = 0;
    int32_t quality = 0;
    std::string myName;
    std::string peerName;
    int32_t paramFlag = 0;
    std::string paramValue;
    std::string controlName;
    int32_t isSSL = 0;
    std::string pempwd;
    int32_t recordEvent = 0;
    int32_t recordFps = 0;
    int32_t recordQuality = 0;
    int32_t recordShowTime = 0;
    int32_t recordType = 0;

protected:
    void RegisterProperties() override;
};
