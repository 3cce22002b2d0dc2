#pragma once
// The frame headers in a stream of websocket frames from a client, fed in the
// pieces they are read in. Text frames are rewritten to binary in place, and
// the kind each message began with is remembered until taken.
//
// The websocket layer reads ahead at most one small buffer beyond the message
// it delivers, so the remembered kinds stay few.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace wskit {

class WsFrameKindScanner {
public:
    void scan(unsigned char* bytes, std::size_t n);
    // True when the oldest message not yet taken began as a text frame.
    // Called once per whole message the websocket layer delivered.
    bool takeMessageKind();
    std::size_t pendingKinds() const { return m_kinds.size(); }

private:
    void headerByte(unsigned char& byte);

    unsigned char m_header[14] = {};
    std::size_t m_headerLength = 0;
    std::size_t m_headerNeed = 2;
    uint64_t m_payloadLeft = 0;
    std::deque<bool> m_kinds;
};

}  // namespace wskit
