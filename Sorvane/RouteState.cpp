#include "RouteState.h"

#include "partner_text.h"

#include "local_relay_pair.h"

namespace {

// Common pairs alive at once; each holds a file-transfer channel.
const std::size_t kMaxCommonPairs = 64;
// A route kind whose count is above this is not tried again.
const int kMaxKindErrors = 14;
const int kForbiddenCount = 1000;

}  // namespace

RouteState::RouteState() {
    for (int kind : {eDataNetConnDirectListen, eDataNetConnDirectConnect, eDataNetConnUpnpListen, eDataNetConnUpnpConnect,
                     eDataNetConnRelay}) {
        m_connErrorCount[kind] = 0;
    }
}

LocalRelayPairPtr RouteState::findPair(unsigned pairId) const {
    auto it = m_relayPairs.find(static_cast<int>(pairId));
    if (pairId > static_cast<unsigned>(partner_text::kMaxPairId) || it == m_relayPairs.end()) return nullptr;
    return it->second;
}

bool RouteState::isFull() const {
    return m_relayPairs.size() > kMaxCommonPairs || m_nNextPairId >= static_cast<int>(partner_text::kMaxPairId);
}

int RouteState::errorCount(int kind) const {
    auto it = m_connErrorCount.find(kind);
    return it == m_connErrorCount.end() ? 0 : it->second;
}

bool RouteState::mayTry(int kind) const { return errorCount(kind) <= kMaxKindErrors; }

void RouteState::forbid(int kind) { m_connErrorCount[kind] = kForbiddenCount; }

void RouteState::resetBounds() {
    m_nDirectAttemptsLeft = kMaxDirectAttempts;
    for (auto& entry : m_relayPairs) entry.second->m_nDirectAsked = 0;
}
