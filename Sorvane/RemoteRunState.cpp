/*
 * Role changes and queries are built from two helpers that lock for one word at a time, shared to
 * test and exclusive to clear. Claiming a role takes it out of the prepared and running words
 * before it enters the active one.
 */
#include "RemoteRunState.h"

#include <mutex>

// The word comes by reference so that it is read under the lock, not while the argument is passed.
bool CRemoteRunState::allSet(const int& word, int flags) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return (word & flags) == flags;
}

void CRemoteRunState::clearBits(int& word, int flags) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    word &= ~flags;
}

// All the bits must be set in the same word: flags 3 with viewer active and server running gives
// false.
bool CRemoteRunState::HasFlag(int flags) const {
    return allSet(m_nPrepared, flags) || allSet(m_nActive, flags) || allSet(m_nRunning, flags);
}

void CRemoteRunState::SetActive(int flags) {
    clearBits(m_nPrepared, flags);
    clearBits(m_nRunning, flags);
    // Taken only after the clearBits calls have released theirs, because a shared_mutex cannot be
    // locked twice by one thread.
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_nActive |= flags;
}

void CRemoteRunState::ClearFlag(int flags) {
    clearBits(m_nPrepared, flags);
    clearBits(m_nActive, flags);
    clearBits(m_nRunning, flags);
}

void CRemoteRunState::ClearActiveAndRunning(int flags) {
    clearBits(m_nRunning, flags);
    clearBits(m_nActive, flags);
}

bool CRemoteRunState::isActiveOrRunning(int flags) const {
    return allSet(m_nActive, flags) || allSet(m_nRunning, flags);
}

int CRemoteRunState::GetRemoteMode() const {
    if (isActiveOrRunning(1)) return 1;
    if (isActiveOrRunning(2)) return 2;
    return 0;
}
