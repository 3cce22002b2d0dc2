#pragma once
// The entry of a request text, from a websocket frame or the launch command.

#include "sorvanesvr/KavlinRemoteWrapper.h"

#include <string>

class CWebControlWrapper {
public:
    static void SetCallback(WebControlReplyFunc callback);
    // Normalises the text and hands it to the dispatcher, unless it is too
    // short or the installer's default command.
    static void NoticeInvoke(const std::string& text, void* context);

    // Normalised requests of this length or shorter are refused.
    static const std::size_t kMinRequestLength = 29;
};
