/*
 * Declares a digest object that can be fed repeatedly: constructors and reset() start a message,
 * update() extends it, and digest() or toString() reads the result without ending it.
 */
#pragma once
// MD5 message digest (RFC 1321) over data given in pieces.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

class MD5 {
public:
    MD5();
    MD5(const void* input, size_t length);
    explicit MD5(const std::string& text);
    explicit MD5(std::ifstream& in);

    void reset();
    void update(const void* input, size_t length);
    void update(const std::string& text);
    void update(std::ifstream& in);

    const uint8_t* digest();
    std::string toString();
    static std::string bytesToHexString(const uint8_t* bytes, size_t length);

private:
    void transform(const uint8_t block[64]);
    void finalize();

    uint32_t m_state[4];
    // Message length in bits, low word first.
    uint32_t m_count[2];
    uint8_t m_buffer[64];
    uint8_t m_digest[16];
    bool m_finished;
};
