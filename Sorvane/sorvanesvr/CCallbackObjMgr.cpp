/*
 * Keeps a bounded map from session identifier to connection context, together with a list of map
 * iterators in the order they were set. Each map entry holds its place in that list, so it can be
 * unlinked without a search. SetCallbackObj adds at the list's end and evicts from its front.
 * Methods ending in Locked expect the caller to hold m_mutex exclusively.
 */
#include "sorvanesvr/CCallbackObjMgr.h"

#include "loghelper.h"

#include <mutex>

CCallbackObjMgr g_callbackObjMgr;

namespace {
// Evictions are logged on the first and then every so many.
constexpr uint64_t kEvictLogEvery = 1000;
}  // namespace

std::size_t CCallbackObjMgr::bytesOf(const std::wstring& identifier) {
    return identifier.size() * sizeof(wchar_t);
}

void* CCallbackObjMgr::GetCallbackObj(const std::wstring& identifier) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_objs.find(identifier);
    return it == m_objs.end() ? nullptr : it->second.context;
}

void CCallbackObjMgr::SetCallbackObj(const std::wstring& identifier, void* context) {
    // Logged after the lock is released: this lock is never held around another.
    bool tooLong = false;
    uint64_t evictedBefore = 0, evictedNow = 0;
    std::size_t kept = 0;
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        auto it = m_objs.find(identifier);
        // Erased even when it is set again, which moves it to the newest place. A null context or
        // an oversized identifier leaves no old entry behind either.
        if (it != m_objs.end()) eraseLocked(it);
        if (!context) return;
        tooLong = bytesOf(identifier) > kMaxIdentifierBytes;
        if (!tooLong) {
            // The map entry must exist before the list can hold its iterator, so age is filled in
            // afterwards.
            it = m_objs.emplace(identifier, Entry{context, {}}).first;
            it->second.age = m_ages.insert(m_ages.end(), it);
            m_bytes += bytesOf(identifier);
            evictedBefore = m_evicted;
            // The new entry survives this: it is the youngest and fits the byte bound by itself.
            evictLocked();
            evictedNow = m_evicted;
            kept = m_objs.size();
        }
    }
    if (tooLong)
        // Its notices go to the connection of the last request instead.
        KLOG_WARN("", "CCallbackObjMgr::SetCallbackObj").kv("length", identifier.size())
            .kv("msg", "identifier too long to keep.");
    // Going from 999 to 1000 evictions changes the quotient from 0 to 1 and logs; 1000 to 1001
    // does not.
    if (evictedNow != evictedBefore &&
        (evictedBefore == 0 || evictedBefore / kEvictLogEvery != evictedNow / kEvictLogEvery))
        KLOG_WARN("", "CCallbackObjMgr::SetCallbackObj").kv("evicted", evictedNow).kv("kept", kept)
            .kv("msg", "identifier table full, the oldest forgotten.");
}

void CCallbackObjMgr::DropContext(void* context) {
    if (!context) return;
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    for (auto it = m_objs.begin(); it != m_objs.end();) {
        auto next = std::next(it);
        if (it->second.context == context) eraseLocked(it);
        it = next;
    }
}

std::size_t CCallbackObjMgr::Size() {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    return m_objs.size();
}

std::size_t CCallbackObjMgr::Bytes() {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    return m_bytes;
}

void CCallbackObjMgr::eraseLocked(Map::iterator it) {
    // Size and list place are read through the map entry, so that entry has to go last.
    m_bytes -= bytesOf(it->first);
    m_ages.erase(it->second.age);
    m_objs.erase(it);
}

void CCallbackObjMgr::evictLocked() {
    while (m_objs.size() > kMaxIdentifiers || m_bytes > kMaxIdentifierBytes) {
        eraseLocked(m_ages.front());
        ++m_evicted;
    }
}
