#pragma once
// The session functions: the agent's operation set, called by the dispatcher
// for each bit of a request, on the caller's thread (a websocket listener
// thread, or the main thread for the launch command). They check their
// arguments, find the session's controller in the registry and post to it, or
// act on the process-wide settings. Results: 0 done or posted, 1 no session,
// 2 bad argument, 3 initialised in the other role, 4 relay server not
// resolvable; the state query answers a state number.

#include "sorvanesvr/RemoteOperations.h"

int InitRemoteInfo(const wchar_t* identifier, int asDriver, const wchar_t* serverAddr, int serverPort,
                   RemoteNoticeFunc notice, void* userData);
int InitDirectInfo(const wchar_t* identifier, int isSSL, const wchar_t* certPath, const char* certPassword);
int StartRemote(const wchar_t* identifier, int isViewer, int isControl, int quality, const wchar_t* myName,
                const wchar_t* peerName);
int StopRemote(const wchar_t* identifier);
int DisConnect(const wchar_t* identifier);
int StartFileTransfer(const wchar_t* identifier, int flag);
int SetProxy(int proxyType, const wchar_t* proxyServer, int proxyPort, const wchar_t* proxyUser,
             const wchar_t* proxyPwd, const wchar_t* proxyDomain);
int SetParam(const wchar_t* identifier, int paramFlag, const wchar_t* paramValue);
int GetRemoteState(const wchar_t* identifier);
int RecordEvent(const wchar_t* identifier, int eventType, const wchar_t* savePath, int fps, int quality,
                int showtime, int recordType);

// Twins that take their strings as UTF-8.
int InitEngineUtf8(const char* ignored);
int InitRemoteInfoUtf8(const char* identifier, int asDriver, const char* serverAddr, int serverPort,
                       RemoteNoticeFunc notice, void* userData);
int InitDirectInfoUtf8(const char* identifier, int isSSL, const char* certPath, const char* certPassword);
int StartRemoteUtf8(const char* identifier, int isViewer, int isControl, int quality, const char* myName,
                    const char* peerName);
int StopRemoteUtf8(const char* identifier);
int DisConnectUtf8(const char* identifier);
int StartFileTransferUtf8(const char* identifier, int flag);
int SetProxyUtf8(int proxyType, const char* proxyServer, int proxyPort, const char* proxyUser, const char* proxyPwd,
                 const char* proxyDomain);
int SetParamUtf8(const char* identifier, int paramFlag, const char* paramValue);
int GetRemoteStateUtf8(const char* identifier);
int RecordEventUtf8(const char* identifier, int eventType, const char* savePath, int fps, int quality,
                    int showtime, int recordType);

// The table of these functions, as the dispatcher takes it.
RemoteOperations SessionOperations();
