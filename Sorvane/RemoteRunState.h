#pragma once
// The role words of a session: which roles are prepared, claimed (active) and
// running. Any thread may call every operation; each word is read and changed
// under the lock on its own, so an operation as a whole is not atomic.

#include <shared_mutex>

class CRemoteRunState {
public:
    virtual ~CRemoteRunState() = default;

    bool HasFlag(int flags) const;
    void SetActive(int flags);
    void ClearFlag(int flags);
    void ClearActiveAndRunning(int flags);
    bool isActiveOrRunning(int flags) const;
    // 1 viewer, else 2 server, else 0.
    int GetRemoteMode() const;

protected:
    int m_nPrepared = 0;
    int m_nActive = 0;
    int m_nRunning = 0;
    mutable std::shared_mutex m_lock;

private:
    bool allSet(const int& word, int flags) const;
    void clearBits(int& word, int flags);
};
