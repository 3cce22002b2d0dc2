/*
 * Turns the raw first argument into a command and reads the listening port and TLS choice from it
 * by text search, not with a JSON parser. stripScheme runs first; isDefault and listenOverride
 * then work on its result in lower case, so the case of the keys does not matter.
 */
#include "LaunchCommand.h"

#include "sorvanesvr/RequestText.h"

#include "util.h"

#include <algorithm>
#include <cstdlib>

const char* const LaunchCommand::kDefaultCommand = "{\"cmdType\":-1, \"authKey\":\"\"}";

namespace {

bool isAsciiSpace(char c) {
    // Bytes of 0x80 and above are never white space.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isAsciiSpace(text[b])) ++b;
    while (e > b && isAsciiSpace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// The value text between a key and a stop, with quotes, colons and blanks gone.
std::string cleanValue(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '"' && c != ':' && c != ' ') out += c;
    return trimmed(out);
}

// atoi's reading (leading digits, 0 without), kept within int.
int toInt(const std::string& text) {
    // Where long has 64 bits, 5000000000 becomes 2147483647 here instead of losing its upper bits
    // in the cast.
    long v = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::max<long>(std::min<long>(v, 2147483647L), -2147483647L - 1));
}

}  // namespace

std::string LaunchCommand::stripScheme(const std::string& argument) {
    size_t pos = argument.find("//");
    if (pos != std::string::npos && pos > 0) return argument.substr(pos + 2);
    return argument;
}

std::string LaunchCommand::lowerTrim(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return trimmed(out);
}

bool LaunchCommand::isDefault(const std::string& command) {
    return lowerTrim(command) == lowerTrim(kDefaultCommand);
}

LaunchCommand::ListenOverride LaunchCommand::listenOverride(const std::string& command) {
    ListenOverride result;
    const std::string lowered = lowerTrim(command);
    if (lowered.size() < 10 || lowered.find("listenport") == std::string::npos) return result;
    // Normalizing works on the command in its original case; the lowered copy served only for the
    // quick test above.
    std::string text = command;
    NormalizeRequestText(text);
    if (text.size() < 21) return result;
    text = lowerTrim(text);
    // With {"listenport":"9000","isssl":1} the text up to the comma cleans to 9000; isssl has no
    // comma after it, so the closing brace is its stop, giving port 9000 with TLS.
    const std::string portText = cleanValue(util::getMidString(text, "\"listenport\"", ","));
    std::string tlsText = util::getMidString(text, "\"isssl\"", ",");
    if (tlsText.empty()) tlsText = util::getMidString(text, "\"isssl\"", "}");
    tlsText = cleanValue(tlsText);
    result.port = portText.empty() ? 0 : toInt(portText);
    result.tls = !tlsText.empty() && toInt(tlsText) == 1;
    return result;
}
