#pragma once
// Blocking loopback sockets that stand in for the sibling programs and the
// direct peers in the data-channel tests, and a digest of the bytes a
// stream carried.

#include <atomic>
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

// SHA-256 of the first n bytes of the pattern of `seed`.
std::string patternDigest(uint64_t seed, uint64_t n);

// What one program at an end of a channel sent and received.
struct StreamEnd {
    uint64_t sent = 0;
    std::string sentDigest;
    uint64_t received = 0;
    std::string receivedDigest;
    // What it read ended with an end of stream (not a reset, not a time-out).
    bool orderlyEnd = false;
};

// Sends up to n pattern bytes of `seed`, giving up when `stop` is set or the
// connection fails; records what went out in `end`.
void sendUntil(int fd, uint64_t n, uint64_t seed, const std::atomic<bool>& stop, StreamEnd& end);
// Sends pattern bytes until the connection has taken none for quietMs (or
// fails); returns how many went out.
uint64_t sendUntilBlocked(TestSocket& s, uint64_t seed, int quietMs);

// The program that ends first: sends n pattern bytes of `seed`, then either
// half-closes and reads slowly (bytesPerSecond) until the stream ends, or
// (reset) waits until the agent's side has acknowledged every byte and
// closes with a reset, leaving unread whatever arrived.
StreamEnd sendThenEnd(TestSocket& s, uint64_t n, uint64_t seed, bool reset, uint64_t bytesPerSecond,
                      int timeoutMs = 20000);
// The program at the other end: sends pattern bytes of `seed` all the time
// while it reads slowly (bytesPerSecond) until the stream ends; then it stops
// sending and closes. timeoutMs bounds a silence of the stream.
StreamEnd readSlowlyWhileSending(TestSocket& s, uint64_t seed, uint64_t bytesPerSecond, int timeoutMs = 20000);

// Sends n pattern bytes from `from` and reads them at `to` (in two threads);
// true when every byte arrived unchanged.
bool crossesIntact(TestSocket& from, TestSocket& to, uint64_t n, uint64_t seed, int timeoutMs = 60000);
// Both directions at once.
bool crossesIntactBothWays(TestSocket& a, TestSocket& b, uint64_t n, int timeoutMs = 60000);
