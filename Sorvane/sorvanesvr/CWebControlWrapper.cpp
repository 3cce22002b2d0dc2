/*
 * Filters a request text before the dispatcher sees it: the text is normalised, measured and
 * checked for the install command, and only then invoked with the caller's context.
 */
#include "sorvanesvr/CWebControlWrapper.h"

#include "sorvanesvr/RequestText.h"

#include "loghelper.h"

void CWebControlWrapper::SetCallback(WebControlReplyFunc callback) {
    KavlinRemoteWrapper::SetCallback(callback);
}

void CWebControlWrapper::NoticeInvoke(const std::string& text, void* context) {
    std::string normalised = text;
    NormalizeRequestText(normalised);
    if (normalised.size() <= kMinRequestLength) {
        // The received text is passed, not the normalised one, because ShownRequestText does its
        // own decoding and empties the passwords before unwrapping.
        KLOG_ERROR("", "CWebControlWrapper::NoticeInvoke").kv("params", ShownRequestText(text))
            .kv("msg", "params error");
        return;
    }
    if (normalised.find("\"cmdType\":-1") != std::string::npos) {
        KLOG_INFO("", "CWebControlWrapper::NoticeInvoke")
            .kv("msg", "DEFAULT_STRING_TYPE means it is started by install process.");
        return;
    }
    KavlinRemoteWrapper::Invoke(normalised.c_str(), context);
}
