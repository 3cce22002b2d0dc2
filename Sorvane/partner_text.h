#pragma once
// Checked reading of the key=value texts that the partner's controller sends.
// The partner is outside this process: a number that does not fit, a missing
// key or a malformed text reads as a value that names nothing, never as an
// id or port that happens to exist here.

#include <map>
#include <string>

namespace partner_text {

// Pair ids are small positive numbers; anything above names no pair.
const unsigned kMaxPairId = 0x7fffffff;
const unsigned kNoPair = 0xffffffff;
// A relay key is 64 bytes; a text far longer than any key is refused.
const std::size_t kMaxRelayKey = 256;

class Params {
public:
    explicit Params(const std::string& text);

    std::string value(const char* key) const;
    // Exactly "1".
    bool flag(const char* key) const;
    // The leading number as atoi reads it; 0 when it does not fit an int.
    int number(const char* key) const;
    // A count or a time, which cannot be negative: below 0 reads as 0.
    int count(const char* key) const;
    // An IP address text; empty for anything else.
    std::string address(const char* key) const;
    // A TCP port, 1 to 65535; 0 for anything else.
    int port(const char* key) const;
    // A pair id; 0 (or a missing key) counts as pair 1; kNoPair when the
    // number is negative or too large.
    unsigned pairId(const char* key) const;
    // The same without the replacement of 0.
    unsigned rawPairId(const char* key) const;

private:
    std::map<std::string, std::string> m_params;
};

// The longest address text (an IPv6 address with a zone) a message may name.
const std::size_t kMaxAddressLength = 64;

// An address text as this side keeps it: empty unless it is an IP address.
std::string checkedAddress(const std::string& text);

// The text of message 7998 read by its form: "identifier=KEY&my_pairid=N&
// partner_pairid=M" (KEY is everything up to the last "&my_pairid=", so a
// key holding "&" or "=" stays whole), or else the bare relay key with both
// pairs 1. False for an empty or oversized key, or a text that begins like the
// newer form without its two pair numbers.
struct RelayText {
    std::string key;
    unsigned my_pairid = 1;
    unsigned partner_pairid = 1;
    bool newForm = false;
};
bool readRelayText(const std::string& text, RelayText& out);

}  // namespace partner_text
