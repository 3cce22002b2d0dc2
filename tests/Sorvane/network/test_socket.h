#pragma once
// Blocking loopback sockets that stand in for the sibling programs and the
// direct peers in the data-channel tests, and a digest of the bytes a
// stream carried.

#include <cstdint>
#include <string>

class TestSocket {
public:
    explicit TestSocket(int fd = -1) : m_fd(fd) {}
    ~TestSocket();
    TestSocket(TestSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    TestSocket& operator=(TestSocket&& other) noexcept;
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    static TestSocket connectTo(int port);
    // A socket not yet connected (its descriptor taken now), and its connect.
    static TestSocket unconnected();
    bool connect(int port);

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    bool sendAll(const std::string& data);
    // Up to n bytes, waiting at most timeoutMs in all; fewer when the peer ends.
    std::string recvExact(std::size_t n, int timeoutMs = 5000);
    // True when the peer's end of stream (or a reset) arrives within the time.
    bool waitEof(int timeoutMs);
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void reset();
    void close();

private:
    int m_fd;
};

class TestListener {
public:
    TestListener();
    ~TestListener();
    int port() const { return m_port; }
    TestSocket accept(int timeoutMs = 5000);

private:
    int m_fd;
    int m_port;
};

// Deterministic bytes for a stream, and their SHA-256.
class StreamPattern {
public:
    explicit StreamPattern(uint64_t seed) : m_state(seed * 2654435761u + 1) {}
    void fill(char* data, std::size_t n);

private:
    uint64_t m_state;
};

class StreamDigest {
public:
    StreamDigest();
    ~StreamDigest();
    void update(const char* data, std::size_t n);
    std::string hex();

private:
    void* m_ctx;
};

// Sends n pattern bytes from `from` and reads them at `to` (in two threads);
// true when every byte arrived unchanged.
bool crossesIntact(TestSocket& from, TestSocket& to, uint64_t n, uint64_t seed, int timeoutMs = 60000);
// Both directions at once.
bool crossesIntactBothWays(TestSocket& a, TestSocket& b, uint64_t n, int timeoutMs = 60000);
