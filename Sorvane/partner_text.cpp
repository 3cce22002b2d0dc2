#include "partner_text.h"

#include "CRemoteUtils.h"
#include "leading_number.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <climits>

namespace partner_text {

namespace {

const char kIdentifierKey[] = "identifier=";
const char kMyPairKey[] = "&my_pairid=";
const char kPartnerPairKey[] = "&partner_pairid=";

// kNoPair lies above kMaxPairId, so a refusal cannot collide with a real id: -1 gives kNoPair, 5
// gives 5, and 0 gives 1 or 0 depending on zeroIsOne.
unsigned checkedPairId(long n, bool zeroIsOne) {
    if (n < 0 || n > static_cast<long>(kMaxPairId)) return kNoPair;
    if (n == 0 && zeroIsOne) return 1;
    return static_cast<unsigned>(n);
}

// Only decimal digits, and a value that is a pair id.
bool readDigits(const std::string& text, unsigned& out) {
    // Ten digits are enough for 2147483647, the largest pair id.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out = checkedPairId(std::stol(text), true);
    return out != kNoPair;
}

}  // namespace

Params::Params(const std::string& text) { CRemoteUtils::ParseParams(text, m_params); }

std::string Params::value(const char* key) const {
    auto it = m_params.find(key);
    return it == m_params.end() ? std::string() : it->second;
}

bool Params::flag(const char* key) const { return value(key) == "1"; }

int Params::number(const char* key) const {
    const long n = leadingNumber(value(key));
    return n < INT_MIN || n > INT_MAX ? 0 : static_cast<int>(n);
}

int Params::count(const char* key) const { return std::max(0, number(key)); }

std::string Params::address(const char* key) const { return checkedAddress(value(key)); }

int Params::port(const char* key) const {
    const long n = leadingNumber(value(key));
    return n < 1 || n > 65535 ? 0 : static_cast<int>(n);
}

unsigned Params::pairId(const char* key) const { return checkedPairId(leadingNumber(value(key)), true); }

unsigned Params::rawPairId(const char* key) const { return checkedPairId(leadingNumber(value(key)), false); }

std::string checkedAddress(const std::string& text) {
    if (text.empty() || text.size() > kMaxAddressLength) return std::string();
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return ec ? std::string() : text;
}

bool readRelayText(const std::string& text, RelayText& out) {
    const std::string prefix(kIdentifierKey);
    if (text.compare(0, prefix.size(), prefix) != 0) {
        if (text.empty() || text.size() > kMaxRelayKey) return false;
        out = RelayText();
        out.key = text;
        return true;
    }
    // Searching from the end keeps the key whole: in
    // "identifier=a&my_pairid=b&my_pairid=2&partner_pairid=3" the key is "a&my_pairid=b" and the
    // pairs are 2 and 3.
    const std::size_t mine = text.rfind(kMyPairKey);
    if (mine == std::string::npos || mine < prefix.size()) return false;
    const std::size_t numbers = mine + sizeof(kMyPairKey) - 1;
    const std::size_t partner = text.find(kPartnerPairKey, numbers);
    if (partner == std::string::npos) return false;
    // Filled aside because readDigits may store kNoPair before it fails; out changes only on
    // success.
    RelayText read;
    read.newForm = true;
    read.key = text.substr(prefix.size(), mine - prefix.size());
    if (read.key.empty() || read.key.size() > kMaxRelayKey ||
        !readDigits(text.substr(numbers, partner - numbers), read.my_pairid) ||
        !readDigits(text.substr(partner + sizeof(kPartnerPairKey) - 1), read.partner_pairid)) {
        return false;
    }
    out = read;
    return true;
}

}  // namespace partner_text
