#pragma once
// One FTP reply as the command handlers produce it.

#include <string>

struct FtpReply {
    int code = 0;
    std::string text;

    FtpReply() = default;
    FtpReply(int c, const std::string& t) : code(c), text(t) {}

    // Wire form: code, blank, text, CR LF.
    std::string toText() const { return std::to_string(code) + " " + text + "\r\n"; }
};
