/*
 * Keeps a table from connection id to connection, so that code holding just a context can queue a
 * reply. Each operation locks the table for its whole length.
 */
#include "sorvanesvr/WebsocketReplyMap.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

WebsocketReplyMap g_replyMap;

void* ConnContext(const wskit::WsConnection& conn) {
    // The pointer is a number in disguise and must never be dereferenced.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(conn.id()));
}

bool WebsocketReplyMap::HasConn(void* context) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    return m_conns.count(context) > 0;
}

void WebsocketReplyMap::AddConn(void* context, const wskit::WsConnectionPtr& conn) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_conns[context] = conn;
}

void WebsocketReplyMap::RemoveConn(void* context) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_conns.erase(context);
}

bool WebsocketReplyMap::SetReply(void* context, const std::string& text) {
    // The lock stays held while the text is queued, so RemoveConn cannot slip in between lookup
    // and send.
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_conns.find(context);
    if (it == m_conns.end()) return false;
    std::printf("send\n");
    it->second->sendText(text);
    return true;
}

std::size_t WebsocketReplyMap::size() {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    return m_conns.size();
}
