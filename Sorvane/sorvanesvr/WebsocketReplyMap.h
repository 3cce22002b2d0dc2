#pragma once
// The connections that sent an accepted request, by context, so replies and
// notices reach them. A reply is queued on the connection at once (its
// listener's loop sends it, in order, behind earlier ones).

#include "ws/WsConnection.h"

#include <map>
#include <shared_mutex>
#include <string>

// The context handed to the dispatcher for a connection: its id, never an
// address, so a context cannot name a later connection that reuses memory.
void* ConnContext(const wskit::WsConnection& conn);

class WebsocketReplyMap {
public:
    bool HasConn(void* context);
    // Registers the connection (again).
    void AddConn(void* context, const wskit::WsConnectionPtr& conn);
    void RemoveConn(void* context);
    // Queues the text on the registered connection; nothing when unknown.
    // True when it was queued.
    bool SetReply(void* context, const std::string& text);
    std::size_t size();

private:
    std::shared_mutex m_mutex;
    std::map<void*, wskit::WsConnectionPtr> m_conns;
};

extern WebsocketReplyMap g_replyMap;
