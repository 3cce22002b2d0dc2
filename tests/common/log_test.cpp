#include "loghelper.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) {
        if (fs::is_regular_file(e.path())) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logtestXXXXXX";
        m_dir = std::string(mkdtemp(tmpl)) + "/";
    }
    void TearDown() override {
        loghelper::shutdownLog();
        fs::remove_all(m_dir);
    }
    std::string m_dir;
};

TEST(LogNames, SeverityAndFileStem) {
    std::ostringstream os;
    os << loghelper::Fatal << '|' << loghelper::Warn << '|' << loghelper::Info << '|'
       << static_cast<loghelper::Severity_Level>(7) << '|' << static_cast<loghelper::Severity_Level>(-1);
    EXPECT_EQ(os.str(), "Fatal|Warn |Info |7|-1");
    EXPECT_EQ(loghelper::logNameForApp(L"KavlinRemote"), L"kavlinremote");
    EXPECT_EQ(loghelper::logNameForApp(L"Agent"), L"kavlinremote_agent");
    EXPECT_EQ(loghelper::toUtf8(L"\u4e2d\U0001F600"), "\xe4\xb8\xad\xf0\x9f\x98\x80");
}

TEST_F(LogFixture, RecordLayoutAndFileName) {
    loghelper::initLog(util::utf8ToWide(m_dir), L"kavlinremote", 4);
    // Logging must not depend on the global C++ locale, which a later
    // component changes.
    std::locale old = std::locale::global(std::locale::classic());
    KLOG_INFO("tag1", "Cls::method").kv("name", std::wstring(L"\u4e2d")).kv("n", 12345).kv("msg", "hello.");
    KLOG_ERROR("", "Cls::fail").kv("errCode", boost::system::error_code(2, boost::system::system_category()));
    KLOG_DEBUG("t", "Cls::dbg").kv("flag", true);
    std::locale::global(old);
    doLog(loghelper::Debug, "f.cpp", 3, "", "DLL_PROCESS_ATTACH| msg=dll loaded.|");
    doLog(loghelper::Error, "f.cpp", 9, "tg", "%s", std::string(70000, 'x').c_str());
    loghelper::shutdownLog();

    auto files = filesIn(m_dir);
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(kavlinremote\.log\.\d{4}-\d{2}-\d{2}-00000\.log)"))) << name;

    std::istringstream in(readAll(files[0]));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u);
    const std::string head = R"(\[(Info |Error|Debug)\]\[\d{2}:\d{2}:\d{2}\.\d{6}\]\[[^\]]+\])";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + R"(\[tag1\]:Cls::method\| name=中\| n=12345\| msg=hello\.\|)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + R"(\[\]\[.*log_test\.cpp:\d+\]:Cls::fail\| errCode=system:2\|)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + R"(\[t\]:Cls::dbg\| flag=1\|)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(head + R"(\[\]:DLL_PROCESS_ATTACH\| msg=dll loaded\.\|)")))
        << lines[3];
    const std::string prefix = "[tg][f.cpp:9]:";
    size_t at = lines[4].find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(lines[4].size() - at - prefix.size(), 65535u);
}

TEST_F(LogFixture, LevelFiltersRecords) {
    loghelper::initLog(util::utf8ToWide(m_dir), L"lvl", 3);
    KLOG_DEBUG("", "A::b").kv("msg", "dropped");
    KLOG_INFO("", "A::b").kv("msg", "kept");
    loghelper::shutdownLog();
    auto files = filesIn(m_dir);
    ASSERT_EQ(files.size(), 1u);
    std::string text = readAll(files[0]);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(LogFixture, RotationMovesFilesToBackupAndRestartContinuesCounter) {
    const std::wstring folder = util::utf8ToWide(m_dir);
    loghelper::initLog(folder, L"rot", 4, 300);
    for (int i = 0; i < 12; ++i) {
        KLOG_INFO("", "R::w").kv("i", i).kv("msg", std::string(100, 'r'));
    }
    loghelper::shutdownLog();
    auto backups = filesIn(m_dir + "rot_bak/");
    ASSERT_GE(backups.size(), 2u);
    std::regex pattern(R"(rot\.log\.\d{4}-\d{2}-\d{2}-(\d{5})\.log)");
    int highest = -1;
    for (auto& b : backups) {
        std::smatch m;
        std::string n = b.filename().string();
        ASSERT_TRUE(std::regex_match(n, m, pattern)) << n;
        highest = std::max(highest, std::stoi(m[1]));
    }
    // the file being written at the end stays in the log folder
    auto current = filesIn(m_dir);
    ASSERT_EQ(current.size(), 1u);

    // a restart numbers its files after what the backup folder holds
    fs::remove(current[0]);
    loghelper::initLog(folder, L"rot", 4, 300);
    KLOG_INFO("", "R::w").kv("msg", "after restart");
    loghelper::shutdownLog();
    current = filesIn(m_dir);
    ASSERT_EQ(current.size(), 1u);
    std::smatch m;
    std::string n = current[0].filename().string();
    ASSERT_TRUE(std::regex_match(n, m, pattern)) << n;
    EXPECT_GT(std::stoi(m[1]), highest);
}

}  // namespace

namespace {

TEST(LogFallback, StandardErrorWhenNoFolder) {
    testing::internal::CaptureStderr();
    KLOG_INFO("x", "Before::init").kv("msg", "not kept");
    loghelper::initStderrLog(4);
    KLOG_WARN("x", "After::init").kv("msg", "kept");
    loghelper::shutdownLog();
    KLOG_INFO("x", "After::shutdown").kv("msg", "not kept");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("not kept"), std::string::npos) << err;
    EXPECT_NE(err.find("[Warn ]"), std::string::npos) << err;
    EXPECT_NE(err.find("[x]:After::init| msg=kept|"), std::string::npos) << err;
}

}  // namespace
