// The upload manager against python3's http.server on loopback (plain and
// TLS with the test CA), scripted per case, with the history store in a
// private HOME and the clock and scan interval injected.

#include "HistoryInfoDb.h"
#include "HttpBase.h"
#include "loghelper.h"
#include "remote_config.h"
#include "storage_support.h"
#include "upload_mgr.h"
#include "util.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using namespace storage_test;
namespace pt = boost::property_tree;

namespace {

const time_t kNow = 1700000123;
const char* const kRandKey = "T3stK3y";

using testkit::waitFor;

std::string fileData(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 13 + i / 251) & 0xff);
    return data;
}

// The first value of a decoded query item, as the service reads it.
std::string queryValue(const pt::ptree& request, const std::string& key) {
    auto values = request.get_child_optional(pt::ptree::path_type("query/" + key, '/'));
    return values && !values->empty() ? values->front().second.data() : std::string("<missing>");
}

class UploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_plain.reset(new HttpPeer(""));
        s_tls.reset(new HttpPeer("server"));
    }
    static void TearDownTestSuite() {
        s_plain.reset();
        s_tls.reset();
    }
    void SetUp() override {
        ASSERT_GT(s_plain->port(), 0) << "test peer did not start";
        ASSERT_GT(s_tls->port(), 0) << "test peer did not start";
        const std::string ini = tempHome() + "/serverset.ini";
        writeFile(ini, std::string("[set]\nversion=1\ncaFile=") + KR_TEST_CERT_DIR + "/ca.pem\nuploadRandKey=" +
                           kRandKey + "\n");
        ASSERT_TRUE(remote_config::getInstance().load(ini));
        ASSERT_TRUE(getHistoryInfoDb().execSql("DELETE FROM t_mp4_info"));
        m_dir = tempHome() + "/rec-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::mkdir(m_dir.c_str(), 0700);
    }
    void TearDown() override { m_mgr.reset(); }

    void startManager(std::chrono::milliseconds scanInterval = std::chrono::hours(1)) {
        upload_mgr::Options options;
        options.scanInterval = scanInterval;
        options.clock = [] { return kNow; };
        m_mgr.reset(new upload_mgr(options));
    }

    // How the service answers /svc/<key>: the reply body, and further
    // settings of the peer (status, drop, stall).
    static void script(const std::string& key, const std::string& reply, const std::string& extra = "",
                       const HttpPeer* peer = s_plain.get()) {
        CHttpBase http;
        std::string headers, body;
        const std::string query = "key=" + key + "&body=" + util::urlEncode(reply) + (extra.empty() ? "" : "&" + extra);
        ASSERT_EQ(http.doRequest(peer->url("/script?" + query), "", "", "", headers, body), 0);
    }

    static pt::ptree requests(const std::string& key, const HttpPeer* peer = s_plain.get()) {
        CHttpBase http;
        std::string headers, body;
        if (http.doRequest(peer->url("/requests?key=" + key), "", "", "", headers, body) != 0)
            return pt::ptree();
        return parseJson(body).get_child("requests", pt::ptree());
    }

    static PHISTORYINFO findRow(const std::string& transid) {
        std::list<PHISTORYINFO> rows;
        getHistoryInfoDb().getAllRecords(rows);
        for (const PHISTORYINFO& row : rows) {
            if (row->transid == transid)
                return row;
        }
        return nullptr;
    }

    static void expectRowAndFileKept(const std::string& transid, int status, int failedcount,
                                     const std::string& path) {
        const PHISTORYINFO row = findRow(transid);
        ASSERT_TRUE(row) << transid;
        EXPECT_EQ(row->status, status);
        EXPECT_EQ(row->failedcount, failedcount);
        EXPECT_TRUE(util::isFileExistA(path));
    }

    // Waits until the row's attempt ended: the row is gone or waits for a scan.
    static PHISTORYINFO waitForAttempt(const std::string& transid) {
        PHISTORYINFO row;
        EXPECT_TRUE(waitFor([&] {
            row = findRow(transid);
            return !row || row->status == 2;
        })) << transid;
        return row;
    }

    std::string recording(const std::string& name, const std::string& data) {
        const std::string path = m_dir + "/" + name;
        writeFile(path, data);
        return path;
    }

    void handOver(const std::string& transid, const std::string& url, const std::string& path,
                  const std::string& identifier = "ident", const std::string& sessionid = "sess") {
        m_mgr->upload_mp4(sessionid, identifier, transid, url, path, kNow - 600, 600, 590);
    }

    std::string m_dir;
    std::unique_ptr<upload_mgr> m_mgr;
    static std::unique_ptr<HttpPeer> s_plain, s_tls;
};

std::unique_ptr<HttpPeer> UploadTest::s_plain, UploadTest::s_tls;

TEST_F(UploadTest, ServiceAnswerDecidesBetweenDeleteRetryAndKeep) {
    struct Case {
        const char* key;
        const char* reply;
        const char* extra;
        bool rowWaits;       // kept for a retry at (2, 1)
        bool fileKept;
    };
    const Case cases[] = {
        {"ok", "{\"code\":0}", "", false, false},
        {"okstring", "{\"code\":\"0\",\"message\":\"fine\"}", "", false, false},
        {"code1", "{\"code\":1,\"message\":\"refused\"}", "", false, true},
        {"code2", "{\"code\":2}", "", false, true},
        {"nocode", "{\"message\":\"what\"}", "", false, true},
        {"abc", "{\"code\":\"abc\"}", "", false, true},
        {"code7", "{\"code\":7,\"message\":\"later\"}", "", true, true},
        {"notjson", "not json", "", true, true},
        // A megabyte of brackets would take the reader's stack.
        {"deep", "[", "repeat=1048576", true, true},
        {"status503", "{\"code\":1}", "status=503", true, true},
        {"dropped", "", "drop=1", true, true},
    };
    startManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        script(c.key, c.reply, c.extra);
        const std::string path = recording(std::string(c.key) + ".mp4", fileData(4096));
        handOver(std::string("t-") + c.key, s_plain->url(std::string("/svc/") + c.key), path);
        const PHISTORYINFO row = waitForAttempt(std::string("t-") + c.key);
        EXPECT_EQ(requests(c.key).size(), 1u);
        EXPECT_EQ(util::isFileExistA(path), c.fileKept);
        ASSERT_EQ(row != nullptr, c.rowWaits);
        if (row) {
            EXPECT_EQ(row->status, 2);
            EXPECT_EQ(row->failedcount, 1);
        }
    }
}

TEST(UploadReplyTest, NestingDeeperThanTheLimitIsNotReadBracketsInTextsDoNotCount) {
    const auto nested = [](int levels) {
        return "{\"code\":0,\"message\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    struct Case {
        std::string name;
        std::string body;
        bool read;
    };
    const Case cases[] = {
        {"at the limit", nested(64), true},
        {"one deeper", nested(65), false},
        {"brackets inside a text", "{\"code\":0,\"message\":\"" + std::string(10000, '[') + "\\\"\"}", true},
        {"an escaped quote does not end the text", "{\"message\":\"\\\"" + std::string(100, '{') + "\",\"code\":0}", true},
        {"a megabyte of brackets", std::string(1 << 20, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upload_mgr::ServiceReply reply;
        EXPECT_EQ(upload_mgr::readReply(c.body, reply), c.read);
        if (c.read) {
            EXPECT_EQ(reply.code, 0);
        }
    }
}

TEST_F(UploadTest, RequestCarriesEncodedQueryCheckValueAndTheFileBytes) {
    struct Case {
        const char* what;
        HttpPeer* peer;
        const char* suffix;  // the service URL with or without a query of its own
    };
    const Case cases[] = {
        {"plain, URL without query", s_plain.get(), ""},
        {"TLS, URL with query", s_tls.get(), "?channel=x"},
    };
    const std::string identifier = "a&b=c d/\xc3\xa9#x";
    const std::string sessionid = "s&1 \xc3\xa9=";
    const std::string data = fileData(300 * 1024 + 7);
    startManager();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = "query" + std::to_string(++n);
        script(key, "{\"code\":0}", "", c.peer);
        const std::string path = recording(key + ".mp4", data);
        m_mgr->upload_mp4(sessionid, identifier, "tr&ans", c.peer->url("/svc/" + key + c.suffix), path,
                          kNow - 600, 5000000000UL, 590);
        EXPECT_FALSE(waitForAttempt("tr&ans"));
        const pt::ptree got = requests(key, c.peer);
        ASSERT_EQ(got.size(), 1u);
        const pt::ptree& request = got.front().second;
        EXPECT_EQ(request.get<std::string>("method"), "POST");
        EXPECT_EQ(queryValue(request, "transid"), "tr&ans");
        EXPECT_EQ(queryValue(request, "sessionid"), sessionid);
        EXPECT_EQ(queryValue(request, "identifier"), identifier);
        EXPECT_EQ(queryValue(request, "timestamp"), std::to_string(kNow));
        EXPECT_EQ(queryValue(request, "rand"),
                  util::md5Hex(std::string(kRandKey) + "_" + std::to_string(kNow) + "_" + sessionid));
        EXPECT_EQ(queryValue(request, "starttime"), std::to_string(kNow - 600));
        EXPECT_EQ(queryValue(request, "finishtime"), std::to_string(kNow));
        EXPECT_EQ(queryValue(request, "remoteseconds"), std::to_string(5000000000UL & 0xffffffffUL));
        EXPECT_EQ(queryValue(request, "recordseconds"), "590");
        EXPECT_EQ(queryValue(request, "channel"), *c.suffix ? "x" : "<missing>");
        const pt::ptree& parts = request.get_child("parts");
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts.front().second.get<std::string>("name"), "upload");
        EXPECT_EQ(parts.front().second.get<size_t>("length"), data.size());
        EXPECT_EQ(parts.front().second.get<std::string>("md5"), util::md5Hex(data));
    }
}

// A redirect must not turn the upload into a GET whose answer deletes a file
// the service never got: the POST goes on with its file.
TEST_F(UploadTest, TheUploadRedirectAgainstPython3sHttpServer) {
    const std::string data = fileData(70 * 1024 + 3);
    startManager();
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        const std::string key = "moved" + std::to_string(status);
        script(key, "{\"code\":0}");
        const std::string path = recording(key + ".mp4", data);
        handOver("t-" + key, s_plain->url("/goto?code=" + std::to_string(status) + "&url=" + util::urlEncode("/svc/" + key)),
                 path);
        EXPECT_FALSE(waitForAttempt("t-" + key));
        const pt::ptree got = requests(key);
        ASSERT_EQ(got.size(), 1u);
        const pt::ptree& request = got.front().second;
        EXPECT_EQ(request.get<std::string>("method"), "POST");
        const pt::ptree& parts = request.get_child("parts");
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts.front().second.get<std::string>("name"), "upload");
        EXPECT_EQ(parts.front().second.get<std::string>("md5"), util::md5Hex(data));
        EXPECT_FALSE(util::isFileExistA(path)) << "deleted once the service had it";
    }
}

TEST_F(UploadTest, FailedUploadIsRetriedByTheScanFourAttemptsAtMost) {
    script("retry", "{\"code\":7}");
    const std::string path = recording("retry.mp4", fileData(1000));
    startManager(std::chrono::milliseconds(40));
    handOver("t-retry", s_plain->url("/svc/retry"), path);
    ASSERT_TRUE(waitFor([&] {
        const PHISTORYINFO row = findRow("t-retry");
        return row && row->status == 2 && row->failedcount == 4;
    }));
    // Several more scans take nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(requests("retry").size(), 4u);
    expectRowAndFileKept("t-retry", 2, 4, path);
}

TEST_F(UploadTest, RetryThatSucceedsDeletesFileAndRow) {
    script("later", "{\"code\":5}");
    const std::string path = recording("later.mp4", fileData(1000));
    startManager(std::chrono::milliseconds(300));
    handOver("t-later", s_plain->url("/svc/later"), path);
    ASSERT_TRUE(waitForAttempt("t-later"));
    script("later", "{\"code\":0}");
    ASSERT_TRUE(waitFor([&] { return !findRow("t-later"); }));
    EXPECT_FALSE(util::isFileExistA(path));
    EXPECT_EQ(requests("later").size(), 2u);
}

TEST_F(UploadTest, ScanTakesOnlyThisProcessesFailedRowsUnderTheLimit) {
    struct Row {
        const char* key;
        uint64_t pid;
        int status;
        int failedcount;
        bool taken;
    };
    const uint64_t own = static_cast<uint64_t>(getpid());
    const Row rows[] = {
        {"own-failed", own, 2, 3, true},
        {"own-limit", own, 2, 4, false},
        {"own-running", own, 1, 0, false},
        {"other-process", own + 1, 2, 1, false},
    };
    for (const Row& r : rows) {
        script(r.key, "{\"code\":0}");
        PHISTORYINFO record = std::make_shared<historyinfo>(0, kNow - 60, s_plain->url(std::string("/svc/") + r.key),
                                                            recording(std::string(r.key) + ".mp4", "x"));
        record->transid = std::string("t-") + r.key;
        record->pid = r.pid;
        record->status = r.status;
        record->failedcount = r.failedcount;
        ASSERT_TRUE(getHistoryInfoDb().insertRecord(record));
    }
    // The start-up scan takes none of them; the first periodic one the own failed row.
    startManager(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(requests("own-failed").size(), 0u);
    ASSERT_TRUE(waitFor([&] { return !findRow("t-own-failed"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(requests(r.key).size(), r.taken ? 1u : 0u);
        EXPECT_EQ(findRow(std::string("t-") + r.key) == nullptr, r.taken);
    }
}

TEST_F(UploadTest, AnythingButARegularFileIsNotSentAndNotTouched) {
    const std::string folder = m_dir + "/a-folder.mp4";
    ::mkdir(folder.c_str(), 0700);
    writeFile(folder + "/inside", "keep");
    const std::string fifo = m_dir + "/a-fifo.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* key;
        std::string path;
    };
    const Case cases[] = {{"missing", m_dir + "/nothing.mp4"}, {"folder", folder}, {"fifo", fifo}};
    startManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        script(c.key, "{\"code\":0}");
        handOver(std::string("t-") + c.key, s_plain->url(std::string("/svc/") + c.key), c.path);
        EXPECT_TRUE(waitFor([&] { return !findRow(std::string("t-") + c.key); }));
        EXPECT_EQ(requests(c.key).size(), 0u);
    }
    EXPECT_EQ(readFile(folder + "/inside"), "keep");
    struct stat st {};
    EXPECT_EQ(::stat(fifo.c_str(), &st), 0);
}

TEST_F(UploadTest, ReportCarriesNoticeTimesAndCheckValue) {
    struct Case {
        const char* key;
        int notice;
        const char* suffix;
        time_t sessionStart;    // as the controller gives it
        time_t starttime;       // reported
        int64_t remoteseconds;  // reported
    };
    const Case cases[] = {
        {"report3", 3, "", kNow - 123, 0, 0},
        {"report4", 4, "?from=page", kNow - 123, kNow - 123, 123},
        // The system clock was stepped back an hour since the session began.
        {"report4-clock-back", 4, "", kNow + 3600, kNow + 3600, 0},
    };
    const std::string text = "peer left & came back = 100% #1\n\xc3\xa9";
    const std::string sessionid = "s&2 x";
    startManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        script(c.key, "{\"code\":0}");
        ASSERT_TRUE(m_mgr->post_upload_record(sessionid, "id/1&x", "tag 1", s_plain->url(std::string("/svc/") + c.key + c.suffix),
                                              c.notice, text, c.sessionStart));
        ASSERT_TRUE(waitFor([&] { return requests(c.key).size() == 1; }));
        const pt::ptree got = requests(c.key);
        const pt::ptree& request = got.front().second;
        EXPECT_EQ(request.get<std::string>("method"), "GET");
        EXPECT_EQ(queryValue(request, "transid"), "tag 1");
        EXPECT_EQ(queryValue(request, "sessionid"), sessionid);
        EXPECT_EQ(queryValue(request, "identifier"), "id/1&x");
        EXPECT_EQ(queryValue(request, "timestamp"), std::to_string(kNow));
        EXPECT_EQ(queryValue(request, "rand"),
                  util::md5Hex(std::string(kRandKey) + "_" + std::to_string(kNow) + "_" + sessionid));
        EXPECT_EQ(queryValue(request, "notice"), text);
        EXPECT_EQ(queryValue(request, "remotetype"), std::to_string(c.notice));
        EXPECT_EQ(queryValue(request, "starttime"), std::to_string(c.starttime));
        EXPECT_EQ(queryValue(request, "remoteseconds"), std::to_string(c.remoteseconds));
        EXPECT_EQ(queryValue(request, "from"), *c.suffix ? "page" : "<missing>");
    }
}

TEST_F(UploadTest, ShutdownCancelsRunningTransfersAndBoundsWaitingReports) {
    script("stall", "{\"code\":0}", "stall=1");
    const std::string path = recording("stall.mp4", fileData(2000));
    startManager();
    handOver("t-stall", s_plain->url("/svc/stall"), path);
    ASSERT_TRUE(waitFor([&] { return requests("stall").size() == 1; }));
    EXPECT_FALSE(m_mgr->post_upload_record("s", "i", "t", s_plain->url("/svc/stall"), 1,
                                           std::string(upload_mgr::kMaxPendingReportBytes, 'n'), 0));
    int accepted = 0;
    for (unsigned i = 0; i < upload_mgr::kMaxPendingReports + 50; ++i)
        accepted += m_mgr->post_upload_record("s", "i", "t", s_plain->url("/svc/stall"), 1, "n", 0) ? 1 : 0;
    EXPECT_LE(accepted, static_cast<int>(upload_mgr::kMaxPendingReports));
    EXPECT_GT(accepted, 0);

    const auto before = std::chrono::steady_clock::now();
    m_mgr.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    // The attempt was cut short: its row keeps its state and the file stays.
    expectRowAndFileKept("t-stall", 1, 0, path);
}

// A stalled transfer notices its cancel only at its next progress callback,
// later than the destructor's bound here: the attempt must still not outlive
// the manager it uses.
TEST_F(UploadTest, NoAttemptOutlivesTheManagerEvenPastTheDestructorsBound) {
    const auto threads = [] {
        size_t n = 0;
        if (DIR* dir = ::opendir("/proc/self/task")) {
            while (dirent* entry = ::readdir(dir))
                n += entry->d_name[0] != '.' ? 1 : 0;
            ::closedir(dir);
        }
        return n;
    };
    script("held", "{\"code\":0}", "stall=1");
    const std::string path = recording("held.mp4", fileData(2000));
    const size_t before = threads();
    upload_mgr::Options options;
    options.scanInterval = std::chrono::hours(1);
    options.clock = [] { return kNow; };
    options.joinBound = std::chrono::milliseconds(0);
    m_mgr.reset(new upload_mgr(options));
    handOver("t-held", s_plain->url("/svc/held"), path);
    ASSERT_TRUE(waitFor([&] { return requests("held").size() == 1; }));
    m_mgr.reset();
    EXPECT_EQ(threads(), before) << "a thread of the manager outlived it";
    expectRowAndFileKept("t-held", 1, 0, path);
}

TEST_F(UploadTest, LogKeepsTheDecisionsButNeitherTheKeyNorRawControlCharacters) {
    const std::string logDir = m_dir + "/log/";
    ::mkdir(logDir.c_str(), 0700);
    loghelper::initLog(util::utf8ToWide(logDir), L"upload", 4);
    script("refused", "{\"code\":1,\"message\":\"no\\u0007bell\"}");
    script("reported", "{\"code\":0}");
    startManager();
    handOver("t-missing", s_plain->url("/svc/missing"), m_dir + "/gone.mp4", "id\x01\nx");
    handOver("t-refused", s_plain->url("/svc/refused"), recording("refused.mp4", "data"));
    ASSERT_TRUE(m_mgr->post_upload_record("s", "i", "t-report", s_plain->url("/svc/reported"), 2, "n\r", 0));
    EXPECT_TRUE(waitFor([&] { return !findRow("t-missing") && !findRow("t-refused"); }));
    EXPECT_TRUE(waitFor([&] { return requests("reported").size() == 1; }));
    m_mgr.reset();
    loghelper::shutdownLog();

    std::string log;
    if (DIR* dir = ::opendir(logDir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                log += readFile(logDir + entry->d_name);
        }
        ::closedir(dir);
    }
    for (const char* expected : {"file not found", "server return error", "upload refused, file kept",
                                 "upload success.", "id\\x01\\nx", "no\\x07bell"})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    EXPECT_EQ(log.find(kRandKey), std::string::npos);
    for (char c : {'\x01', '\x07', '\r'})
        EXPECT_EQ(log.find(c), std::string::npos) << static_cast<int>(c);
}

}  // namespace
