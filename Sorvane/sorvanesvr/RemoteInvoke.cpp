/*
 * Ties each request field to the JSON key of the same name, so that DeSerialize can fill the
 * object. A field without a call here would be neither read nor written.
 */
#include "sorvanesvr/RemoteInvoke.h"

// The order here is the order of filling. If proxyPort cannot be converted, cmdType to proxyServer
// already hold the request's values, while proxyUser and those after it keep their defaults.
void RemoteInvoke::RegisterProperties() {
    SetProperty("cmdType", asInt, &cmdType);
    SetProperty("authKey", asString, &authKey);
    SetProperty("identifier", asString, &identifier);
    SetProperty("asDriver", asInt, &asDriver);
    SetProperty("serverAddr", asString, &serverAddr);
    SetProperty("serverPort", asInt, &serverPort);
    SetProperty("proxyType", asInt, &proxyType);
    SetProperty("proxyServer", asString, &proxyServer);
    SetProperty("proxyPort", asInt, &proxyPort);
    SetProperty("proxyUser", asString, &proxyUser);
    SetProperty("proxyPwd", asString, &proxyPwd);
    SetProperty("proxyDomain", asString, &proxyDomain);
    SetProperty("isViewer", asInt, &isViewer);
    SetProperty("isControl", asInt, &isControl);
    SetProperty("quality", asInt, &quality);
    SetProperty("myName", asString, &myName);
    SetProperty("peerName", asString, &peerName);
    SetProperty("paramFlag", asInt, &paramFlag);
    SetProperty("paramValue", asString, &paramValue);
    SetProperty("isSSL", asInt, &isSSL);
    SetProperty("pempwd", asString, &pempwd);
    SetProperty("recordEvent", asInt, &recordEvent);
    SetProperty("recordFps", asInt, &recordFps);
    SetProperty("recordQuality", asInt, &recordQuality);
    SetProperty("recordShowTime", asInt, &recordShowTime);
    SetProperty("recordType", asInt, &recordType);
    SetProperty("controlName", asString, &controlName);
}
