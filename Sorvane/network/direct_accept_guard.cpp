/*
 * Keeps a table of expected legs, keyed by controller id and pair id, and matches handshake
 * packets against it. expect adds an entry, cancel and cancelAll remove entries, and claim removes
 * the one it admits, with m_mutex held for each change. checkReply uses no table and compares a
 * packet with its caller's values. Both checks rest on digestOf and on pair id 0 counting as 1.
 */
#include "direct_accept_guard.h"

#include "util.h"

namespace {

unsigned pairOrMain(unsigned id) { return id == 0 ? 1 : id; }

}  // namespace

// The controllers' threads are not joined at exit: their last changes to the
// waits are seen through the lock before the waits go.
direct_accept_guard::~direct_accept_guard() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waits.clear();
}

std::string direct_accept_guard::digestOf(const std::wstring& identifier) {
    // The hash covers the GBK bytes; another encoding would change the digest of a non-ASCII
    // identifier and break the match.
    return util::md5Hex(util::wideToGbk(identifier));
}

bool direct_accept_guard::parse(const char* packet, size_t length, direct_conn_key& key) {
    return packet && length >= util::kHandshakeLength && direct_conn_key::parse(packet, util::kHandshakeLength, key);
}

void direct_accept_guard::expect(int controllerId, const std::wstring& identifier, const std::string& tag,
                                 unsigned my_pairid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expecting the same pair again replaces the entry and gives it a new order, so it counts as
    // the youngest.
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
    direct_conn_key key;
    if (!parse(packet, length, key) || !key.hasPairIds) {
        return false;
    }
    // Find, compare and erase share one lock, so two legs cannot take the same wait. A wrong
    // digest leaves the wait in place for the right leg.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_waits.find(WaitKey(key.controllerId, pairOrMain(key.senderPartnerPairId)));
    if (it == m_waits.end() || key.digest != digestOf(it->second.identifier)) {
        return false;
    }
    out.controllerId = key.controllerId;
    out.identifier = it->second.identifier;
    out.tag = it->second.tag;
    out.forUpnp = key.forUpnp;
    // The sender's roles swap on this side: sender pair 3 with partner pair 2 gives my_pairid 2
    // and partner_pairid 3.
    out.my_pairid = key.senderPartnerPairId;
    out.partner_pairid = key.senderPairId;
    m_waits.erase(it);
    return true;
}

bool direct_accept_guard::checkReply(const char* packet, size_t length, const std::wstring& identifier,
                                     int controllerId, unsigned my_pairid, unsigned partner_pairid) {
    direct_conn_key key;
    return parse(packet, length, key) && checkReply(key, identifier, controllerId, my_pairid, partner_pairid);
}

bool direct_accept_guard::checkReply(const direct_conn_key& key, const std::wstring& identifier, int controllerId,
                                     unsigned my_pairid, unsigned partner_pairid) {
    if (!key.hasPairIds || key.digest != digestOf(identifier)) {
        return false;
    }
    if (controllerId >= 0 && key.controllerId != controllerId) {
        return false;
    }
    if (pairOrMain(key.senderPartnerPairId) != pairOrMain(my_pairid)) {
        return false;
    }
    // A partner_pairid of 0 accepts whatever pair the sender names; for 1, a sender pair of 0 or 1
    // matches.
    return partner_pairid == 0 || pairOrMain(key.senderPairId) == partner_pairid;
}
