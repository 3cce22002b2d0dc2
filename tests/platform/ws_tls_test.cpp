// The TLS listener with certificates made by the openssl command line, and
// openssl s_client and python3-websockets over wss as the peers.
#include "ws/WsListener.h"
#include "ws_test_util.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wskit::WsConnectionPtr;
using wskit::WsListener;
using wskit::WsListenerConfig;

namespace {

std::string cert(const char* name) { return std::string(KR_TEST_CERT_DIR) + "/" + name; }

// The greeting goes out as soon as a connection opens, so the first message a client receives is
// "secure hello" and the expected lists below begin with it. Tests take the port from localPort()
// once start() has succeeded.
WsListenerConfig tlsConfig(const char* certFile, const char* keyFile) {
    WsListenerConfig cfg;
    cfg.address = "0";
    cfg.tls = true;
    cfg.certFile = cert(certFile);
    cfg.keyFile = cert(keyFile);
    cfg.onOpen = [](const WsConnectionPtr& c) { c->sendText("secure hello"); };
    cfg.onMessage = [](const WsConnectionPtr& c, std::string&& t, bool) { c->sendText("echo:" + t); };
    return cfg;
}

TEST(WsTlsTest, ServesWssToAVerifyingClient) {
    WsListener l(tlsConfig("server.pem", "server.key"));
    std::string error;
    ASSERT_TRUE(l.start(error)) << error;
    std::string port = std::to_string(l.localPort());
    auto ev = wstest::wsClient({"wss://localhost:" + port + "/", "--cafile", cert("ca.pem"), "recv", "send:x",
                                "recv", "close"});
    EXPECT_EQ(wstest::received(ev), (std::vector<std::string>{"secure hello", "echo:x"}));

    // A client that trusts another CA is refused in the TLS handshake.
    auto untrusted = wstest::wsClient({"wss://localhost:" + port + "/", "--cafile", cert("untrusted-ca.pem"), "recv"});
    // The handshake fails before any websocket exchange, so the run ends in "error" and not in
    // "closed".
    EXPECT_EQ(wstest::lastEvent(untrusted), "error");

    // openssl s_client: the chain verifies against the test CA.
    auto r = testkit::run({"/bin/sh", "-c",
                          "echo | openssl s_client -connect 127.0.0.1:" + port + " -servername localhost -CAfile " +
                              cert("ca.pem") + " -verify_return_error 2>&1"},
                         20s);
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
    EXPECT_TRUE(l.stop());
}

// The layer that keeps text frames from the UTF-8 check sits above TLS: it
// sees the frames, not the records.
TEST(WsTlsTest, TextThatIsNotUtf8CrossesTls) {
    WsListenerConfig cfg = tlsConfig("server.pem", "server.key");
    // Answers with size and kind instead of an echo: the bytes sent here are not UTF-8 and could
    // not come back as valid text.
    cfg.onMessage = [](const WsConnectionPtr& c, std::string&& t, bool isText) {
        c->sendText(std::to_string(t.size()) + (isText ? " text" : " binary"));
    };
    WsListener l(cfg);
    std::string error;
    ASSERT_TRUE(l.start(error)) << error;
    // The first recv takes the greeting, recv:3 the three answers. The two bytes fffe give "2
    // text"; 70000 bytes exceed the 16384 a TLS record holds, so that frame spans several records.
    auto ev = wstest::wsClient({"wss://localhost:" + std::to_string(l.localPort()) + "/", "--cafile", cert("ca.pem"),
                                "recv", "sendframe:1:1:fffe", "sendframe:1:1:c0*70000", "sendbin:00", "recv:3",
                                "close"});
    EXPECT_EQ(wstest::received(ev),
              (std::vector<std::string>{"secure hello", "2 text", "70000 text", "1 binary"}));
    int code = 0;
    EXPECT_EQ(wstest::lastEvent(ev, &code), "closed");
    EXPECT_EQ(code, 1000);
}

// Each case must fail in start() with a message naming the part at fault. In the last one both
// files exist, but the key does not belong to the certificate.
TEST(WsTlsTest, EncryptedOrMissingKeyFailsTheStartWithoutPrompting) {
    struct Case {
        const char* certFile;
        const char* keyFile;
        const char* expect;
    } cases[] = {
        {"server.pem", "server-enc.key", "private key"},
        {"server.pem", "no-such.key", "private key"},
        {"no-such.pem", "server.key", "certificate"},
        {"server.pem", "untrusted.key", "private key"},  // key of another certificate
    };
    for (const auto& c : cases) {
        WsListener l(tlsConfig(c.certFile, c.keyFile));
        std::string error;
        EXPECT_FALSE(l.start(error)) << c.keyFile;
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
}

TEST(WsTlsTest, CombinedFileServesAsCertificateAndKey) {
    WsListener l(tlsConfig("server-combined.pem", "server-combined.pem"));
    std::string error;
    ASSERT_TRUE(l.start(error)) << error;
    auto ev = wstest::wsClient({"wss://127.0.0.1:" + std::to_string(l.localPort()) + "/", "--cafile",
                                cert("ca.pem"), "recv"});
    EXPECT_EQ(wstest::received(ev), std::vector<std::string>{"secure hello"});
}

}  // namespace
