/*
 * Keeps the texts in sending order, with the one in flight at the front, and a running byte count.
 * A write is bracketed by startWrite and finishWrite; the text stays counted until the latter.
 */
#include "ws/WsSendQueue.h"

#include <cassert>
#include <utility>

namespace wskit {

// A limit of 0 would make push drop from an empty queue.
WsSendQueue::WsSendQueue(std::size_t limit) : m_limit(limit == 0 ? 1 : limit) {}

std::size_t WsSendQueue::push(std::string text) {
    std::size_t dropped = 0;
    // Room is made before the new text is added, so that one is never the victim: with limit 2, A
    // in flight and B, C waiting, pushing D leaves A, C, D.
    if (waiting() >= m_limit) {
        // The front is in flight while writing; its buffer must stay put.
        auto oldest = m_texts.begin() + (m_writing ? 1 : 0);
        m_bytes -= oldest->size();
        m_texts.erase(oldest);
        dropped = 1;
    }
    m_bytes += text.size();
    m_texts.push_back(std::move(text));
    return dropped;
}

const std::string& WsSendQueue::startWrite() {
    assert(canStartWrite());
    m_writing = true;
    return m_texts.front();
}

void WsSendQueue::finishWrite() {
    assert(m_writing);
    m_bytes -= m_texts.front().size();
    m_texts.pop_front();
    m_writing = false;
}

std::size_t WsSendQueue::dropWaiting() {
    std::size_t n = waiting();
    for (std::size_t i = m_texts.size() - n; i < m_texts.size(); ++i) m_bytes -= m_texts[i].size();
    m_texts.resize(m_texts.size() - n);
    return n;
}

}  // namespace wskit
