/*
 * Computes an MD5 digest over a message that arrives in pieces. update() counts the bits, hands
 * full 64-byte blocks to transform() and keeps the remainder in m_buffer. digest() runs finalize()
 * when m_finished is unset; that pads the message through update() itself, writes the digest and
 * restores the running state, so more input can follow. New input clears m_finished. There is no
 * lock, so threads must not share an object unguarded.
 */
#include "md5.h"

#include <cstring>

namespace {

// The elements not listed are zero, so this is the marker byte followed by zeros. 64 bytes is also
// the longest padding finalize() takes, at index 56.
const uint8_t kPadding[64] = {0x80};

// n must stay within 1 to 31, since shifting by 32 is undefined; kShift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

void encode(const uint32_t* in, uint8_t* out, size_t len) {
    for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<uint8_t>(in[i] & 0xff);
        out[j + 1] = static_cast<uint8_t>((in[i] >> 8) & 0xff);
        out[j + 2] = static_cast<uint8_t>((in[i] >> 16) & 0xff);
        out[j + 3] = static_cast<uint8_t>((in[i] >> 24) & 0xff);
    }
}

// Builds words from the low byte up, whatever the host's byte order: bytes 78 56 34 12 become
// 0x12345678. len counts bytes and must be a multiple of 4.
void decode(const uint8_t* in, uint32_t* out, size_t len) {
    for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
    }
}

// Per-step shift amounts and sine-derived constants of RFC 1321.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

MD5::MD5() { reset(); }

MD5::MD5(const void* input, size_t length) {
    reset();
    update(input, length);
}

MD5::MD5(const std::string& text) {
    reset();
    update(text);
}

MD5::MD5(std::ifstream& in) {
    reset();
    update(in);
}

void MD5::reset() {
    m_finished = false;
    m_count[0] = m_count[1] = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    std::memset(m_buffer, 0, sizeof(m_buffer));
    std::memset(m_digest, 0, sizeof(m_digest));
}

void MD5::update(const void* input, size_t length) {
    m_finished = false;
    const uint8_t* in = static_cast<const uint8_t*>(input);
    size_t index = (m_count[0] >> 3) & 0x3F;
    uint32_t bitsLow = static_cast<uint32_t>(length << 3);
    // A sum smaller than the addend means the low word wrapped: 0xfffffff8 plus 8 bits gives 0, so
    // 1 is carried. The length bits that do not fit in the low word are added to the high word
    // next.
    if ((m_count[0] += bitsLow) < bitsLow) {
        ++m_count[1];
    }
    m_count[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);
    size_t partLen = 64 - index;
    size_t i = 0;
    // With 60 bytes buffered and 10 arriving, partLen is 4: the first 4 complete the buffered
    // block and the other 6 go to the front of the buffer.
    if (length >= partLen) {
        std::memcpy(&m_buffer[index], in, partLen);
        transform(m_buffer);
        for (i = partLen; i + 63 < length; i += 64) {
            transform(&in[i]);
        }
        index = 0;
    }
    if (length > i) {
        std::memcpy(&m_buffer[index], &in[i], length - i);
    }
}

void MD5::update(const std::string& text) { update(text.data(), text.size()); }

void MD5::update(std::ifstream& in) {
    m_finished = false;
    if (!in || in.bad()) {
        return;
    }
    char chunk[1024];
    while (!in.eof()) {
        in.read(chunk, sizeof(chunk));
        // A short last read sets the fail state too, yet gcount() still tells how many bytes must
        // be hashed.
        std::streamsize got = in.gcount();
        if (got > 0) {
            update(chunk, static_cast<size_t>(got));
        }
        if (got <= 0 && !in) {
            break;
        }
    }
    in.close();
}

// The pointer leads into this object, and a later reset() or recomputed digest overwrites what it
// shows.
const uint8_t* MD5::digest() {
    if (!m_finished) {
        m_finished = true;
        finalize();
    }
    return m_digest;
}

std::string MD5::toString() { return bytesToHexString(digest(), 16); }

std::string MD5::bytesToHexString(const uint8_t* bytes, size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0f];
    }
    return out;
}

void MD5::finalize() {
    // Keep the running state so further updates continue the same message.
    uint32_t oldState[4];
    uint32_t oldCount[2];
    uint8_t oldBuffer[64];
    std::memcpy(oldState, m_state, sizeof(oldState));
    std::memcpy(oldCount, m_count, sizeof(oldCount));
    std::memcpy(oldBuffer, m_buffer, sizeof(oldBuffer));

    uint8_t bits[8];
    // The length is encoded before padding because update() also counts the padding bytes in
    // m_count.
    encode(m_count, bits, 8);
    size_t index = (m_count[0] >> 3) & 0x3f;
    // Padding stops at byte 56 of a block, leaving 8 for the length: index 3 takes 53 bytes, while
    // index 60 takes 60 and runs into a second block.
    size_t padLen = (index < 56) ? (56 - index) : (120 - index);
    update(kPadding, padLen);
    update(bits, 8);
    encode(m_state, m_digest, 16);

    std::memcpy(m_state, oldState, sizeof(oldState));
    std::memcpy(m_count, oldCount, sizeof(oldCount));
    std::memcpy(m_buffer, oldBuffer, sizeof(oldBuffer));
    // The update() calls above cleared the flag.
    m_finished = true;
}

void MD5::transform(const uint8_t block[64]) {
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t x[16];
    decode(block, x, 64);
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = F(b, c, d);
            g = i;
        } else if (i < 32) {
            f = G(b, c, d);
            // Each round reads the 16 words in its own order; here steps 16 and 17 take words 1
            // and 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = H(b, c, d);
            g = (3 * i + 5) % 16;
        } else {
            f = I(b, c, d);
            g = (7 * i) % 16;
        }
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + x[g], kShift[i]);
        a = tmp;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}
