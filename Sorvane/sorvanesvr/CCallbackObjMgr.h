#pragma once
// Remembers, per session identifier, the connection context of the newest
// request that named it; notices of that session go there. An identifier is
// forgotten when its connection closes, and the table is bounded: past its
// bounds the identifiers set longest ago go first. A forgotten identifier
// reads as unknown, whose notices go to the connection of the last request.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>

class CCallbackObjMgr {
public:
    // Identifiers kept at most, and their bytes (as wide strings) at most.
    static constexpr std::size_t kMaxIdentifiers = 4096;
    static constexpr std::size_t kMaxIdentifierBytes = 8u << 20;

    CCallbackObjMgr() = default;
    virtual ~CCallbackObjMgr() = default;

    // Null when the identifier is unknown.
    void* GetCallbackObj(const std::wstring& identifier);
    // A null context (no connection: the launch command) forgets the
    // identifier, which reads the same.
    void SetCallbackObj(const std::wstring& identifier, void* context);
    // The connection closed: the identifiers that name it go.
    void DropContext(void* context);

    std::size_t Size();
    std::size_t Bytes();

private:
    struct Entry;
    using Map = std::map<std::wstring, Entry>;
    struct Entry {
        void* context;
        std::list<Map::iterator>::iterator age;
    };

    void eraseLocked(Map::iterator it);
    void evictLocked();
    static std::size_t bytesOf(const std::wstring& identifier);

    std::shared_mutex m_mutex;
    Map m_objs;
    std::list<Map::iterator> m_ages;  // oldest first
    std::size_t m_bytes = 0;
    uint64_t m_evicted = 0;
};

extern CCallbackObjMgr g_callbackObjMgr;
