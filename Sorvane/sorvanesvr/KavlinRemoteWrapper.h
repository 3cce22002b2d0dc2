#pragma once
// The JSON face of the agent: runs the operations a request's "cmdType"
// selects, in one fixed order, and answers each; turns session notices into
// replies of type 2 for the connection that last spoke for the session.

#include "sorvanesvr/RemoteCallback.h"
#include "sorvanesvr/RemoteOperations.h"

#include <memory>
#include <string>

// The bits of "cmdType".
enum eInvokeCmdType {
    eInvokeInitEngine = 0x1,
    eInvokeInitRemoteInfo = 0x2,
    eInvokeSetProxy = 0x4,
    eInvokeStartRemote = 0x8,
    eInvokeStopRemote = 0x10,
    eInvokeSetParam = 0x20,
    eInvokeGetRemoteState = 0x40,
    eInvokeDisConnect = 0x80,
    eInvokeVersion = 0x100,
    eInvokeInitDirectInfo = 0x200,
    eInvokeRecordEvent = 0x400,
    eInvokeStartFileTransfer = 0x800,
};

// (code, identifier UTF-8, context, written RemoteCallback)
using WebControlReplyFunc = void (*)(int code, const char* identifier, void* context, const char* json);

class RemoteInvoke;

class KavlinRemoteWrapper {
public:
    virtual ~KavlinRemoteWrapper() = default;

    static void SetCallback(WebControlReplyFunc callback);
    // Replaces the operation table (the session functions, or a test's fakes).
    static void SetOperations(const RemoteOperations& operations);

    static void Invoke(const char* text, void* context);
    static void Callback(const std::wstring& identifier, RemoteCallback& reply, void* context);
    static void NoticeCallback(void* userData, const wchar_t* identifier, int code, const wchar_t* text);
    static void ReplyVersion(const std::string& controlName, const std::wstring& identifier, void* context);

    // The bits in the order they run.
    static const int kExecutionOrder[11];

private:
    static int runOperation(const RemoteOperations& ops, int bit, const RemoteInvoke& request,
                            const std::wstring& identifier);
    static std::wstring serverPemPath();
    static std::shared_ptr<const RemoteOperations> operations();
};
