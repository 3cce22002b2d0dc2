// The kit against a real client (python3-websockets): frames, order, limits,
// filters, the caller's loop, and the orderly stop.
#include "ws/WsListener.h"
#include "ws_test_util.h"
#include "wait_for.h"

#include "IOServicePool.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using wskit::WsConnectionPtr;
using wskit::WsListener;
using wskit::WsListenerConfig;

namespace {

// What a listener's callbacks saw, safe to read from the test thread.
struct Recorder {
    // Guards every field below. The callbacks take it on the loop thread, the test thread takes it
    // through the wait functions and read().
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
    std::vector<bool> textFlags;
    int opened = 0;
    int closed = 0;
    // The latest connection to open, kept so that another thread can send on it. A close clears
    // it, so the recorder does not hold on to a finished connection.
    WsConnectionPtr last;

    // Installs callbacks that capture this recorder, so it has to outlive the listener. A test
    // that wants its own onOpen or onClose assigns it after this call. The replaced callback then
    // no longer counts: with another onOpen, opened stays 0 and waitOpened(1) would run into its
    // bound.
    void hook(WsListenerConfig& cfg, bool echo = true) {
        cfg.onOpen = [this](const WsConnectionPtr& c) {
            std::lock_guard<std::mutex> l(mutex);
            ++opened;
            last = c;
            c->sendText("hello");
            cv.notify_all();
        };
        cfg.onMessage = [this, echo](const WsConnectionPtr& c, std::string&& text, bool isText) {
            // The echo has to be built before the text is moved into messages below; afterwards
            // its content is unspecified.
            if (echo) c->sendText("echo:" + text);
            std::lock_guard<std::mutex> l(mutex);
            messages.push_back(std::move(text));
            textFlags.push_back(isText);
            cv.notify_all();
        };
        cfg.onClose = [this](const WsConnectionPtr&) {
            std::lock_guard<std::mutex> l(mutex);
            ++closed;
            last.reset();
            cv.notify_all();
        };
    }
    // The count is cumulative, so a close that came before this call satisfies it too. Returns
    // false if the bound passes first.
    bool waitClosed(int n, std::chrono::milliseconds bound = 20s) {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, bound, [&] { return closed >= n; });
    }
    bool waitOpened(int n, std::chrono::milliseconds bound = 20s) {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, bound, [&] { return opened >= n; });
    }
    // The callbacks write from the loop thread: the test reads under the lock.
    template <typename T>
    T read(const T& field) {
        // The field comes in by reference and is copied only here, with the lock held; the copy is
        // complete before the lock goes. Only fields of this recorder are covered by this mutex.
        std::lock_guard<std::mutex> l(mutex);
        return field;
    }
};

class WsListenerTest : public ::testing::Test {
protected:
    // Takes the configuration by value, so changes a test makes to its own copy afterwards do not
    // reach the listener. An empty address becomes port 0, which lets the kernel choose a free
    // port. A failed start is recorded but does not end the test.
    std::unique_ptr<WsListener> listen(WsListenerConfig cfg) {
        if (cfg.address.empty()) cfg.address = "0";
        auto l = std::make_unique<WsListener>(std::move(cfg));
        std::string error;
        EXPECT_TRUE(l->start(error)) << error;
        return l;
    }
    // Uses the address and port actually bound, so the listener must have been started; the
    // configured port is usually 0.
    static std::string url(const WsListener& l, const char* scheme = "ws") {
        return std::string(scheme) + "://" + l.localEndpoint().address().to_string() + ":" +
               std::to_string(l.localPort()) + "/";
    }
    // As a fixture member it outlives the listeners, which are locals of the test bodies, and so
    // the callbacks never point at a dead recorder.
    Recorder rec;
};

TEST_F(WsListenerTest, BarePortServesLoopbackAndEchoesInOrder) {
    WsListenerConfig cfg;
    rec.hook(cfg);
    auto l = listen(cfg);
    EXPECT_EQ(l->localEndpoint().address().to_string(), "127.0.0.1");
    // The first recv takes the greeting, recv:3 the three echoes. The hex bytes c3 a9 are one
    // two-byte UTF-8 character, which must come back unchanged.
    auto ev = wstest::wsClient({url(*l), "recv", "send:a", "send:b b", "sendhex:c3a9", "recv:3", "close"});
    EXPECT_EQ(wstest::received(ev), (std::vector<std::string>{"hello", "echo:a", "echo:b b", "echo:\xc3\xa9"}));
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1000);
    // The client's exit does not prove that the listener has run onClose yet, so the counts are
    // read only after this wait.
    ASSERT_TRUE(rec.waitClosed(1));
    EXPECT_EQ(rec.read(rec.opened), 1);
    EXPECT_EQ(rec.read(rec.closed), 1);
    EXPECT_EQ(l->connectionCount(), 0u);
    EXPECT_TRUE(l->stop());
}

TEST_F(WsListenerTest, DeliversBinaryMessagesWithTheirKind) {
    WsListenerConfig cfg;
    rec.hook(cfg, false);
    auto l = listen(cfg);
    wstest::wsClient({url(*l), "recv", "sendbin:00ff", "send:t", "sleep:100", "close"});
    ASSERT_TRUE(rec.waitClosed(1));
    const auto messages = rec.read(rec.messages);
    const auto textFlags = rec.read(rec.textFlags);
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_EQ(textFlags.size(), 2u);
    // The explicit length is needed: as a plain C string the leading zero byte would make this an
    // empty text.
    EXPECT_EQ(messages[0], std::string("\x00\xff", 2));
    EXPECT_FALSE(textFlags[0]);
    EXPECT_TRUE(textFlags[1]);
}

// Text frames are delivered as they came: whether they hold UTF-8 is the
// receiver's business. Frames with a 7-bit, 16-bit and 64-bit length, and a
// text message in two fragments whose bytes are invalid only together.
TEST_F(WsListenerTest, TextThatIsNotUtf8IsDeliveredAsItCame) {
    WsListenerConfig cfg;
    rec.hook(cfg, false);
    auto l = listen(cfg);
    // The fields of sendframe are the final flag, the opcode and the payload in hex. 0:1:c3 opens
    // a text message and 1:0:28 ends it as a continuation, so seven data frames before "ok" minus
    // one join, plus "ok", make six messages.
    auto ev = wstest::wsClient({url(*l), "recv", "sendframe:1:1:fffe", "sendbin:00ff", "sendframe:0:1:c3",
                                "sendframe:1:0:28", "sendframe:1:1:e9*200", "sendframe:1:1:c0*70000",
                                "send:ok", "sleep:200", "close"});
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1000);
    ASSERT_TRUE(rec.waitClosed(1));
    // Each message as its size and first bytes, so that a failure stays short.
    std::vector<std::string> got;
    for (const auto& m : rec.read(rec.messages)) {
        // For example, 200 bytes of e9 are shown as "200:e9e9", and "ok" as "2:6f6b".
        std::string shown = std::to_string(m.size()) + ":";
        // The byte must be unsigned: a negative char shifted right would index before the start of
        // the digit string.
        for (unsigned char c : m.substr(0, 2)) {
            shown += "0123456789abcdef"[c >> 4];
            shown += "0123456789abcdef"[c & 15];
        }
        got.push_back(shown);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"2:fffe", "2:00ff", "2:c328", "200:e9e9", "70000:c0c0", "2:6f6b"}));
    EXPECT_EQ(rec.read(rec.textFlags), (std::vector<bool>{true, false, true, true, true, true}));
}

TEST_F(WsListenerTest, HostAndPortBindsThatHostAndATakenPortFails) {
    WsListenerConfig cfg;
    cfg.address = "127.0.0.2:0";
    rec.hook(cfg);
    auto l = listen(cfg);
    EXPECT_EQ(l->localEndpoint().address().to_string(), "127.0.0.2");
    EXPECT_EQ(wstest::received(wstest::wsClient({url(*l), "recv"})), std::vector<std::string>{"hello"});

    WsListenerConfig again;
    // The first listener is still alive and holds this port, so the second bind must fail, and
    // start has to report why in its error text.
    again.address = "127.0.0.2:" + std::to_string(l->localPort());
    WsListener second(again);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

TEST_F(WsListenerTest, MessageOverTheLimitClosesWith1009) {
    WsListenerConfig cfg;
    // The limit is inclusive: 1000 bytes pass, 1001 close the connection. It applies to incoming
    // messages only, as the echo of the first message is 1005 bytes long and still goes out.
    cfg.maxIncomingBytes = 1000;
    rec.hook(cfg);
    auto l = listen(cfg);
    auto ev = wstest::wsClient({url(*l), "recv", "sendsize:1000", "recv", "sendsize:1001", "drain"});
    auto texts = wstest::received(ev);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].size(), 5u + 1000u);
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1009);
    ASSERT_TRUE(rec.waitClosed(1));
    EXPECT_EQ(rec.read(rec.messages).size(), 1u);  // the big one never reached the callback
}

TEST_F(WsListenerTest, HandshakeFilterRefusesWith403) {
    WsListenerConfig cfg;
    rec.hook(cfg);
    // Declared before the listener, as is the mutex, because the filter refers to both and may run
    // for as long as the listener lives.
    std::vector<std::string> seen;
    std::mutex m;
    cfg.handshakeFilter = [&](const wskit::WsUpgradeRequest& r) {
        std::lock_guard<std::mutex> l(m);
        // The two spellings of the name check that header lookup ignores case.
        seen.push_back(r.hasHeader("Origin") ? r.header("origin") : "<none>");
        // A request without an Origin header is let through; only a present and different origin
        // is refused. Of the three attempts below two therefore open.
        return !r.hasHeader("Origin") || r.header("Origin") == "http://good";
    };
    auto l = listen(cfg);
    int code = 0;
    auto refused = wstest::wsClient({url(*l), "--origin", "http://evil", "recv"});
    EXPECT_EQ(wstest::lastEvent(refused, &code), "status");
    EXPECT_EQ(code, 403);
    EXPECT_EQ(wstest::received(wstest::wsClient({url(*l), "--origin", "http://good", "recv"})),
              std::vector<std::string>{"hello"});
    EXPECT_EQ(wstest::received(wstest::wsClient({url(*l), "recv"})), std::vector<std::string>{"hello"});
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"http://evil", "http://good", "<none>"}));
    EXPECT_EQ(rec.read(rec.opened), 2);
}

TEST_F(WsListenerTest, PlainHttpRequestIsAnsweredWith400) {
    WsListenerConfig cfg;
    rec.hook(cfg);
    auto l = listen(cfg);
    // curl sends an ordinary GET without an upgrade and prints only the status code. Its own limit
    // of 5 seconds ends it before the outer 10 seconds do.
    auto r = testkit::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
                          "http://127.0.0.1:" + std::to_string(l->localPort()) + "/"},
                         10s);
    EXPECT_EQ(r.out, "400");
    EXPECT_EQ(rec.read(rec.opened), 0);
}

TEST_F(WsListenerTest, AcceptFilterSeesThePeerAndCanRefuse) {
    WsListenerConfig cfg;
    rec.hook(cfg);
    // Atomics, because the filter runs on the loop thread while the test thread reads the results
    // and flips allow.
    std::atomic<int> calls{0};
    std::atomic<bool> allow{false};
    std::atomic<int> fdSeen{-1};
    cfg.acceptFilter = [&](int fd, const boost::asio::ip::tcp::endpoint& local,
                           const boost::asio::ip::tcp::endpoint& remote) {
        ++calls;
        fdSeen = fd;
        EXPECT_TRUE(remote.address().is_loopback());
        EXPECT_NE(local.port(), 0);
        return allow.load();
    };
    auto l = listen(cfg);
    auto refused = wstest::wsClient({url(*l), "recv"});
    // A refusal at accept time comes before any HTTP exchange, so the client reports a connection
    // error and not a status, unlike the 403 of the handshake filter.
    EXPECT_EQ(wstest::lastEvent(refused), "error");
    EXPECT_GE(fdSeen.load(), 0);
    allow = true;
    EXPECT_EQ(wstest::received(wstest::wsClient({url(*l), "recv"})), std::vector<std::string>{"hello"});
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(rec.read(rec.opened), 1);
}

TEST_F(WsListenerTest, TextsFromOtherThreadsKeepTheirOrder) {
    WsListenerConfig cfg;
    rec.hook(cfg, false);
    auto l = listen(cfg);
    std::thread sender([&] {
        // A failed ASSERT here leaves only this lambda, not the test. Once the wait succeeds the
        // greeting has already been sent, since onOpen counts and sends under one lock; it is
        // therefore always the first text.
        ASSERT_TRUE(rec.waitOpened(1));
        WsConnectionPtr c;
        {
            // Only the pointer is copied under the lock. Sending happens outside it, so the
            // recorder's callbacks are not held up by the 500 sends.
            std::lock_guard<std::mutex> lock(rec.mutex);
            c = rec.last;
        }
        for (int i = 0; i < 500; ++i) c->sendText(std::to_string(i));
    });
    auto ev = wstest::wsClient({url(*l), "recv:501"});
    sender.join();
    auto texts = wstest::received(ev);
    ASSERT_EQ(texts.size(), 501u);
    // Index 0 holds the greeting, so number i sits at i + 1.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(texts[i + 1], std::to_string(i));
}

TEST_F(WsListenerTest, SlowReaderLosesOldestTextsNotTheNewest) {
    WsListenerConfig cfg;
    cfg.maxQueuedTexts = 4;
    rec.hook(cfg, false);
    const int kTexts = 300;
    std::atomic<uint64_t> dropped{0};
    // Replaces the recorder's onOpen, so no greeting is sent. 300 texts of 256 KiB come to about
    // 75 MiB, against a queue of four texts.
    cfg.onOpen = [&](const WsConnectionPtr& c) {
        // Far more than the socket buffers and the client's own buffer hold.
        for (int i = 0; i < kTexts; ++i) c->sendText(std::to_string(i) + ":" + std::string(256 * 1024, 'x'));
        c->sendText("last");
    };
    // The drop count is taken here because the connection is at hand for the last time.
    cfg.onClose = [&](const WsConnectionPtr& c) { dropped = c->droppedTexts(); };
    auto l = listen(cfg);
    auto ev = wstest::wsClient({url(*l), "--timeout", "3", "sleep:1500", "drain"}, 60s);
    auto texts = wstest::received(ev);
    ASSERT_FALSE(texts.empty());
    EXPECT_LT(texts.size(), static_cast<size_t>(kTexts));
    EXPECT_EQ(texts.back(), "last");
    int previous = -1;
    // Stops before the final text, which carries no number. Gaps are expected where texts were
    // dropped; a repeated or smaller number would mean a duplicate or a broken order.
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        int n = std::stoi(texts[i].substr(0, texts[i].find(':')));
        EXPECT_GT(n, previous);
        previous = n;
    }
    // Stopping first makes sure that onClose has stored the drop count before it is compared.
    l->stop();
    // No text may vanish uncounted: if 20 of the 301 arrive, 281 must be reported as dropped.
    EXPECT_EQ(dropped.load() + texts.size(), static_cast<uint64_t>(kTexts + 1));
}

// The count bound drops old texts; the byte bound is for a reader that lets
// them pile up regardless: it is closed with 1008 after the text in flight.
// Texts of 3 MiB, more than the socket buffers take.
TEST_F(WsListenerTest, SlowReaderOverTheByteBoundIsClosedWith1008) {
    WsListenerConfig cfg;
    // Three texts already come to 9 MiB, over this bound of 8 MiB. The eight sent exceed it
    // whether or not the one in flight is counted.
    cfg.maxQueuedBytes = 8 << 20;
    rec.hook(cfg, false);
    cfg.onOpen = [&](const WsConnectionPtr& c) {
        for (int i = 0; i < 8; ++i) c->sendText(std::to_string(i) + ":" + std::string(3 << 20, 'x'));
    };
    auto l = listen(cfg);
    auto ev = wstest::wsClient({url(*l), "--max-queue", "1", "--rcvbuf", "65536", "--brief", "8", "sleep:500",
                                "drain"});
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1008);
    // Only text 0 was in flight when the bound was passed. --brief 8 cuts it to its first eight
    // characters, which keeps a failure message short.
    EXPECT_EQ(wstest::received(ev), std::vector<std::string>{"0:xxxxxx"});
    EXPECT_TRUE(rec.waitClosed(1));
}

// A peer that reads nothing at all never lets the close frame out: its socket
// is closed when the close deadline passes. What it sends while the
// connection closes is not delivered.
TEST_F(WsListenerTest, ReaderThatReadsNothingLosesItsSocketAtTheCloseDeadline) {
    WsListenerConfig cfg;
    cfg.maxQueuedBytes = 8 << 20;
    // The test relies on this timeout limiting the close as well; the lower bound on the elapsed
    // time below follows from it.
    cfg.handshakeTimeout = 1000ms;
    rec.hook(cfg, false);
    cfg.onOpen = [&](const WsConnectionPtr& c) {
        // 18 MiB in all, so the byte bound is exceeded while the connection is still opening.
        for (int i = 0; i < 3; ++i) c->sendText(std::string(6 << 20, 'x'));
    };
    auto l = listen(cfg);
    wstest::RawWsClient client;
    // The small receive buffer fills at once, and as the client does not read, the server's first
    // text stays stuck in its socket.
    ASSERT_TRUE(client.open(l->localPort(), {}, 4096));
    // The clock starts after the handshake returned to the client, when the server's deadline may
    // already be running. Hence the check for 900 ms and not the full 1000.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.sendFrame(1, "late"));
    ASSERT_TRUE(rec.waitClosed(1, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
    EXPECT_TRUE(rec.read(rec.messages).empty()) << "a closing connection's messages are not delivered";
    // The count may drop a little after onClose ran, so it is polled. The result is ignored
    // because the next line reports the actual count.
    testkit::waitFor([&] { return l->connectionCount() == 0; });
    EXPECT_EQ(l->connectionCount(), 0u);
    // What it can read now ends without a close frame.
    unsigned opcode = 0;
    // Reading goes on until the stream ends, fails or stays silent for 10 seconds; opcode 8 would
    // be a close frame.
    std::string payload;
    while (client.readFrame(opcode, payload, 10s)) EXPECT_NE(opcode, 8u);
}

TEST_F(WsListenerTest, RunsOnTheCallersLoop) {
    // Declared first and stopped last: the inner scope below destroys the listener while the loop
    // it runs on still exists.
    IOServicePool pool(1);
    pool.start();
    WsListenerConfig cfg;
    cfg.address = "0";
    rec.hook(cfg);
    std::thread::id loopThread;
    cfg.onOpen = [&](const WsConnectionPtr& c) {
        loopThread = std::this_thread::get_id();
        c->sendText("hi");
    };
    {
        WsListener l(cfg, pool.getIoService());
        std::string error;
        ASSERT_TRUE(l.start(error)) << error;
        EXPECT_EQ(wstest::received(wstest::wsClient({url(l), "recv", "send:x", "recv"})),
                  (std::vector<std::string>{"hi", "echo:x"}));
        EXPECT_TRUE(l.stop());
    }
    EXPECT_TRUE(pool.stopAndJoin());
    // The loop thread wrote this variable, and joining the pool above makes it safe to read here
    // without a lock.
    EXPECT_NE(loopThread, std::this_thread::get_id());
}

// A connection the kernel completed before the stop, but that the loop takes
// only after closing the listening socket, must not become a session that
// outlives the stop.
TEST_F(WsListenerTest, ConnectionTakenAfterTheStopBeganIsClosedNotServed) {
    boost::asio::io_context io;  // run only here, so the order below is fixed
    WsListenerConfig cfg;
    cfg.address = "0";
    rec.hook(cfg);
    WsListener l(cfg, io);
    std::string error;
    ASSERT_TRUE(l.start(error)) << error;
    boost::asio::io_context clientIo;
    boost::asio::ip::tcp::socket client(clientIo);
    // Succeeds although nothing runs io yet, because the kernel completes the TCP handshake for a
    // listening socket by itself.
    client.connect(l.localEndpoint());  // waits in the backlog
    l.beginStop();
    // poll() runs what is ready without blocking and returns the number of handlers run. The loop
    // ends at the first idle round, or after 100 rounds if handlers keep requeueing themselves.
    for (int i = 0; i < 100 && io.poll() > 0; ++i) {
    }
    EXPECT_EQ(l.connectionCount(), 0u);
    // The client finds its connection closed.
    pollfd readable{client.native_handle(), POLLIN, 0};
    // Bounds the wait, so a connection wrongly left open fails here instead of hanging in the
    // blocking read below.
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    char byte = 0;
    boost::system::error_code ec;
    client.read_some(boost::asio::buffer(&byte, 1), ec);
    // Both endings are right: a connection accepted and then closed gives end of file, one dropped
    // from the backlog a reset.
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(l.stop(100ms));
}

TEST_F(WsListenerTest, StopClosesOpenConnectionsWithGoingAway) {
    WsListenerConfig cfg;
    rec.hook(cfg);
    auto l = listen(cfg);
    std::vector<Json::Value> ev;
    // wsClient blocks until the client process ends, so it needs its own thread. The events it
    // stores are read only after the join.
    std::thread client([&] { ev = wstest::wsClient({url(*l), "--timeout", "10", "drain"}); });
    ASSERT_TRUE(rec.waitOpened(1));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(l->stop(3000ms));
    // Returning ahead of the bound shows that the close handshake finished, not that the time ran
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3000ms);
    client.join();
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1001);
    // Read without waitClosed on purpose: stop() must not return true before onClose has run.
    EXPECT_EQ(rec.read(rec.closed), 1);
    // The port is free again.
    EXPECT_EQ(wstest::lastEvent(wstest::wsClient({url(*l), "recv"})), "error");
}

}  // namespace
