#pragma once
// The outgoing texts of one connection: at most one being written, and a
// bounded number waiting behind it. Used only on the connection's loop.

#include <cstddef>
#include <deque>
#include <string>

namespace wskit {

class WsSendQueue {
public:
    // limit: texts that may wait behind the one being written (at least 1).
    explicit WsSendQueue(std::size_t limit);

    // Appends a text. When the waiting texts are at the limit the oldest
    // waiting one is dropped; the text being written is never touched.
    // Returns how many texts were dropped (0 or 1).
    std::size_t push(std::string text);

    // True when a text waits and none is being written.
    bool canStartWrite() const { return !m_writing && !m_texts.empty(); }
    // Marks the oldest text as being written and returns it. The reference
    // stays valid until finishWrite.
    const std::string& startWrite();
    void finishWrite();

    // Drops every waiting text (not the one being written); returns how many.
    std::size_t dropWaiting();

    bool writing() const { return m_writing; }
    std::size_t waiting() const { return m_texts.size() - (m_writing ? 1 : 0); }
    bool empty() const { return m_texts.empty(); }
    // Bytes of every text held, the one being written included.
    std::size_t bytes() const { return m_bytes; }

private:
    std::deque<std::string> m_texts;
    std::size_t m_limit;
    std::size_t m_bytes = 0;
    bool m_writing = false;
};

}  // namespace wskit
