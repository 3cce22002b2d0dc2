#include "log_rate_bound.h"
#include "loghelper.h"
#include "util.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Returns the whole content as it is at the time of the call. A file that can't be opened gives an
// empty string, not an error, so callers check for expected text.
std::string readAll(const fs::path& p) {
    std::ifstream in(p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lists just the regular files directly inside dir, so a count of the log folder leaves out the
// files below rot_bak. A folder that doesn't exist gives an empty list.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) {
        if (fs::is_regular_file(e.path())) out.push_back(e.path());
    }
    // The directory iterator promises no order; sorting makes index 0 and comparisons between two
    // listings stable.
    std::sort(out.begin(), out.end());
    return out;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = testkit::makeTempDir("logtest") + "/";
    }
    void TearDown() override {
        loghelper::shutdownLog();
        fs::remove_all(m_dir);
    }
    std::string m_dir;
};

// Names are padded to five characters so that columns line up, and a value without a name prints
// as its number. An application name is lower-cased and put behind "kavlinremote_", unless it is
// that name itself.
TEST(LogNames, SeverityAndFileStem) {
    std::ostringstream os;
    os << loghelper::Fatal << '|' << loghelper::Warn << '|' << loghelper::Info << '|'
       << static_cast<loghelper::Severity_Level>(7) << '|' << static_cast<loghelper::Severity_Level>(-1);
    EXPECT_EQ(os.str(), "Fatal|Warn |Info |7|-1");
    EXPECT_EQ(loghelper::logNameForApp(L"KavlinRemote"), L"kavlinremote");
    EXPECT_EQ(loghelper::logNameForApp(L"Agent"), L"kavlinremote_agent");
    // The second character lies above U+FFFF and must come out as one four-byte UTF-8 sequence,
    // after the three bytes of the first.
    EXPECT_EQ(loghelper::toUtf8(L"\u4e2d\U0001F600"), "\xe4\xb8\xad\xf0\x9f\x98\x80");
}

TEST_F(LogFixture, RecordLayoutAndFileName) {
    // Level 4 lets Debug records through, which the count of five lines below relies on; with
    // level 3 they are dropped, as LevelFiltersRecords shows.
    loghelper::initLog(util::utf8ToWide(m_dir), L"kavlinremote", 4);
    // Logging must not depend on the global C++ locale, which a later
    // component changes.
    std::locale old = std::locale::global(std::locale::classic());
    KLOG_INFO("tag1", "Cls::method").kv("name", std::wstring(L"\u4e2d")).kv("n", 12345).kv("msg", "hello.");
    KLOG_ERROR("", "Cls::fail").kv("errCode", boost::system::error_code(2, boost::system::system_category()));
    KLOG_DEBUG("t", "Cls::dbg").kv("flag", true);
    std::locale::global(old);
    doLog(loghelper::Debug, "f.cpp", 3, "", "DLL_PROCESS_ATTACH| msg=dll loaded.|");
    // The message is longer than a record can hold. It is cut to 65535 characters, and the record
    // is still written.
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
    // The source position in brackets belongs to the two Error records. The Info and Debug records
    // go from the tag straight to the colon, even when the tag is empty. An error code is shown as
    // category and value, here system:2.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + R"(\[\]\[.*log_test\.cpp:\d+\]:Cls::fail\| errCode=system:2\|)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(head + R"(\[t\]:Cls::dbg\| flag=1\|)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(head + R"(\[\]:DLL_PROCESS_ATTACH\| msg=dll loaded\.\|)")))
        << lines[3];
    const std::string prefix = "[tg][f.cpp:9]:";
    // The time and thread fields before the prefix vary, so its position is searched for. What
    // follows it up to the end of the line is the message, whose length is then compared.
    size_t at = lines[4].find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(lines[4].size() - at - prefix.size(), 65535u);
}

TEST_F(LogFixture, ControlCharactersOfValuesCannotForgeRecords) {
    loghelper::initLog(util::utf8ToWide(m_dir), L"esc", 4);
    struct Case {
        const char* name;
        std::string value;
        // The value as it must appear in the file. Control characters become visible escapes,
        // while UTF-8 bytes and a backslash already in the value pass unchanged. The case with a
        // nul gives its length of 9 explicitly, because construction from a plain literal would
        // stop at the nul.
        std::string shown;
    } cases[] = {
        {"line feed", "a\n[Error][00:00:00.000000][1][]:forged| msg=x|", "a\\n[Error][00:00:00.000000][1][]:forged| msg=x|"},
        {"carriage return", "a\rb", "a\\rb"},
        {"nul and others", std::string("a\0b\x01\x1b[2J\x7f", 9), "a\\x00b\\x01\\x1b[2J\\x7f"},
        {"tab", "a\tb", "a\\tb"},
        {"utf-8 and backslash stay", "\xe4\xb8\xad\\n", "\xe4\xb8\xad\\n"},
    };
    for (const auto& c : cases) KLOG_INFO("", "E::w").kv("v", c.value).kv("msg", c.name);
    // Wide strings, single characters and literals take other overloads or conversions than
    // std::string, and must be escaped all the same. The doLog call below checks this for an
    // argument put in through %s.
    KLOG_INFO("", "E::w").kv("v", std::wstring(L"w\nx")).kv("c", '\n').kv("p", "lit\r").kv("msg", "wide");
    doLog(loghelper::Info, "f.cpp", 1, "", "d|%s|", "x\ny");
    loghelper::shutdownLog();

    auto files = filesIn(m_dir);
    ASSERT_EQ(files.size(), 1u);
    std::istringstream in(readAll(files[0]));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // One line for each record. A line feed that got through unescaped would raise this count, and
    // the indexing below depends on it being exact.
    ASSERT_EQ(lines.size(), std::size(cases) + 2) << readAll(files[0]);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string expected = std::string("]:E::w| v=") + cases[i].shown + "| msg=" + cases[i].name + "|";
        EXPECT_NE(lines[i].find(expected), std::string::npos) << cases[i].name << ": " << lines[i];
    }
    EXPECT_NE(lines[std::size(cases)].find("v=w\\nx| c=\\n| p=lit\\r| msg=wide|"), std::string::npos);
    EXPECT_NE(lines[std::size(cases) + 1].find("]:d|x\\ny|"), std::string::npos) << lines.back();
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
    // The last argument limits the file size. Each of the twelve records carries a value of 100
    // characters, so a limit of 300 is passed several times and at least two files move to the
    // backup folder.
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
        // The captured five digits are read as a decimal number, so 00004 counts as 4. Starting
        // from -1 lets a file numbered 00000 set the maximum.
        highest = std::max(highest, std::stoi(m[1]));
    }
    // the file being written at the end stays in the log folder
    auto current = filesIn(m_dir);
    ASSERT_EQ(current.size(), 1u);

    // A restart numbers its files after what the backup folder holds; the
    // file the last run left, which has the next number, is continued.
    const fs::path leftover = current[0];
    const std::string before = readAll(leftover);
    ASSERT_NE(before.find("i=11|"), std::string::npos);
    // The larger limit leaves room for one more record in the leftover file. With 300 the new
    // record could cause another rotation, and the checks for the same file and an unchanged
    // backup count would fail.
    loghelper::initLog(folder, L"rot", 4, 1000);
    KLOG_INFO("", "R::w").kv("msg", "after restart");
    loghelper::shutdownLog();
    current = filesIn(m_dir);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0], leftover);
    std::smatch m;
    std::string n = current[0].filename().string();
    ASSERT_TRUE(std::regex_match(n, m, pattern)) << n;
    EXPECT_EQ(std::stoi(m[1]), highest + 1);
    const std::string after = readAll(leftover);
    // The old content must still be the exact beginning of the file, which shows that the restart
    // appended and did not truncate. The next search starts behind it, so only newly written text
    // can match.
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_NE(after.find("msg=after restart|", before.size()), std::string::npos) << after;
    EXPECT_EQ(filesIn(m_dir + "rot_bak/").size(), backups.size());
}

TEST_F(LogFixture, UnusableLogFolderFallsBackToStandardError) {
    const std::string today = util::formatNow("%Y-%m-%d");
    struct Case {
        const char* name;
        // Either hook may be nullptr, which makes an empty std::function that tests false in the
        // loop below.
        std::function<void(const std::string& dir)> before;  // before the set-up
        std::function<void(const std::string& dir)> after;   // after it
    } cases[] = {
        {"a file in place of the backup folder",
         [](const std::string& d) { std::ofstream(d + "lg_bak"); }, nullptr},
        {"a folder named like the day's log file",
         [&](const std::string& d) { fs::create_directories(d + "lg.log." + today + "-00000.log"); }, nullptr},
        {"the backup folder replaced by a file before a rotation", nullptr,
         [](const std::string& d) {
             // The folder has to go first, since a file can't be created under the name of an
             // existing directory. The log is already running here, so the failure shows up at the
             // next rotation.
             fs::remove_all(d + "lg_bak");
             std::ofstream(d + "lg_bak");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and each leaves its obstacle behind, so the folder is
        // rebuilt for the next one.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        if (c.before) c.before(m_dir);
        // Capturing starts before initLog because the first two cases already fail during the
        // set-up, and the notice about the fallback would otherwise be missed.
        testing::internal::CaptureStderr();
        loghelper::initLog(util::utf8ToWide(m_dir), L"lg", 4, 300);
        if (c.after) c.after(m_dir);
        // Six records of over 100 characters pass the limit of 300, which forces the rotation that
        // the third case needs. The last one, i=5, must reach standard error in every case.
        for (int i = 0; i < 6; ++i) KLOG_INFO("", "F::w").kv("i", i).kv("msg", std::string(100, 'f'));
        doLog(loghelper::Debug, "f.cpp", 1, "", "DLL_PROCESS_ATTACH| msg=dll loaded.|");
        KLOG_WARN("", "F::w").kv("msg", "still logging");
        loghelper::shutdownLog();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("records go to standard error.|"), std::string::npos) << err;
        EXPECT_NE(err.find("DLL_PROCESS_ATTACH"), std::string::npos) << err;
        EXPECT_NE(err.find("F::w| msg=still logging|"), std::string::npos) << err;
        EXPECT_NE(err.find("i=5|"), std::string::npos) << err;
    }
}

}  // namespace

namespace {

// Records written before the set-up or after the shutdown are dropped silently. Both carry the
// text "not kept", so one search covers the two of them.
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

// Records caused from outside: the first few of a kind each second, then one
// summary with the count once that second has passed.
TEST(LogRateBound, FirstFewEachSecondThenOneSummary) {
    uint64_t now = 5000;
    log_rate_bound bound(3, [&now] { return now; });
    std::vector<log_rate_bound::Summary> summaries;
    auto written = [&](unsigned kind, int n) {
        int count = 0;
        for (int i = 0; i < n; ++i) count += bound.admit(kind, summaries) ? 1 : 0;
        return count;
    };
    EXPECT_EQ(written(8038, 10), 3);
    EXPECT_EQ(written(8042, 2), 2);  // each kind has its own share
    EXPECT_TRUE(summaries.empty());
    now += 999;
    EXPECT_EQ(written(8038, 1), 0);
    EXPECT_TRUE(summaries.empty());
    // The second has passed: another kind's record brings the summary, once.
    now += 1;
    EXPECT_EQ(written(8042, 1), 1);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].kind, 8038u);
    EXPECT_EQ(summaries[0].left_out, 8u);
    EXPECT_EQ(written(8038, 4), 3);
    EXPECT_EQ(summaries.size(), 1u);

    // A flood that stops: its count is due once its second has passed,
    // without another record of any kind.
    now += 1000;
    EXPECT_EQ(written(8038, 7), 3);
    summaries.clear();  // the second before's count came with the first of these
    bound.due(summaries);
    EXPECT_TRUE(summaries.empty());
    now += 1000;
    bound.due(summaries);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].left_out, 4u);
    bound.due(summaries);
    EXPECT_EQ(summaries.size(), 1u);

    // Kinds from outside are many: beyond the table's size they share one share.
    summaries.clear();
    int extra = 0;
    for (unsigned kind = 1; kind <= 200; ++kind) extra += written(100000 + kind, 1);
    EXPECT_LT(extra, static_cast<int>(log_rate_bound::kMaxKinds) + 3);
}

}  // namespace
