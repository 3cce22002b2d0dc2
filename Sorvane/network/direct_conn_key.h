#pragma once
// The fields that a direct leg reads from its peer's 78-byte handshake
// packet: byte 0 is the kind letter, and the text from byte 1 up to the first
// NUL is split at every '_' into "<upnp flag>_<controller id>_<sender's pair
// id>_<sender's partner pair id>_...". The 64-byte key field ends with the
// MD5 (hex) of the session identifier.

#include <cstddef>
#include <string>

struct direct_conn_key {
    char kind = 0;
    bool forUpnp = false;
    int controllerId = 0;
    // Only set when the key has at least five fields.
    bool hasPairIds = false;
    unsigned senderPairId = 0;
    unsigned senderPartnerPairId = 0;
    // The last 32 characters of the key field without its blank padding;
    // empty when the field is shorter.
    std::string digest;

    // False when the kind letter is not one of a, b, e, f, g, h or the key
    // has fewer than three fields. `packet` holds `length` bytes.
    static bool parse(const char* packet, std::size_t length, direct_conn_key& out);
};
