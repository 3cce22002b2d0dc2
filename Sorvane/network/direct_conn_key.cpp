/*
 * Splits the handshake text into fields, but takes the digest by its position at the end of the
 * key, not from a field.
 */
#include "direct_conn_key.h"

#include "leading_number.h"
#include "util.h"

#include <cstring>
#include <vector>

namespace {

const std::size_t kKeyField = 64;
const std::size_t kDigestLength = 32;

// 1_12_3_2_ followed by 32 hex digits and 23 blanks fills 64 characters; without the blanks 41
// remain, and the last 32 are the digest.
std::string digestOfKeyField(const std::string& text) {
    std::string field = text.substr(0, kKeyField);
    const std::size_t last = field.find_last_not_of(' ');
    field.resize(last == std::string::npos ? 0 : last + 1);
    return field.size() >= kDigestLength ? field.substr(field.size() - kDigestLength) : std::string();
}

}  // namespace

bool direct_conn_key::parse(const char* packet, std::size_t length, direct_conn_key& out) {
    // strchr also finds the NUL that ends the letter list, hence the separate test for a zero
    // byte.
    if (length < 1 || std::strchr("abefgh", packet[0]) == nullptr || packet[0] == '\0') {
        return false;
    }
    const char* text = packet + 1;
    // strnlen keeps the read inside the packet when no NUL ends the text.
    std::string key(text, strnlen(text, length - 1));
    std::vector<std::string> fields;
    util::splitString(fields, key, "_");
    if (fields.size() < 3) {
        return false;
    }
    direct_conn_key parsed;
    parsed.kind = packet[0];
    parsed.forUpnp = fields[0] == "1";
    parsed.controllerId = static_cast<int>(leadingNumber(fields[1]));
    if (fields.size() >= 5) {
        parsed.hasPairIds = true;
        parsed.senderPairId = static_cast<unsigned>(leadingNumber(fields[2]));
        parsed.senderPartnerPairId = static_cast<unsigned>(leadingNumber(fields[3]));
    }
    parsed.digest = digestOfKeyField(key);
    out = parsed;
    return true;
}
