// The kit's pure parts: bind address texts and the bounded outgoing queue.
#include "ws/WsAddress.h"
#include "ws/WsFrameKindScanner.h"
#include "ws/WsListenerConfig.h"
#include "ws/WsSendQueue.h"

#include <gtest/gtest.h>

using wskit::WsAddress;
using wskit::WsSendQueue;

// A row gives the text, whether it parses, and the endpoint expected. An IPv6 address needs
// brackets, since in "::1:5" the port could not be told from the address, and 70000 is above the
// largest port, 65535.
TEST(WsAddressTest, ParsesBindTexts) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        unsigned short port;
    } cases[] = {
        {"18600", true, "127.0.0.1", 18600},  // a bare port stays on this machine
        {"0", true, "127.0.0.1", 0},
        {"127.0.0.2:9000", true, "127.0.0.2", 9000},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:443", true, "::1", 443},
        {"", false, "", 0},
        {"abc", false, "", 0},
        {"70000", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":5", false, "", 0},
        {"::1:5", false, "", 0},
        {"[::1]5", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:12a", false, "", 0},
        {"no-such-host.invalid:5", false, "", 0},
    };
    for (const auto& c : cases) {
        boost::asio::ip::tcp::endpoint ep;
        std::string error;
        bool ok = WsAddress::parse(c.text, ep, error);
        EXPECT_EQ(ok, c.ok) << c.text;
        // The endpoint is compared only when parsing succeeded as expected, so a wrong verdict is
        // reported once and not again through an endpoint that was never filled in.
        if (ok && c.ok) {
            EXPECT_EQ(ep.address().to_string(), c.address) << c.text;
            EXPECT_EQ(ep.port(), c.port) << c.text;
        } else if (!ok) {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(WsAddressTest, ResolvesLocalhostToLoopback) {
    boost::asio::ip::tcp::endpoint ep;
    std::string error;
    ASSERT_TRUE(WsAddress::parse("localhost:7", ep, error)) << error;
    EXPECT_TRUE(ep.address().is_loopback());
    EXPECT_EQ(ep.port(), 7);
}

// The limit of 2 counts waiting texts only, and push returns how many it dropped. With "a" in
// flight, "b" and "c" fit; "d" pushes out "b" and leaves "c" and "d".
TEST(WsSendQueueTest, DropsOldestWaitingButNeverTheTextInFlight) {
    WsSendQueue q(2);
    EXPECT_EQ(q.push("a"), 0u);
    EXPECT_EQ(q.startWrite(), "a");
    EXPECT_EQ(q.push("b"), 0u);
    EXPECT_EQ(q.push("c"), 0u);
    // Full: "b" is the oldest waiting text; "a" is on the wire.
    EXPECT_EQ(q.push("d"), 1u);
    EXPECT_EQ(q.waiting(), 2u);
    // Only one write may be under way: two texts wait, but finishWrite has to come before the next
    // startWrite.
    EXPECT_FALSE(q.canStartWrite());
    q.finishWrite();
    EXPECT_EQ(q.startWrite(), "c");
    q.finishWrite();
    EXPECT_EQ(q.startWrite(), "d");
    q.finishWrite();
    EXPECT_TRUE(q.empty());
}

// The sums are 4 + 2 + 1 = 7, then 4 + 1 + 6 = 11 once "bb" has gone, then 7 when "aaaa" is
// written. With "c" in flight, dropWaiting removes "dddddd" and leaves 1.
TEST(WsSendQueueTest, CountsTheBytesOfEveryTextHeld) {
    WsSendQueue q(2);
    q.push("aaaa");
    EXPECT_EQ(q.startWrite(), "aaaa");
    q.push("bb");
    q.push("c");
    EXPECT_EQ(q.bytes(), 7u);  // the text in flight counts until written
    q.push("dddddd");           // "bb" dropped
    EXPECT_EQ(q.bytes(), 11u);
    q.finishWrite();
    EXPECT_EQ(q.bytes(), 7u);
    q.startWrite();
    EXPECT_EQ(q.dropWaiting(), 1u);
    EXPECT_EQ(q.bytes(), 1u);
    q.finishWrite();
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(WsSendQueueTest, DropsOldestWhenIdleAndClearsWaiting) {
    WsSendQueue q(1);
    EXPECT_EQ(q.push("a"), 0u);
    // Nothing is in flight yet, so "a" still counts as waiting and makes room for "b".
    EXPECT_EQ(q.push("b"), 1u);
    EXPECT_EQ(q.startWrite(), "b");
    q.push("c");
    // Only "c" goes; "b" stays in flight, and the queue is not empty until finishWrite.
    EXPECT_EQ(q.dropWaiting(), 1u);
    EXPECT_TRUE(q.writing());
    q.finishWrite();
    EXPECT_TRUE(q.empty());
    WsSendQueue zero(0);  // treated as one
    zero.push("x");
    // The 1 shows that "x" was still held when "y" came.
    EXPECT_EQ(zero.push("y"), 1u);
}

TEST(WsUpgradeRequestTest, HeaderNamesIgnoreCase) {
    wskit::WsUpgradeRequest r;
    r.headers = {{"Origin", "http://a"}, {"origin", "http://b"}};
    EXPECT_TRUE(r.hasHeader("ORIGIN"));
    // Of two headers with the same name the first one wins.
    EXPECT_EQ(r.header("origin"), "http://a");
    EXPECT_FALSE(r.hasHeader("Host"));
    // A missing header reads as empty text, so only hasHeader can tell it from a header with an
    // empty value.
    EXPECT_EQ(r.header("Host"), "");
}

namespace {

// One client frame: FIN set unless fragmented, masked when asked.
std::string frame(unsigned opcode, std::size_t length, bool fin = true, bool masked = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char mask = masked ? static_cast<char>(0x80) : 0;
    if (length < 126) {
        f += static_cast<char>(mask | length);
    } else if (length < 65536) {
        f += static_cast<char>(mask | 126);
        // Big-endian: a length of 126 is written as 0x00 0x7E.
        for (int i = 1; i >= 0; --i) f += static_cast<char>((length >> (8 * i)) & 0xFF);
    } else {
        f += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xFF);
    }
    // The key is not applied to the payload, so the stream really holds the chosen bytes.
    if (masked) f += std::string("\x81\x01\x7e\x01", 4);  // bytes that look like frame heads
    // A payload of text op codes, so a scanner that loses its place rewrites one.
    return f + std::string(length, '\x81');
}

}  // namespace

// Frames read in pieces of every size: the op codes of text frames become
// binary, nothing else changes, and each message's kind is remembered once.
TEST(WsFrameKindScannerTest, RewritesTextHeadsWhereverTheReadsSplitThem) {
    struct Piece {
        std::string bytes;
        int kind;  // -1: begins no message; 0 binary; 1 text
    };
    // The lengths 0, 125, 126, 65535 and 65536 stand at the edges of the three length forms.
    // Control frames (8, 9, 10) begin no message, and neither does the continuation (0), which
    // belongs to the unfinished text frame before it.
    const std::vector<Piece> frames = {
        {frame(1, 0), 1},          {frame(2, 5), 0},         {frame(1, 125), 1},
        {frame(1, 126), 1},        {frame(9, 3), -1},        {frame(1, 65535), 1},
        {frame(1, 65536, false), 1}, {frame(10, 0), -1},     {frame(0, 7), -1},
        {frame(2, 3, true, false), 0}, {frame(8, 2), -1},
    };
    std::string stream, expected;
    std::vector<bool> kinds;
    for (const auto& f : frames) {
        stream += f.bytes;
        std::string want = f.bytes;
        // Only the low four bits change: 0x81 becomes 0x82, and the unfinished 0x01 becomes 0x02.
        if (f.kind == 1) want[0] = static_cast<char>((want[0] & 0xF0) | 2);
        expected += want;
        if (f.kind >= 0) kinds.push_back(f.kind == 1);
    }
    // Pieces of one byte split each head at every place, while stream.size() hands over everything
    // in one call.
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(13),
                              std::size_t(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        // A new scanner for each size, because it carries its place in the stream from one call to
        // the next.
        wskit::WsFrameKindScanner scanner;
        // scan rewrites the bytes in place, so each round works on a copy.
        std::string bytes = stream;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            scanner.scan(reinterpret_cast<unsigned char*>(&bytes[at]), std::min(piece, bytes.size() - at));
        // Compared as a bool, so a mismatch does not print two strings of over 130000 bytes.
        EXPECT_TRUE(bytes == expected);
        ASSERT_EQ(scanner.pendingKinds(), kinds.size());
        for (bool kind : kinds) EXPECT_EQ(scanner.takeMessageKind(), kind);
    }
}
