#include "util.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

TEST(UtilStrings, SplitKeepsEmptyPiecesAndAppends) {
    struct Case {
        std::string text;
        const char* delim;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"", ",", {""}},
        {"a,", ",", {"a", ""}},
        {"x=>y=>", "=>", {"x", "y", ""}},
        {"no delimiter", ";", {"no delimiter"}},
    };
    for (const auto& c : cases) {
        // The entry already in the vector shows that the split appends and does not clear, so a
        // caller who reuses a vector has to empty it.
        std::vector<std::string> out{"kept"};
        util::splitString(out, c.text, c.delim);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << c.text;
    }
    std::vector<std::wstring> wide;
    util::splitWString(wide, L"18600,", L",");
    EXPECT_EQ(wide, (std::vector<std::wstring>{L"18600", L""}));
}

TEST(UtilStrings, MidString) {
    EXPECT_EQ(util::getMidString("x[ab]y", "[", "]"), "ab");
    EXPECT_EQ(util::getMidString("x[ab", "[", "]"), "");
    // The closing mark is searched for behind the opening one, so a "]" that comes earlier doesn't
    // count. An empty opening mark means the start of the text, while an empty closing mark gives
    // an empty result.
    EXPECT_EQ(util::getMidString("x]a[b", "[", "]"), "");
    EXPECT_EQ(util::getMidString("abc]", "", "]"), "abc");
    EXPECT_EQ(util::getMidString("abc", "a", ""), "");
    EXPECT_EQ(util::getMidString("abc", "z", "c"), "");
}

TEST(UtilStrings, UrlCoding) {
    EXPECT_EQ(util::urlEncode("a b&~"), "a+b%26~");
    EXPECT_EQ(util::urlEncode("\xe4\xb8\xad-._"), "%E4%B8%AD-._");
    struct Case {
        std::string in, out;
    };
    // A percent sign with fewer than two characters after it stays as it is. Two characters that
    // are not hex digits are still consumed and give the byte 0xff. The result is not decoded
    // again, so "100%25" ends as "100%".
    const Case decode[] = {
        {"%41", "A"},     {"a+b", "a b"},    {"%zz", "\xff"},   {"%4", "%4"},
        {"%", "%"},       {"ab%", "ab%"},    {"x%4", "x%4"},    {"%e4%B8%ad", "\xe4\xb8\xad"},
        {"100%25", "100%"},
    };
    for (const auto& c : decode) {
        EXPECT_EQ(util::urlDecode(c.in), c.out) << c.in;
    }
    EXPECT_EQ(util::hexPairToByte('f', 'F'), 0xFF);
    EXPECT_EQ(util::hexPairToByte('0', 'a'), 0x0A);
}

TEST(UtilStrings, NumbersCarryNoGrouping) {
    // The locale takes ownership of the new facet and deletes it with its last copy.
    std::locale old = std::locale::global(std::locale(std::locale::classic(), new std::numpunct<char>()));
    EXPECT_EQ(util::intToString(1234567), "1234567");
    EXPECT_EQ(util::intToWString(-42000), L"-42000");
    // Leading blanks are skipped and reading stops at the first character that is no digit. Text
    // without a number gives 0, the same as a real zero.
    EXPECT_EQ(util::wtoi(L"  -123abc"), -123);
    EXPECT_EQ(util::wtoi(L"abc"), 0);
    std::locale::global(old);
}

TEST(UtilNames, Codes) {
    EXPECT_EQ(util::getConnTypeName(1), L"direct");
    EXPECT_EQ(util::getConnTypeName(8), L"p2p");
    EXPECT_EQ(util::getConnTypeName(16), L"transfer");
    EXPECT_EQ(util::getConnTypeName(3), L"default");
    EXPECT_EQ(util::getMessageName(8035), "UM_NOTICE_REMTOTE_CORE");
    EXPECT_EQ(util::getMessageName(1), "");
    EXPECT_TRUE(util::isRelayMode(eDataRelayModeRelay));
    EXPECT_FALSE(util::isRelayMode(eDataRelayModeDirect));
    // Letters simply count on from 10, so 'z' gives 35. The function doesn't reject characters
    // beyond F, and a caller has to check the range.
    EXPECT_EQ(FromHex('z'), 35);
    EXPECT_EQ(FromHex('B'), 11);
}

TEST(UtilKeys, HandshakePacketLayout) {
    const std::string tail = "800000000";
    struct Case {
        uint8_t type;
        bool command, direct;
        char kind;
    };
    // The first byte tells the kinds apart: a and b for direct, c and d for a command, e and f for
    // neither. Type 1 gives the first letter of each pair and type 0 the second.
    const Case kinds[] = {{1, true, false, 'c'}, {0, true, false, 'd'}, {1, false, false, 'e'},
                          {0, false, false, 'f'}, {1, false, true, 'a'}, {0, false, true, 'b'}};
    for (const auto& c : kinds) {
        // Made afresh for each case, because the call takes the key by reference and can change
        // it.
        std::string key = "session-key";
        std::string p = util::makeHandshakePacket(c.type, key, tail, c.command, c.direct);
        // One kind byte, the key in 64 bytes, and the nine-character tail between two pairs of
        // equals signs: 1 + 64 + 2 + 9 + 2 = 78.
        ASSERT_EQ(p.size(), 78u);
        EXPECT_EQ(p[0], c.kind);
        EXPECT_EQ(p.substr(1, 64), "session-key" + std::string(53, ' '));
        EXPECT_EQ(p.substr(65), "==800000000==");
    }
    std::string longKey(70, 'k');
    // Index 63 is the last character that survives the cut to 64, so the marker proves that
    // exactly the first 64 are kept.
    longKey[63] = 'X';
    std::string p = util::makeHandshakePacket(0, longKey, tail, true, false);
    EXPECT_EQ(p.size(), 78u);
    EXPECT_EQ(longKey.size(), 64u);  // the caller's key is cut too
    EXPECT_EQ(p.substr(1, 64), longKey);
}

TEST(UtilKeys, RelayAndChannelKeys) {
    const std::wstring id = L"room 42";  // a blank in the identifier
    const std::string digest = util::md5Hex(util::wideToGbk(id));

    std::string timed = util::makeRelayKey(id, 7, true);
    EXPECT_EQ(timed.size(), 64u);  // the time and the random part push the blank past the cut
    // The leading 2 marks the timed form, followed by the number 7 as four hex digits. Without the
    // time the mark is 1, and 255 becomes "100ff_".
    EXPECT_EQ(timed.substr(0, 6), "20007_");
    EXPECT_EQ(timed.substr(timed.size() - 32), digest);

    std::string withBlankRelay = util::makeRelayKey(id, 7, false);
    // The front part is "10007_", eight digits and "room 42", 21 characters in all, so the blank
    // lies inside the 32 that are kept. Removing it after the padding leaves 31, and the digest
    // adds 32.
    EXPECT_EQ(withBlankRelay.size(), 63u);  // padded first, then the blank is removed
    EXPECT_EQ(withBlankRelay.find(' '), std::string::npos);

    std::string plain = util::makeRelayKey(L"abc", 255, false);
    EXPECT_EQ(plain.size(), 64u);
    EXPECT_TRUE(std::regex_match(plain.substr(0, 32), std::regex("100ff_[0-9]{8}abc#+"))) << plain;

    std::string channel = util::makeChannelKey(true, 3, 4, L"abc", -2);
    EXPECT_EQ(channel.size(), 64u);
    // The text before the fill has 12 characters, so 20 fill characters bring it to 32. The last
    // argument, -2, comes second in the key, ahead of 3 and 4.
    EXPECT_EQ(channel.substr(0, 32), "1_-2_3_4_abc" + std::string(20, util::kChannelKeyFill));
    EXPECT_NE(util::kChannelKeyFill, util::kRelayKeyFill);

    std::string cut = util::makeChannelKey(false, 1, 2, std::wstring(40, L'z'), 9);
    // The eight characters of the prefix leave room for 24 of the 40 letters; the rest of the
    // identifier is cut off.
    EXPECT_EQ(cut.substr(0, 32), "0_9_1_2_" + std::string(24, 'z'));

    std::string withBlank = util::makeChannelKey(false, 1, 2, L"a b", 9);
    // The packet is built from a copy, so withBlank still has its own length of 63 when it is
    // checked. The packet pads the short key to 64 and keeps its size of 78.
    std::string key = withBlank;
    std::string packet = util::makeHandshakePacket(1, key, "800000000", false, true);
    EXPECT_EQ(withBlank.size(), 63u);
    EXPECT_EQ(packet.size(), 78u);
}

TEST(UtilKeys, SessionId) {
    std::string tag = util::makeSessionId(L"abc", 1, 7);
    // Twelve digits of the identifier's MD5, eight decimal digits, then a dash, the 1, and the 7
    // padded to four places.
    EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{12}[0-9]{8}-10007"))) << tag;
    EXPECT_EQ(tag.substr(0, 12), util::md5Hex("abc").substr(0, 12));
}

class UtilFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = getenv("HOME") ? getenv("HOME") : "";
        m_home = testkit::makeTempDir("utilhome");
        setenv("HOME", m_home.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", m_old.c_str(), 1);
        fs::remove_all(m_home);
    }
    std::string m_home, m_old;
};

TEST_F(UtilFiles, HomeFoldersAndFileChecks) {
    EXPECT_EQ(util::getHomeDirA(), m_home + "/");
    std::wstring sub = util::getHomeSubDir(L"Kavlinremote");
    EXPECT_EQ(util::wideToUtf8(sub), m_home + "/Kavlinremote/");
    EXPECT_TRUE(fs::is_directory(m_home + "/Kavlinremote"));
    EXPECT_EQ(util::getHomeSubDir(L"Kavlinremote"), sub);  // exists already: nothing made
    EXPECT_FALSE(util::isFileExist(sub));                   // a directory is not a file

    std::string file = m_home + "/f.txt";
    FILE* f = fopen(file.c_str(), "w");
    fclose(f);
    EXPECT_TRUE(util::isFileExistA(file));
    EXPECT_TRUE(util::delFile(util::utf8ToWide(file), "t"));
    EXPECT_FALSE(util::isFileExistA(file));

    // a file in the way of the folder: the error reaches the caller
    std::string blocker = m_home + "/blocked";
    fclose(fopen(blocker.c_str(), "w"));
    EXPECT_THROW(util::getHomeSubDir(L"blocked"), fs::filesystem_error);
}

TEST_F(UtilFiles, DelFileOfMissingPathTriesThreeTimes) {
    auto start = std::chrono::steady_clock::now();
    // A delete that fails is not reported at once: the call blocks its thread for at least 1150 ms
    // before it returns false. Callers on a thread that must stay responsive have to allow for
    // that.
    EXPECT_FALSE(util::delFile(L"/nonexistent/dir/file", "t"));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(ms.count(), 1150);
    EXPECT_LT(ms.count(), 3000);
}

TEST(UtilPaths, ExecutableFolders) {
    std::string exe = util::getExePathA();
    EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
    std::string dir = util::getExeDirA();
    EXPECT_EQ(dir, fs::path(exe).parent_path().string());
    // The Resources folder is a sibling of the folder that holds the executable, so /x/bin/app
    // leads to /x/Resources/.
    EXPECT_EQ(util::wideToUtf8(util::getResourcesDir()), fs::path(dir).parent_path().string() + "/Resources/");
    EXPECT_EQ(util::wideToUtf8(util::getAppName()), fs::path(exe).stem().string());
}

TEST(UtilNetwork, ResolveDomain) {
    std::string ip = "unchanged";
    EXPECT_TRUE(util::resolveDomain("localhost", ip));
    // Only the first part is compared, because the whole 127 network is loopback.
    EXPECT_EQ(ip.substr(0, 4), "127.");
    ip = "unchanged";
    // The .invalid domain is reserved and never resolves. On failure the out value must keep its
    // old content.
    EXPECT_FALSE(util::resolveDomain("no-such-host.invalid", ip));
    EXPECT_EQ(ip, "unchanged");
    EXPECT_TRUE(util::isProcessAlive(123456));
    EXPECT_EQ(util::readIniInt(L"set", L"force_external_file", 5, L"x"), 0);
}

TEST(UtilTime, Clock) {
    uint64_t a = util::getCurrentMs();
    util::sleepMs(20);
    uint64_t b = util::getCurrentMs();
    // Leaves one millisecond of slack below the 20 that were slept, and sets no upper limit, since
    // a busy machine may wake the thread late.
    EXPECT_GE(b - a, 19u);
    EXPECT_EQ(util::formatNow("%Y").size(), 4u);
}

}  // namespace
