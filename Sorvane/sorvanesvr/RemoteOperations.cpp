/*
 * Builds a table in which every operation can be called but only InitEngine does any work; the
 * others ignore their arguments and return a constant. The dispatcher starts out with this table.
 */
#include "sorvanesvr/RemoteOperations.h"

#include "sorvanesvr/EngineLoad.h"

RemoteOperations RemoteOperations::defaults() {
    RemoteOperations ops;
    // The leading :: selects the free function; without it the name would mean the member of this
    // struct.
    ops.InitEngine = [](const wchar_t* authKey) { return ::InitEngine(authKey); };
    ops.InitRemoteInfo = [](const wchar_t*, int, const wchar_t*, int, RemoteNoticeFunc, void*) { return 1; };
    ops.InitDirectInfo = [](const wchar_t*, int, const wchar_t*, const char*) { return 1; };
    ops.StartRemote = [](const wchar_t*, int, int, int, const wchar_t*, const wchar_t*) { return 1; };
    ops.StopRemote = [](const wchar_t*) { return 1; };
    ops.DisConnect = [](const wchar_t*) { return 1; };
    ops.StartFileTransfer = [](const wchar_t*, int) { return 1; };
    ops.SetProxy = [](int, const wchar_t*, int, const wchar_t*, const wchar_t*, const wchar_t*) { return 1; };
    ops.SetParam = [](const wchar_t*, int, const wchar_t*) { return 1; };
    ops.RecordEvent = [](const wchar_t*, int, const wchar_t*, int, int, int, int) { return 1; };
    ops.GetRemoteState = [](const wchar_t*) { return 0; };
    return ops;
}
