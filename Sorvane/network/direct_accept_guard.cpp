#include "direct_accept_guard.h"

#include "util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const size_t kKeyField = 64;
const size_t kDigestLength = 32;

unsigned pairOrMain(unsigned id) { return id == 0 ? 1 : id; }

bool isDirectKind(char kind) { return std::strchr("abefgh", kind) != nullptr && kind != 0; }

// Splits at every "_", keeping empty fields.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('_', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

}  // namespace

std::string direct_accept_guard::digestOf(const std::wstring& identifier) {
    return util::md5Hex(util::wideToGbk(identifier));
}

bool direct_accept_guard::parse(const char* packet, size_t length, DirectKey& key) {
    if (!packet || length < util::kHandshakeLength || !isDirectKind(packet[0])) {
        return false;
    }
    // The key text runs to the first NUL of the packet, padding included.
    const std::string afterKind(packet + 1, strnlen(packet + 1, util::kHandshakeLength - 1));
    const std::vector<std::string> parts = fields(afterKind);
    if (parts.size() < 3) {
        return false;
    }
    key.kind = packet[0];
    key.forUpnp = parts[0] == "1";
    key.controllerId = std::atoi(parts[1].c_str());
    key.hasPairIds = parts.size() >= 5;
    if (key.hasPairIds) {
        key.senderPairId = static_cast<unsigned>(std::atol(parts[2].c_str()));
        key.receiverPairId = static_cast<unsigned>(std::atol(parts[3].c_str()));
    }
    std::string keyText = afterKind.substr(0, std::min(kKeyField, afterKind.size()));
    const size_t last = keyText.find_last_not_of(' ');
    keyText.resize(last == std::string::npos ? 0 : last + 1);
    key.digest = keyText.size() >= kDigestLength ? keyText.substr(keyText.size() - kDigestLength) : std::string();
    return true;
}

void direct_accept_guard::expect(int controllerId, const std::wstring& identifier, const std::string& tag,
                                 unsigned my_pairid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waits[WaitKey(controllerId, pairOrMain(my_pairid))] = Wait{identifier, tag, m_nextOrder++};
    while (m_waits.size() > kMaxWaits) {
        auto oldest = m_waits.begin();
        for (auto it = m_waits.begin(); it != m_waits.end(); ++it) {
            if (it->second.order < oldest->second.order) oldest = it;
        }
        m_waits.erase(oldest);
    }
}

void direct_accept_guard::cancel(int controllerId, unsigned my_pairid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waits.erase(WaitKey(controllerId, pairOrMain(my_pairid)));
}

void direct_accept_guard::cancelAll(int controllerId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_waits.begin(); it != m_waits.end();) {
        it = it->first.first == controllerId ? m_waits.erase(it) : std::next(it);
    }
}

size_t direct_accept_guard::waiting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits.size();
}

bool direct_accept_guard::claim(const char* packet, size_t length, Claim& out) {
    DirectKey key;
    if (!parse(packet, length, key) || !key.hasPairIds) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_waits.find(WaitKey(key.controllerId, pairOrMain(key.receiverPairId)));
    if (it == m_waits.end() || key.digest != digestOf(it->second.identifier)) {
        return false;
    }
    out.controllerId = key.controllerId;
    out.identifier = it->second.identifier;
    out.tag = it->second.tag;
    out.forUpnp = key.forUpnp;
    out.my_pairid = key.receiverPairId;
    out.partner_pairid = key.senderPairId;
    m_waits.erase(it);
    return true;
}

bool direct_accept_guard::checkReply(const char* packet, size_t length, const std::wstring& identifier,
                                     int controllerId, unsigned my_pairid, unsigned partner_pairid) {
    DirectKey key;
    if (!parse(packet, length, key) || !key.hasPairIds || key.digest != digestOf(identifier)) {
        return false;
    }
    if (controllerId >= 0 && key.controllerId != controllerId) {
        return false;
    }
    if (pairOrMain(key.receiverPairId) != pairOrMain(my_pairid)) {
        return false;
    }
    return partner_pairid == 0 || pairOrMain(key.senderPairId) == partner_pairid;
}
