#pragma once
// Remembers, per session identifier, the connection context of the newest
// request that named it; notices of that session go there.

#include <map>
#include <shared_mutex>
#include <string>

class CCallbackObjMgr {
public:
    CCallbackObjMgr() = default;
    virtual ~CCallbackObjMgr() = default;

    // Null when the identifier is unknown.
    void* GetCallbackObj(const std::wstring& identifier);
    void SetCallbackObj(const std::wstring& identifier, void* context);

private:
    std::shared_mutex m_mutex;
    std::map<std::wstring, void*> m_objs;
};

extern CCallbackObjMgr g_callbackObjMgr;
