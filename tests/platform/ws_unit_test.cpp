// The kit's pure parts: bind address texts and the bounded outgoing queue.
#include "ws/WsAddress.h"
#include "ws/WsListenerConfig.h"
#include "ws/WsSendQueue.h"

#include <gtest/gtest.h>

using wskit::WsAddress;
using wskit::WsSendQueue;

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

TEST(WsSendQueueTest, DropsOldestWaitingButNeverTheTextInFlight) {
    WsSendQueue q(2);
    EXPECT_EQ(q.push("a"), 0u);
    EXPECT_EQ(q.startWrite(), "a");
    EXPECT_EQ(q.push("b"), 0u);
    EXPECT_EQ(q.push("c"), 0u);
    // Full: "b" is the oldest waiting text; "a" is on the wire.
    EXPECT_EQ(q.push("d"), 1u);
    EXPECT_EQ(q.waiting(), 2u);
    EXPECT_FALSE(q.canStartWrite());
    q.finishWrite();
    EXPECT_EQ(q.startWrite(), "c");
    q.finishWrite();
    EXPECT_EQ(q.startWrite(), "d");
    q.finishWrite();
    EXPECT_TRUE(q.empty());
}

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
    EXPECT_EQ(q.push("b"), 1u);
    EXPECT_EQ(q.startWrite(), "b");
    q.push("c");
    EXPECT_EQ(q.dropWaiting(), 1u);
    EXPECT_TRUE(q.writing());
    q.finishWrite();
    EXPECT_TRUE(q.empty());
    WsSendQueue zero(0);  // treated as one
    zero.push("x");
    EXPECT_EQ(zero.push("y"), 1u);
}

TEST(WsUpgradeRequestTest, HeaderNamesIgnoreCase) {
    wskit::WsUpgradeRequest r;
    r.headers = {{"Origin", "http://a"}, {"origin", "http://b"}};
    EXPECT_TRUE(r.hasHeader("ORIGIN"));
    EXPECT_EQ(r.header("origin"), "http://a");
    EXPECT_FALSE(r.hasHeader("Host"));
    EXPECT_EQ(r.header("Host"), "");
}

