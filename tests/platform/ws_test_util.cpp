/*
 * Plays the client side for the listener tests and reads this process's own memory figures.
 * wsClient runs the Python client as a child process and turns its JSON lines into events, which
 * received and lastEvent then search. RawWsClient speaks the protocol itself on a blocking
 * loopback socket, so a test can hold back reads or look at single frames. Its open must succeed
 * before frames are sent or read, and its reads go through readExact under a deadline. The memory
 * functions depend on Linux's /proc.
 */
#include "ws_test_util.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace wstest {

std::string clientScript() { return WS_CLIENT_SCRIPT; }

namespace {
// A line looks like "VmRSS:   1234 kB": stol skips the blanks and stops at the unit, giving 1234.
// Returns -1 if the field is absent.
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}
}  // namespace

long residentKiB() { return statusKiB("VmRSS"); }
long residentPeakKiB() { return statusKiB("VmHWM"); }

void resetResidentPeak() {
    // Writing 5 makes the kernel reset the peak (VmHWM) to the current resident size. A failed
    // write goes unreported, and the old peak then stays.
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool residentSizeIsMeaningful() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory counts towards the resident size, which then says little about
    // the tested code.
    return false;
#else
    return true;
#endif
}

std::vector<Json::Value> parseEvents(const std::string& lines) {
    std::vector<Json::Value> events;
    std::istringstream in(lines);
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Json::Value v;
        std::string errs;
        std::istringstream ls(line);
        // Lines that are not valid JSON are skipped, so stray output does not disturb the events.
        if (Json::parseFromStream(builder, ls, &v, &errs)) events.push_back(v);
    }
    return events;
}

std::vector<Json::Value> wsClient(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
    std::vector<std::string> argv{KR_PYTHON, clientScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::ProcResult r = testkit::run(argv, bound);
    auto events = parseEvents(r.out);
    // A client killed at the bound gets a "killed" event after whatever it printed, so lastEvent
    // tells a timeout from a normal end.
    if (r.timedOut) {
        Json::Value v;
        v["ev"] = "killed";
        events.push_back(v);
    }
    if (!r.err.empty()) {
        Json::Value v;
        v["ev"] = "stderr";
        v["msg"] = r.err;
        events.push_back(v);
    }
    return events;
}

std::vector<std::string> received(const std::vector<Json::Value>& events) {
    std::vector<std::string> texts;
    for (const auto& e : events)
        if (e["ev"].asString() == "recv") texts.push_back(e["data"].asString());
    return texts;
}

// Skips the "stderr" event that wsClient appends: closed with 1000 followed by stderr yields
// "closed" and 1000. An event without a code sets -1; if there is no event at all, code is left
// untouched.
std::string lastEvent(const std::vector<Json::Value>& events, int* code) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        std::string ev = (*it)["ev"].asString();
        if (ev == "stderr") continue;
        if (code) *code = (*it).get("code", -1).asInt();
        return ev;
    }
    return "";
}

RawWsClient::~RawWsClient() { close(); }

void RawWsClient::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// A failed open may leave the socket set; the next open, close or the destructor releases it.
bool RawWsClient::open(int port, const std::vector<std::string>& headerLines, int receiveBuffer) {
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    // Set before connect, because the TCP window scale is fixed during the handshake.
    if (receiveBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& h : headerLines) request += h + "\r\n";
    request += "\r\n";
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    // Byte by byte, so that no frame after the head is taken with it.
    m_head.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    // The size test comes first, as size() - 4 would wrap around on a shorter head.
    while (m_head.size() < 4 || m_head.compare(m_head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!readExact(&c, 1, deadline)) return false;
        m_head += c;
    }
    return m_head.rfind("HTTP/1.1 101", 0) == 0;
}

// Sends one final, masked frame, as the protocol demands of a client. The length takes the
// shortest form: 200 bytes give FE 00 C8, 70000 bytes give FF and then eight bytes ending in 01 11
// 70.
bool RawWsClient::sendFrame(unsigned opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | (opcode & 0x0F));
    const uint64_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    static std::mt19937 rng(std::random_device{}());
    char mask[4];
    for (char& m : mask) m = static_cast<char>(rng());
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    size_t sent = 0;
    while (sent < f.size()) {
        // May take only part of the frame, hence the loop. With MSG_NOSIGNAL a closed peer gives
        // an error instead of a SIGPIPE that would end the test program.
        ssize_t k = ::send(m_fd, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) return false;
        sent += static_cast<size_t>(k);
    }
    return true;
}

// After a failure the bytes already taken are lost to the caller, so the stream can no longer be
// read frame by frame.
bool RawWsClient::readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again; the deadline check above ends the
        // loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t k = ::recv(m_fd, out + got, n - got, 0);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Returns frames, not messages: the final flag is dropped, and a continuation shows up with opcode
// 0. No mask is read, since servers send unmasked.
bool RawWsClient::readFrame(unsigned& opcode, std::string& payload, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2, deadline)) return false;
    opcode = h[0] & 0x0F;
    uint64_t n = h[1] & 0x7F;
    if (n >= 126) {
        unsigned char ext[8];
        const size_t len = n == 126 ? 2 : 8;
        if (!readExact(reinterpret_cast<char*>(ext), len, deadline)) return false;
        n = 0;
        // Big-endian: the bytes 01 2C give 300.
        for (size_t i = 0; i < len; ++i) n = (n << 8) | ext[i];
    }
    payload.assign(n, '\0');
    return n == 0 || readExact(&payload[0], n, deadline);
}

int RawWsClient::closeCode(const std::string& payload) {
    if (payload.size() < 2) return -1;
    // 03 E8 gives 1000. Without the unsigned casts E8 would be negative where char is signed and
    // spoil the upper bits.
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

}  // namespace wstest
