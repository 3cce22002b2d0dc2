#include "test_socket.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Returns 0 on timeout and a negative value on error. A hang-up or socket error also counts as
// ready, so the recv that follows is what reports it.
int waitFor(int fd, short events, int timeoutMs) {
    pollfd pfd{fd, events, 0};
    for (;;) {
        int n = poll(&pfd, 1, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

}  // namespace

TestSocket::~TestSocket() { close(); }

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and lose it. Setting the
    // source to -1 leaves one owner, so the descriptor is closed once.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

TestSocket TestSocket::connectTo(int port) {
    TestSocket sock = unconnected();
    if (!sock.connect(port)) {
        // The failed socket is closed as sock goes out of scope; the caller gets one for which
        // valid() is false.
        return TestSocket();
    }
    return sock;
}

TestSocket TestSocket::unconnected() { return TestSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool TestSocket::connect(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool TestSocket::sendAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
        // write to a closed peer into an error return, where SIGPIPE would by default end the test
        // process.
        ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string TestSocket::recvExact(std::size_t n, int timeoutMs) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> buf(65536);
    while (out.size() < n) {
        // The time left is worked out again on each pass, so a peer that trickles bytes cannot
        // stretch the wait beyond timeoutMs in all.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || waitFor(m_fd, POLLIN, left) <= 0) {
            break;
        }
        // Capping the read at the bytes still wanted leaves any surplus in the socket for the next
        // call.
        ssize_t got = ::recv(m_fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
        if (got <= 0) {
            break;
        }
        out.append(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
}

// Data that arrives before the end is read and thrown away, so call this only once the remaining
// bytes no longer matter.
bool TestSocket::waitEof(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || waitFor(m_fd, POLLIN, left) <= 0) {
            return false;
        }
        ssize_t got = ::recv(m_fd, buf, sizeof(buf), 0);
        if (got <= 0) {
            return true;
        }
    }
}

// The peer sees the end of the stream, while this side can still receive.
void TestSocket::shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

void TestSocket::reset() {
    if (m_fd >= 0) {
        // Lingering for zero seconds makes close() drop unsent data and send a reset.
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    close();
}

// Can be called again without effect, which lets reset(), assignment and the destructor all rely
// on it.
void TestSocket::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// The port in addr stays 0, so the kernel picks a free one and getsockname() reads it back; tests
// can therefore run side by side without agreeing on ports.
TestListener::TestListener() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_port(0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("test listener failed");
    }
    m_port = ntohs(addr.sin_port);
}

TestListener::~TestListener() { ::close(m_fd); }

TestSocket TestListener::accept(int timeoutMs) {
    if (waitFor(m_fd, POLLIN, timeoutMs) <= 0) {
        return TestSocket();
    }
    return TestSocket(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

// An xorshift generator whose state carries over between calls, so the bytes do not depend on how
// the stream is cut: filling 10 and then 20 equals filling 30. From state 1 (seed 0) the steps
// give 0x2001, 0x2041 and 0x40822041, and bits 24 to 31 yield the byte 0x40. A state of 0 would
// stay 0 for good.
void StreamPattern::fill(char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        data[i] = static_cast<char>(m_state >> 24);
    }
}

StreamDigest::StreamDigest() : m_ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
}

StreamDigest::~StreamDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void StreamDigest::update(const char* data, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, n); }

// Finishes the hash, so call it once, after the last update(). SHA-256 gives 32 bytes, hence 64
// hex digits.
std::string StreamDigest::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

namespace {

// Returns the digest of what was sent, or a text that can equal neither a digest nor a failure
// text of receiveDigest(). A comparison of the two results is thus false even when both sides
// fail.
std::string sendPattern(int fd, uint64_t n, uint64_t seed) {
    StreamPattern pattern(seed);
    StreamDigest digest;
    std::vector<char> chunk(65536);
    uint64_t sent = 0;
    while (sent < n) {
        std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), n - sent));
        pattern.fill(chunk.data(), size);
        digest.update(chunk.data(), size);
        std::size_t done = 0;
        while (done < size) {
            ssize_t w = ::send(fd, chunk.data() + done, size - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return "send failed";
            }
            done += static_cast<std::size_t>(w);
        }
        sent += size;
    }
    return digest.hex();
}

std::string receiveDigest(int fd, uint64_t n, int timeoutMs) {
    StreamDigest digest;
    std::vector<char> buf(65536);
    uint64_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || waitFor(fd, POLLIN, left) <= 0) {
            return "timed out after " + std::to_string(got);
        }
        // Reading stops at exactly n bytes, so anything sent after the pattern stays in the socket
        // and out of the digest.
        ssize_t r = ::recv(fd, buf.data(), static_cast<std::size_t>(std::min<uint64_t>(buf.size(), n - got)), 0);
        if (r <= 0) {
            return "ended after " + std::to_string(got);
        }
        digest.update(buf.data(), static_cast<std::size_t>(r));
        got += static_cast<uint64_t>(r);
    }
    return digest.hex();
}

}  // namespace

bool crossesIntact(TestSocket& from, TestSocket& to, uint64_t n, uint64_t seed, int timeoutMs) {
    // The sockets block, so a sender on the same thread would stall once the socket buffers were
    // full, before any byte was read.
    auto sent = std::async(std::launch::async, [&] { return sendPattern(from.fd(), n, seed); });
    std::string received = receiveDigest(to.fd(), n, timeoutMs);
    std::string expected = sent.get();
    return received == expected;
}

bool crossesIntactBothWays(TestSocket& a, TestSocket& b, uint64_t n, int timeoutMs) {
    // The two directions use different seeds, 2 and 1, so a stream sent back to its own sender
    // would not pass for the other one.
    auto back = std::async(std::launch::async, [&] { return crossesIntact(b, a, n, 2, timeoutMs); });
    bool forth = crossesIntact(a, b, n, 1, timeoutMs);
    return back.get() && forth;
}

std::string patternDigest(uint64_t seed, uint64_t n) {
    StreamPattern pattern(seed);
    StreamDigest digest;
    std::vector<char> chunk(65536);
    for (uint64_t done = 0; done < n;) {
        std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), n - done));
        pattern.fill(chunk.data(), size);
        digest.update(chunk.data(), size);
        done += size;
    }
    return digest.hex();
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads until the stream ends or stays silent for timeoutMs, at most
// bytesPerSecond (0: as fast as it comes).
void readToEnd(int fd, StreamEnd& end, uint64_t bytesPerSecond, int timeoutMs) {
    StreamDigest digest;
    const std::size_t piece = bytesPerSecond == 0 ? 65536 : 16384;
    std::vector<char> buf(piece);
    const auto start = Clock::now();
    for (;;) {
        if (bytesPerSecond != 0) {
            const auto due = start + std::chrono::microseconds(end.received * 1000000 / bytesPerSecond);
            std::this_thread::sleep_until(due);
        }
        if (waitFor(fd, POLLIN, timeoutMs) <= 0) {
            break;
        }
        ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            end.orderlyEnd = got == 0;
            break;
        }
        digest.update(buf.data(), static_cast<std::size_t>(got));
        end.received += static_cast<uint64_t>(got);
    }
    end.receivedDigest = digest.hex();
}

}  // namespace

void sendUntil(int fd, uint64_t n, uint64_t seed, const std::atomic<bool>& stop, StreamEnd& end) {
    StreamPattern pattern(seed);
    StreamDigest digest;
    std::vector<char> chunk(65536);
    while (end.sent < n && !stop) {
        std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), n - end.sent));
        pattern.fill(chunk.data(), size);
        std::size_t done = 0;
        while (done < size && !stop) {
            if (waitFor(fd, POLLOUT, 50) <= 0) {
                continue;
            }
            ssize_t w = ::send(fd, chunk.data() + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (w <= 0) {
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        digest.update(chunk.data(), done);
        end.sent += done;
        if (done < size) {
            break;
        }
    }
    end.sentDigest = digest.hex();
}

uint64_t sendUntilBlocked(TestSocket& s, uint64_t seed, int quietMs) {
    StreamPattern pattern(seed);
    std::vector<char> chunk(65536);
    uint64_t sent = 0;
    for (;;) {
        pattern.fill(chunk.data(), chunk.size());
        std::size_t done = 0;
        while (done < chunk.size()) {
            if (waitFor(s.fd(), POLLOUT, quietMs) <= 0) {
                return sent + done;
            }
            ssize_t w = ::send(s.fd(), chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (w <= 0) {
                return sent + done;
            }
            done += static_cast<std::size_t>(w);
        }
        sent += done;
    }
}

StreamEnd sendThenEnd(TestSocket& s, uint64_t n, uint64_t seed, bool reset, uint64_t bytesPerSecond,
                      int timeoutMs) {
    StreamEnd end;
    std::atomic<bool> never{false};
    sendUntil(s.fd(), n, seed, never, end);
    if (!reset) {
        s.shutdownWrite();
        readToEnd(s.fd(), end, bytesPerSecond, timeoutMs);
        s.close();
        return end;
    }
    // Everything sent has reached the agent's socket before the reset.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int unacked = 1;
    while (Clock::now() < deadline && ::ioctl(s.fd(), SIOCOUTQ, &unacked) == 0 && unacked > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.reset();
    return end;
}

StreamEnd readSlowlyWhileSending(TestSocket& s, uint64_t seed, uint64_t bytesPerSecond, int timeoutMs) {
    StreamEnd end;
    std::atomic<bool> stop{false};
    StreamEnd sending;
    std::thread sender([&] { sendUntil(s.fd(), UINT64_MAX, seed, stop, sending); });
    readToEnd(s.fd(), end, bytesPerSecond, timeoutMs);
    stop = true;
    sender.join();
    end.sent = sending.sent;
    end.sentDigest = sending.sentDigest;
    s.close();
    return end;
}
