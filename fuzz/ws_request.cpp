// A control-channel frame as the websocket server hands it on, and the same
// bytes as a launch command: the text clean-up, the password hiding of the
// logged text, and the dispatcher with operations that only take their
// arguments. Every reply must be JSON, and the text the log shows must carry
// no password that the request itself carries.
#include "fuzz_check.h"

#include "LaunchCommand.h"
#include "sorvanesvr/CWebControlWrapper.h"
#include "sorvanesvr/KavlinRemoteWrapper.h"
#include "sorvanesvr/RemoteInvoke.h"
#include "sorvanesvr/RequestText.h"

#include "loghelper.h"
#include "util.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

bool readJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

void checkReply(int, const char*, void*, const char* json) {
    Json::Value reply;
    FUZZ_CHECK(json && readJson(json, reply) && reply.isObject());
    if (reply["callType"].asInt() == eInvokeVersion && reply["retValue"].asInt() == 0) {
        Json::Value version;
        FUZZ_CHECK(readJson(reply["param"].asString(), version) && version.isObject());
    }
}

int take(const wchar_t* text) {
    return static_cast<int>(util::wideToUtf8(text ? text : L"").size() & 1);
}

RemoteOperations argumentTakers() {
    RemoteOperations ops;
    ops.InitEngine = [](const wchar_t* key) { return take(key); };
    ops.InitRemoteInfo = [](const wchar_t* id, int, const wchar_t* addr, int, RemoteNoticeFunc, void*) {
        return take(id) + take(addr);
    };
    ops.InitDirectInfo = [](const wchar_t* id, int, const wchar_t* path, const char*) { return take(id) + take(path); };
    ops.StartRemote = [](const wchar_t* id, int, int, int, const wchar_t* me, const wchar_t* peer) {
        return take(id) + take(me) + take(peer);
    };
    ops.StopRemote = [](const wchar_t* id) { return take(id); };
    ops.DisConnect = [](const wchar_t* id) { return take(id); };
    ops.StartFileTransfer = [](const wchar_t* id, int) { return take(id); };
    ops.SetProxy = [](int, const wchar_t* server, int, const wchar_t* user, const wchar_t* pwd, const wchar_t* domain) {
        return take(server) + take(user) + take(pwd) + take(domain);
    };
    ops.SetParam = [](const wchar_t* id, int, const wchar_t* value) { return take(id) + take(value); };
    ops.RecordEvent = [](const wchar_t* id, int, const wchar_t* path, int, int, int, int) {
        return take(id) + take(path);
    };
    ops.GetRemoteState = [](const wchar_t* id) { return take(id); };
    return ops;
}

// The text a log shows of a request must not let a reader find its passwords.
void checkShownText(const std::string& received) {
    std::string normalised = received;
    NormalizeRequestText(normalised);
    RemoteInvoke request;
    if (!request.DeSerialize(normalised.c_str()) || (request.pempwd.empty() && request.proxyPwd.empty())) {
        return;
    }
    RemoteInvoke shown;
    if (shown.DeSerialize(ShownRequestText(received).c_str())) {
        FUZZ_CHECK(shown.pempwd.empty() && shown.proxyPwd.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KavlinRemoteWrapper::SetCallback(&checkReply);
    KavlinRemoteWrapper::SetOperations(argumentTakers());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);

    // The websocket frame: its first byte is not part of the request.
    std::string text = payload;
    if (!text.empty()) text.erase(0, 1);
    loghelper::escapeControls(ShownRequestText(text));
    checkShownText(text);
    if (IsAuthRequest(text)) {
        CWebControlWrapper::NoticeInvoke(text, nullptr);
    }

    // The launch command.
    const std::string command = LaunchCommand::stripScheme(payload);
    if (!LaunchCommand::isDefault(command)) {
        LaunchCommand::listenOverride(command);
    }
    return 0;
}
