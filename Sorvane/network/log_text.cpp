/*
 * Turns raw bytes into one-line log text by escaping them in hex where needed.
 */
#include "log_text.h"

#include <cstdio>

std::string logSafeText(const char* data, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // A backslash becomes \x5c, so a literal \x0a in the input cannot pass for an escaped
        // newline.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}
