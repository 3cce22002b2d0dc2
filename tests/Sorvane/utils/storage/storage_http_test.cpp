// The HTTP client against python3's http.server on loopback, plain and TLS,
// with the test certificates made by the openssl command line.

#include "HttpBase.h"
#include "remote_config.h"
#include "storage_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <sstream>

using namespace storage_test;
namespace pt = boost::property_tree;

namespace {

const long kPeerFailedVerification = 60;  // CURLE_PEER_FAILED_VERIFICATION

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_plain.reset(new HttpPeer(""));
        s_tls.reset(new HttpPeer("server"));
        s_wrongHost.reset(new HttpPeer("wronghost"));
        s_untrusted.reset(new HttpPeer("untrusted"));
    }
    static void TearDownTestSuite() {
        s_plain.reset();
        s_tls.reset();
        s_wrongHost.reset();
        s_untrusted.reset();
    }
    void SetUp() override {
        for (const auto* peer : {s_plain.get(), s_tls.get(), s_wrongHost.get(), s_untrusted.get()})
            ASSERT_GT(peer->port(), 0) << "test peer did not start";
        setCaFile(std::string(KR_TEST_CERT_DIR) + "/ca.pem");
    }

    static void setCaFile(const std::string& caFile) {
        const std::string ini = tempHome() + "/serverset.ini";
        writeFile(ini, "[set]\nversion=1\n" + (caFile.empty() ? std::string() : "caFile=" + caFile + "\n"));
        ASSERT_TRUE(remote_config::getInstance().load(ini));
        ASSERT_EQ(remote_config::getInstance().getCaFile(), caFile);
    }

    static int serverCount(const std::string& key) {
        CHttpBase http;
        std::string headers, body;
        if (http.doRequest(s_plain->url("/count?key=" + key), "", "", "", headers, body) != 0)
            return -1;
        return parseJson(body).get<int>("count", -1);
    }

    static std::string writeUploadFile(const std::string& name, size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
        writeFile(tempHome() + "/" + name, data);
        return data;
    }

    static std::unique_ptr<HttpPeer> s_plain, s_tls, s_wrongHost, s_untrusted;
};

std::unique_ptr<HttpPeer> HttpClientTest::s_plain, HttpClientTest::s_tls, HttpClientTest::s_wrongHost,
    HttpClientTest::s_untrusted;

TEST_F(HttpClientTest, GetAndPostCarryWhatTheCallerGave) {
    const std::string port = std::to_string(s_plain->port());
    struct Case {
        const char* what;
        std::string url, path, body, headers;
        const char* method;
        const char* target;
    };
    const Case cases[] = {
        {"absolute GET", s_plain->url("/echo?x=1"), "", "", "X-One: 1\r\nX-Two: 2", "GET", "/echo?x=1"},
        {"POST of a form body", s_plain->url("/echo"), "", "a=1&b=2", "X-One: 1\r\n", "POST", "/echo"},
        {"host with path and query", "127.0.0.1:" + port + "/echo?q=2", "", "", "X-One: 1\r\n", "GET", "/echo?q=2"},
        {"host and separate path", "127.0.0.1:" + port, "/echo?h=1", "", "X-One: 1\r\n", "GET", "/echo?h=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHttpBase http;
        std::string headers, body;
        ASSERT_EQ(http.doRequest(c.url, c.path, c.body, c.headers, headers, body), 0) << http.lastError();
        EXPECT_EQ(headers.compare(0, 15, "HTTP/1.1 200 OK"), 0) << headers;
        const pt::ptree echo = parseJson(body);
        EXPECT_EQ(echo.get<std::string>("method", ""), c.method);
        EXPECT_EQ(echo.get<std::string>("path", ""), c.target);
        EXPECT_EQ(echo.get<std::string>("body", ""), c.body);
        EXPECT_EQ(echo.get<std::string>("headers.x-one", ""), "1");
        // A last line without its CR LF is not sent.
        EXPECT_FALSE(echo.get_optional<std::string>("headers.x-two"));
        if (!c.body.empty()) {
            EXPECT_EQ(echo.get<std::string>("headers.content-type", ""), "application/x-www-form-urlencoded");
        }
    }
}

TEST_F(HttpClientTest, TheSchemeOfAnAbsoluteUrlIgnoresLetterCase) {
    const std::string plainPort = std::to_string(s_plain->port());
    const std::string tlsPort = std::to_string(s_tls->port());
    struct Case {
        std::string url;
        bool tls;
    };
    const Case cases[] = {
        {"HTTP://127.0.0.1:" + plainPort + "/echo?s=1", false},
        {"Http://127.0.0.1:" + plainPort + "/echo?s=1", false},
        {"HTTPS://127.0.0.1:" + tlsPort + "/echo?s=1", true},
        {"hTtPs://127.0.0.1:" + tlsPort + "/echo?s=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CHttpBase http;
        std::string headers, body;
        ASSERT_EQ(http.doRequest(c.url, "", "", "", headers, body), 0) << http.lastError();
        EXPECT_EQ(parseJson(body).get<std::string>("path", ""), "/echo?s=1");
        if (c.tls) {
            // Still never redirected from TLS to plain HTTP.
            body.clear();
            const std::string down = c.url.substr(0, c.url.find('/') + 2) + "127.0.0.1:" + tlsPort +
                                     "/goto?url=" + util::urlEncode(s_plain->url("/flaky?key=casedown"));
            EXPECT_EQ(http.doRequest(down, "", "", "", headers, body), -2);
            EXPECT_EQ(http.lastErrorCode(), CURLE_UNSUPPORTED_PROTOCOL);
        }
    }
    EXPECT_EQ(serverCount("casedown"), 0);
}

TEST_F(HttpClientTest, AnErrorStatusIsASuccessWithItsBody) {
    CHttpBase http;
    std::string headers, body;
    EXPECT_EQ(http.request(s_plain->url("/status?code=500"), "", "", "", headers, body), 0);
    EXPECT_EQ(headers.compare(0, 12, "HTTP/1.1 500"), 0) << headers;
    EXPECT_EQ(body, "status body 500");
    EXPECT_EQ(http.responseCode(), 500);
    EXPECT_EQ(http.doRequest(s_plain->url("/status?code=204"), "", "", "", headers, body), 0);
    EXPECT_EQ(http.responseCode(), 204);
    EXPECT_EQ(http.uploadFile("t", s_plain->url("/status?code=503"), "/dev/null", "", headers, body), 0);
    EXPECT_EQ(http.responseCode(), 503);
}

TEST_F(HttpClientTest, AReplyBeyondTheBoundFails) {
    CHttpBase http;
    std::string headers, body;
    const size_t bound = CHttpBase::kMaxReplyBytes;
    EXPECT_EQ(http.doRequest(s_plain->url("/big?n=" + std::to_string(bound)), "", "", "", headers, body), 0);
    EXPECT_EQ(body.size(), bound);
    body.clear();
    EXPECT_EQ(http.doRequest(s_plain->url("/big?n=" + std::to_string(bound + 1)), "", "", "", headers, body), -2);
    EXPECT_EQ(http.lastErrorCode(), 23);  // CURLE_WRITE_ERROR
    EXPECT_LE(body.size(), bound);
}

TEST_F(HttpClientTest, RequestTriesThreeTimesAndKeepsOnlyTheLastReply) {
    struct Case {
        int fails;
        int result;
        int tries;
    };
    const Case cases[] = {{0, 0, 1}, {2, 0, 3}, {3, -2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("failing tries: " + std::to_string(c.fails));
        const std::string key = "tries" + std::to_string(c.fails);
        CHttpBase http;
        std::string headers = "stale", body = "stale";
        const int result = http.request(s_plain->url("/flaky?key=" + key + "&fails=" + std::to_string(c.fails)), "",
                                        "", "", headers, body);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(serverCount(key), c.tries);
        if (c.result == 0) {
            EXPECT_EQ(body, "OK after " + std::to_string(c.tries));
            EXPECT_NE(headers.find("X-Attempt: whole"), std::string::npos) << headers;
            EXPECT_EQ(headers.find("broken"), std::string::npos) << headers;
        } else {
            EXPECT_EQ(http.lastErrorCode(), CURLE_PARTIAL_FILE);
            EXPECT_EQ(http.lastError(), util::wideToGbk(L"加载网络数据失败，请重试！"));
            EXPECT_FALSE(http.lastError().empty());
            EXPECT_EQ(body, "PARTIAL");
        }
    }
}

TEST_F(HttpClientTest, CookiesLiveInAPrivateFileUnderHome) {
    const std::string cookieFile = util::wideToUtf8(util::getHomeSubDir(L"Kavlinremote")) + "cookie.txt";
    unlink(cookieFile.c_str());
    const bool cwdHadOne = access("cookie.txt", F_OK) == 0;
    {
        CHttpBase http;
        std::string headers, body;
        ASSERT_EQ(http.doRequest(s_plain->url("/setcookie?name=sid&value=abc123"), "", "", "", headers, body), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(cookieFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(cookieFile).find("abc123"), std::string::npos);
    EXPECT_EQ(access("cookie.txt", F_OK) == 0, cwdHadOne);

    // A later object (the handle goes after every request) sends the cookie,
    // and a file someone widened is made private again.
    chmod(cookieFile.c_str(), 0644);
    CHttpBase http;
    for (int i = 0; i < 2; ++i) {
        std::string headers, body;
        ASSERT_EQ(http.doRequest(s_plain->url("/echo"), "", "", "", headers, body), 0);
        EXPECT_EQ(parseJson(body).get<std::string>("headers.cookie", ""), "sid=abc123");
    }
    ASSERT_EQ(stat(cookieFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HttpClientTest, RedirectsStopAfterTen) {
    struct Case {
        int hops;
        int result;
    };
    for (const Case& c : {Case{10, 0}, Case{11, -2}}) {
        SCOPED_TRACE(std::to_string(c.hops) + " redirects");
        CHttpBase http;
        std::string headers, body;
        EXPECT_EQ(http.doRequest(s_plain->url("/redirect?n=" + std::to_string(c.hops)), "", "", "", headers, body),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(parseJson(body).get<std::string>("redirects", ""), "done");
        } else {
            EXPECT_EQ(http.lastErrorCode(), CURLE_TOO_MANY_REDIRECTS);
        }
    }
}

TEST_F(HttpClientTest, HttpsVerifiesTheServerInBothKindsOfRequest) {
    const std::string certs = KR_TEST_CERT_DIR;
    writeUploadFile("small.bin", 1000);
    struct Case {
        const char* what;
        HttpPeer* peer;
        std::string caFile;
        long code;
    };
    const Case cases[] = {
        {"trusted through the caFile setting", s_tls.get(), certs + "/ca.pem", 0},
        {"test CA not in the system store", s_tls.get(), "", kPeerFailedVerification},
        {"certificate for another host", s_wrongHost.get(), certs + "/ca.pem", kPeerFailedVerification},
        {"certificate of an untrusted CA", s_untrusted.get(), certs + "/ca.pem", kPeerFailedVerification},
        {"caFile that cannot be read", s_tls.get(), certs + "/missing.pem", CURLE_SSL_CACERT_BADFILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setCaFile(c.caFile);
        const int expected = c.code == 0 ? 0 : -2;
        {
            CHttpBase http;
            std::string headers, body;
            EXPECT_EQ(http.doRequest(c.peer->url("/echo"), "", "", "", headers, body), expected);
            EXPECT_EQ(http.lastErrorCode(), c.code);
            if (c.code == 0) {
                EXPECT_EQ(parseJson(body).get<std::string>("method", ""), "GET");
            }
        }
        {
            CHttpBase http;
            std::string headers, body;
            EXPECT_EQ(http.uploadFile("tag", c.peer->url("/upload"), tempHome() + "/small.bin", "", headers, body),
                      expected);
            EXPECT_EQ(http.lastErrorCode(), c.code);
            if (c.code == 0) {
                EXPECT_EQ(parseJson(body).get<std::string>("parts..length", ""), "1000");
            }
        }
    }
}

TEST_F(HttpClientTest, HttpsNeverRedirectsToPlainHttp) {
    CHttpBase http;
    std::string headers, body;
    const std::string plainTarget = s_plain->url("/flaky?key=downgrade");
    EXPECT_EQ(http.doRequest(s_tls->url("/goto?url=" + util::urlEncode(plainTarget)), "", "", "", headers, body), -2);
    EXPECT_EQ(http.lastErrorCode(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(serverCount("downgrade"), 0);

    const std::string tlsTarget = "https://localhost:" + std::to_string(s_tls->port()) + "/echo";
    body.clear();
    EXPECT_EQ(http.doRequest(s_tls->url("/goto?url=" + util::urlEncode(tlsTarget)), "", "", "", headers, body), 0);
    EXPECT_EQ(parseJson(body).get<std::string>("method", ""), "GET");
}

TEST_F(HttpClientTest, UploadSendsTheFileBytesAsPartUploadWithoutExpect) {
    const std::string data = writeUploadFile("clip.mp4", 1536 * 1024 + 17);
    CHttpBase http;
    std::string headers, body;
    ASSERT_EQ(http.uploadFile("trans-1", s_plain->url("/upload?key=up&transid=1"), tempHome() + "/clip.mp4",
                              "session", headers, body),
              0)
        << http.lastError();
    EXPECT_EQ(headers.find("100 Continue"), std::string::npos) << headers;
    const pt::ptree reply = parseJson(body);
    EXPECT_EQ(reply.get<std::string>("method", ""), "POST");
    EXPECT_EQ(reply.get<std::string>("expect", "?"), "");
    const pt::ptree& parts = reply.get_child("parts");
    ASSERT_EQ(parts.size(), 1u);
    const pt::ptree& part = parts.front().second;
    EXPECT_EQ(part.get<std::string>("name", ""), "upload");
    EXPECT_EQ(part.get<std::string>("filename", ""), "clip.mp4");
    EXPECT_EQ(part.get<size_t>("length", 0), data.size());
    EXPECT_EQ(part.get<std::string>("md5", ""), util::md5Hex(data));
}

TEST_F(HttpClientTest, UploadOfAMissingFileFailsBeforeAnythingIsSent) {
    CHttpBase http;
    std::string headers, body;
    EXPECT_EQ(http.uploadFile("trans-2", s_plain->url("/upload?key=missing"), tempHome() + "/no-such.mp4", "",
                              headers, body),
              -2);
    EXPECT_EQ(http.lastErrorCode(), CURLE_READ_ERROR);
    EXPECT_FALSE(http.lastError().empty());
    EXPECT_EQ(serverCount("missing"), 0);
}

// The upload keeps its handle; a later request on the same object must not
// reuse the form or header list of the upload.
TEST_F(HttpClientTest, AnObjectThatUploadedCanStillRequestAndUploadAgain) {
    writeUploadFile("again.bin", 3000);
    CHttpBase http;
    std::string headers, body;
    ASSERT_EQ(http.uploadFile("t", s_plain->url("/upload"), tempHome() + "/again.bin", "", headers, body), 0);
    headers.clear();
    body.clear();
    ASSERT_EQ(http.doRequest(s_plain->url("/echo"), "", "", "", headers, body), 0);
    const pt::ptree echo = parseJson(body);
    EXPECT_EQ(echo.get<std::string>("method", ""), "GET");
    EXPECT_EQ(echo.get<std::string>("body", "?"), "");
    EXPECT_FALSE(echo.get_optional<std::string>("headers.content-type"));
    headers.clear();
    body.clear();
    ASSERT_EQ(http.uploadFile("t", s_plain->url("/upload"), tempHome() + "/again.bin", "", headers, body), 0);
    EXPECT_EQ(parseJson(body).get<std::string>("parts..length", ""), "3000");
}

TEST_F(HttpClientTest, ACancelledClientSendsNothing) {
    std::atomic<bool> cancel{true};
    CHttpBase http;
    http.setCancelFlag(&cancel);
    std::string headers, body;
    EXPECT_EQ(http.doRequest(s_plain->url("/flaky?key=cancelled"), "", "", "", headers, body), -1);
    EXPECT_EQ(http.request(s_plain->url("/flaky?key=cancelled"), "", "", "", headers, body), -2);
    EXPECT_EQ(http.uploadFile("t", s_plain->url("/upload?key=cancelled"), "/dev/null", "", headers, body), -1);
    EXPECT_EQ(serverCount("cancelled"), 0);
}

TEST_F(HttpClientTest, ACancelStopsARequestThatWaitsForItsReply) {
    CHttpBase script;
    std::string headers, body;
    ASSERT_EQ(script.doRequest(s_plain->url("/script?key=hold&stall=1"), "", "", "", headers, body), 0);
    writeUploadFile("held.bin", 5000);
    struct Case {
        const char* what;
        std::function<int(CHttpBase&, std::string&, std::string&)> run;
    };
    const Case cases[] = {
        {"request", [](CHttpBase& http, std::string& h, std::string& b) {
             return http.doRequest(s_plain->url("/svc/hold"), "", "", "", h, b);
         }},
        {"upload", [](CHttpBase& http, std::string& h, std::string& b) {
             return http.uploadFile("t", s_plain->url("/svc/hold"), tempHome() + "/held.bin", "", h, b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> cancel{false};
        CHttpBase http;
        http.setCancelFlag(&cancel);
        std::thread canceller([&cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(http, headers, body), -2);
        canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        EXPECT_EQ(http.lastErrorCode(), 42);  // CURLE_ABORTED_BY_CALLBACK
    }
}

}  // namespace
