#pragma once
// The operations the dispatcher runs for the bits of a request. The session
// functions fill this table at start-up; until then every operation answers
// as if there were no session.

#include <functional>

// The notice function a session calls: (user data, identifier, code, text).
using RemoteNoticeFunc = void (*)(void* userData, const wchar_t* identifier, int code, const wchar_t* text);

struct RemoteOperations {
    std::function<int(const wchar_t* authKey)> InitEngine;
    std::function<int(const wchar_t* identifier, int asDriver, const wchar_t* serverAddr, int serverPort,
                      RemoteNoticeFunc notice, void* userData)>
        InitRemoteInfo;
    std::function<int(const wchar_t* identifier, int isSSL, const wchar_t* certPath, const char* certPassword)>
        InitDirectInfo;
    std::function<int(const wchar_t* identifier, int isViewer, int isControl, int quality, const wchar_t* myName,
                      const wchar_t* peerName)>
        StartRemote;
    std::function<int(const wchar_t* identifier)> StopRemote;
    std::function<int(const wchar_t* identifier)> DisConnect;
    std::function<int(const wchar_t* identifier, int flag)> StartFileTransfer;
    std::function<int(int proxyType, const wchar_t* proxyServer, int proxyPort, const wchar_t* proxyUser,
                      const wchar_t* proxyPwd, const wchar_t* proxyDomain)>
        SetProxy;
    std::function<int(const wchar_t* identifier, int paramFlag, const wchar_t* paramValue)> SetParam;
    std::function<int(const wchar_t* identifier, int eventType, const wchar_t* savePath, int fps, int quality,
                      int showTime, int recordType)>
        RecordEvent;
    std::function<int(const wchar_t* identifier)> GetRemoteState;

    // Every operation answers 1 ("no session"), the state query 0 (its "no
    // session" answer); InitEngine sets up the log and answers 1.
    static RemoteOperations defaults();
};

// Defined by the session functions' library: hands their table to the
// dispatcher (KavlinRemoteWrapper::SetOperations). Start-up calls it when
// that library is built.
void InstallSessionOperations();
