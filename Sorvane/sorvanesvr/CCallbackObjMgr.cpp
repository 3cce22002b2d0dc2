#include "sorvanesvr/CCallbackObjMgr.h"

#include <mutex>

CCallbackObjMgr g_callbackObjMgr;

void* CCallbackObjMgr::GetCallbackObj(const std::wstring& identifier) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_objs.find(identifier);
    return it == m_objs.end() ? nullptr : it->second;
}

void CCallbackObjMgr::SetCallbackObj(const std::wstring& identifier, void* context) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_objs[identifier] = context;
}
