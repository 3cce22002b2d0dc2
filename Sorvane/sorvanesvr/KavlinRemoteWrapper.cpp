/*
 * Takes a request from JSON text to one reply per selected operation. Invoke reads the text into a
 * RemoteInvoke, stores the connection context under its identifier, runs the operations through
 * runOperation and sends each result through Callback. Version replies and session notices leave
 * through Callback too; notices bring no context, so it looks up the stored one. The callback and
 * the operation table are shared by all requests, and the callback has to be set before the first
 * Invoke.
 */
#include "sorvanesvr/KavlinRemoteWrapper.h"

#include "sorvanesvr/CCallbackObjMgr.h"
#include "sorvanesvr/RemoteInvoke.h"

#include "Singleton.h"
#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <cassert>
#include <mutex>

namespace {

std::atomic<WebControlReplyFunc> s_callback{nullptr};

std::mutex g_opsMutex;
// Call with g_opsMutex held. The table is created on first use, so it does not depend on the order
// in which static objects are initialised.
std::shared_ptr<const RemoteOperations>& opsSlot() {
    static std::shared_ptr<const RemoteOperations> ops =
        std::make_shared<const RemoteOperations>(RemoteOperations::defaults());
    return ops;
}

// A JSON string literal of the text, so any name or version keeps the
// version text valid JSON.
std::string quoted(const std::string& text) {
    return Json::valueToQuotedString(text.c_str());
}

}  // namespace

// This is not numeric order: StopRemote (0x10) runs after StartFileTransfer (0x800).
// eInvokeVersion is absent because Invoke answers it before its loop.
const int KavlinRemoteWrapper::kExecutionOrder[11] = {
    eInvokeInitEngine,        eInvokeInitRemoteInfo, eInvokeSetProxy,   eInvokeStartRemote,
    eInvokeStartFileTransfer, eInvokeStopRemote,     eInvokeDisConnect, eInvokeSetParam,
    eInvokeInitDirectInfo,    eInvokeRecordEvent,    eInvokeGetRemoteState,
};

void KavlinRemoteWrapper::SetCallback(WebControlReplyFunc callback) {
    s_callback = callback;
}

// Swaps the pointer, not the contents, so a request already running keeps the old table until it
// ends. Every member should be set, since calling an empty std::function throws.
void KavlinRemoteWrapper::SetOperations(const RemoteOperations& operations) {
    auto ops = std::make_shared<const RemoteOperations>(operations);
    std::lock_guard<std::mutex> lock(g_opsMutex);
    opsSlot() = std::move(ops);
}

std::shared_ptr<const RemoteOperations> KavlinRemoteWrapper::operations() {
    std::lock_guard<std::mutex> lock(g_opsMutex);
    return opsSlot();
}

void KavlinRemoteWrapper::Invoke(const char* text, void* context) {
    assert(s_callback && "s_callback");
    if (!s_callback) return;
    RemoteInvoke request;
    const bool readable = request.DeSerialize(text);
    const std::wstring identifier = util::utf8ToWide(request.identifier);
    if (readable && !request.identifier.empty()) {
        // Stored before the operations run, so that a notice raised by one of them already finds
        // this connection.
        g_callbackObjMgr.SetCallbackObj(identifier, context);
        RemoteCallback reply;
        // The version bit wins: 0x101 gets only the version reply, and InitEngine does not run.
        if (request.cmdType & eInvokeVersion) {
            ReplyVersion(request.controlName, identifier, context);
            return;
        }
        auto ops = operations();
        // For cmdType 0xB the bits 0x1, 0x2 and 0x8 run in turn and give three replies, with
        // callType 1, 2 and 8. If no listed bit is set, nothing is answered.
        for (int bit : kExecutionOrder) {
            if (!(request.cmdType & bit)) continue;
            reply.callType = bit;
            reply.retValue = runOperation(*ops, bit, request, identifier);
            Callback(identifier, reply, context);
        }
        return;
    }
    if (readable && (request.cmdType & eInvokeVersion)) {
        ReplyVersion(request.controlName, std::wstring(), context);
        return;
    }
    // Reached by unreadable text and also by a readable request without an identifier, unless that
    // one asks for the version.
    RemoteCallback reply;
    reply.retValue = -1;
    reply.param = "params DeSerialize failed.";
    Callback(std::wstring(), reply, context);
}

int KavlinRemoteWrapper::runOperation(const RemoteOperations& ops, int bit, const RemoteInvoke& r,
                                      const std::wstring& id) {
    // The converted strings are temporaries that end with the call, so an operation must copy what
    // it keeps.
    auto w = [](const std::string& s) { return util::utf8ToWide(s); };
    switch (bit) {
    case eInvokeInitEngine:
        return ops.InitEngine(w(r.authKey).c_str());
    case eInvokeInitRemoteInfo:
        return ops.InitRemoteInfo(id.c_str(), r.asDriver, w(r.serverAddr).c_str(), r.serverPort,
                                  &KavlinRemoteWrapper::NoticeCallback, nullptr);
    case eInvokeSetProxy:
        return ops.SetProxy(r.proxyType, w(r.proxyServer).c_str(), r.proxyPort, w(r.proxyUser).c_str(),
                            w(r.proxyPwd).c_str(), w(r.proxyDomain).c_str());
    case eInvokeStartRemote:
        return ops.StartRemote(id.c_str(), r.isViewer, r.isControl, r.quality, w(r.myName).c_str(),
                               w(r.peerName).c_str());
    case eInvokeStartFileTransfer:
        return ops.StartFileTransfer(id.c_str(), r.isViewer);
    case eInvokeStopRemote:
        return ops.StopRemote(id.c_str());
    case eInvokeDisConnect:
        return ops.DisConnect(id.c_str());
    case eInvokeSetParam:
        return ops.SetParam(id.c_str(), r.paramFlag, w(r.paramValue).c_str());
    case eInvokeInitDirectInfo:
        return ops.InitDirectInfo(id.c_str(), r.isSSL, serverPemPath().c_str(), r.pempwd.c_str());
    case eInvokeRecordEvent:
        return ops.RecordEvent(id.c_str(), r.recordEvent, L"", r.recordFps, r.recordQuality, r.recordShowTime,
                               r.recordType);
    case eInvokeGetRemoteState:
        return ops.GetRemoteState(id.c_str());
    default:
        return 0;
    }
}

std::wstring KavlinRemoteWrapper::serverPemPath() {
    const std::wstring besideExe = util::getExeDir() + L"/" + L"server.pem";
    if (util::isFileExist(besideExe)) return besideExe;
    const std::wstring inResources = util::getResourcesDir() + L"server.pem";
    // With neither file present the path is returned all the same, and InitDirectInfo still runs
    // with it.
    if (!util::isFileExist(inResources))
        KLOG_WARN("", "InitDirectInfo").kv("msg", "cert not found").kv("path1", besideExe).kv("path2", inResources);
    return inResources;
}

void KavlinRemoteWrapper::Callback(const std::wstring& identifier, RemoteCallback& reply, void* context) {
    // Read once, so that the pointer tested is the pointer called even if SetCallback runs
    // meanwhile.
    WebControlReplyFunc callback = s_callback;
    assert(callback && "s_callback");
    if (!callback) return;
    const std::string id = util::wideToUtf8(identifier);
    if (!context) context = g_callbackObjMgr.GetCallbackObj(identifier);
    reply.identifer = id;
    const std::string json = JsonObjectToString(reply);
    // Both texts are locals here, so the receiver must copy what it needs after returning.
    callback(0, id.c_str(), context, json.c_str());
}

void KavlinRemoteWrapper::NoticeCallback(void*, const wchar_t* identifier, int code, const wchar_t* text) {
    RemoteCallback notice;
    notice.type = eCallbackTypeNotice;
    notice.callType = code;
    notice.param = util::wideToUtf8(text ? text : L"");
    Callback(identifier ? identifier : L"", notice, nullptr);
}

void KavlinRemoteWrapper::ReplyVersion(const std::string& controlName, const std::wstring& identifier,
                                       void* context) {
    const std::string version = util::wideToUtf8(Singleton<remote_config>::getInstance().getVersion());
    RemoteCallback reply;
    reply.callType = eInvokeVersion;
    reply.retValue = 0;
    // param is a string that itself holds JSON. Its quotes are escaped when the reply is written,
    // so the receiver parses twice.
    reply.param = "{\"controlName\":" + quoted(controlName) + ", \"version\":" + quoted(version) + "}";
    Callback(identifier, reply, context);
}
