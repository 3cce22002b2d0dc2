/*
 * Follows frame boundaries through a byte stream that may be cut anywhere. scan skips payload
 * bytes by count and gives the others to headerByte, which collects one header, turns a text
 * opcode into binary and queues the kind for takeMessageKind. The position is kept between calls,
 * so the bytes must be fed once each and in stream order.
 */
#include "ws/WsFrameKindScanner.h"

namespace wskit {

namespace {
constexpr unsigned char kOpText = 1;
constexpr unsigned char kOpBinary = 2;
constexpr unsigned char kOpMask = 0x0F;
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLength16 = 126;
constexpr unsigned char kLength64 = 127;
}  // namespace

void WsFrameKindScanner::scan(unsigned char* bytes, std::size_t n) {
    while (n > 0) {
        if (m_payloadLeft > 0) {
            const std::size_t skip = m_payloadLeft < n ? static_cast<std::size_t>(m_payloadLeft) : n;
            bytes += skip;
            n -= skip;
            m_payloadLeft -= skip;
            continue;
        }
        headerByte(*bytes);
        ++bytes;
        --n;
    }
}

void WsFrameKindScanner::headerByte(unsigned char& byte) {
    if (m_headerLength == 0) {
        // A continuation (0) or control frame (8 and up) begins no message.
        const unsigned char op = byte & kOpMask;
        if (op == kOpText) {
            // Only the low four bits change: 0x81 becomes 0x82 in the caller's buffer.
            byte = static_cast<unsigned char>((byte & ~kOpMask) | kOpBinary);
            m_kinds.push_back(true);
        } else if (op == kOpBinary) {
            m_kinds.push_back(false);
        }
    }
    m_header[m_headerLength++] = byte;
    if (m_headerLength == 2) {
        const unsigned char length7 = m_header[1] & 0x7F;
        // A second byte of 0xFE means length code 126 and a mask, so 2 + 2 + 4 = 8 header bytes;
        // the largest sum is 14, the size of m_header.
        m_headerNeed = 2 + (length7 == kLength16 ? 2 : length7 == kLength64 ? 8 : 0) +
                       ((m_header[1] & kMaskBit) ? 4 : 0);
    }
    if (m_headerLength < 2 || m_headerLength < m_headerNeed) return;
    const unsigned char length7 = m_header[1] & 0x7F;
    uint64_t length = length7;
    if (length7 == kLength16 || length7 == kLength64) {
        const std::size_t digits = length7 == kLength16 ? 2 : 8;
        length = 0;
        // Big-endian: the bytes 0x01 0x00 give 256.
        for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | m_header[2 + i];
    }
    // With a length of 0 the next byte already starts a new header.
    m_payloadLeft = length;
    m_headerLength = 0;
    m_headerNeed = 2;
}

bool WsFrameKindScanner::takeMessageKind() {
    if (m_kinds.empty()) return true;
    const bool text = m_kinds.front();
    m_kinds.pop_front();
    return text;
}

}  // namespace wskit
