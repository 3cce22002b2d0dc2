/*
 * Checks the MD5 class against published digests, and the text conversions in util against the
 * system's iconv and md5sum. Input reaches the class in one piece, in several updates or from a
 * file stream, and must give the same digest each way. Several tests reuse the digests of "abc"
 * and of the empty string from the table of vectors.
 */
#include "md5.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Vector {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcVectorsWholeAndSplitAtEveryPoint) {
    for (const auto& v : kRfcVectors) {
        const std::string in(v.input);
        EXPECT_EQ(MD5(in).toString(), v.digest) << in;
        // The cuts at 0 and at the full length make one of the two updates empty, which must not
        // change the digest. The longest vector has 80 characters, so its cuts fall on both sides
        // of the 64-byte block boundary.
        for (size_t cut = 0; cut <= in.size(); ++cut) {
            MD5 md5;
            md5.update(in.substr(0, cut));
            md5.update(in.substr(cut));
            ASSERT_EQ(md5.toString(), v.digest) << in << " cut at " << cut;
        }
    }
}

TEST(Md5, DigestTwiceAndUpdateAfterDigest) {
    MD5 md5(std::string("ab"));
    const std::string first = md5.toString();
    EXPECT_EQ(md5.toString(), first);
    // Reading the digest must leave the running state open: "ab" followed by "c" has to give the
    // digest of "abc".
    md5.update(std::string("c"));
    EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, LongInputAcrossBlocks) {
    // one million "a": the classic long vector
    MD5 md5;
    const std::string chunk(1000, 'a');
    // A chunk of 1000 bytes is 15 blocks of 64 and 40 bytes over, so most updates start with a
    // partly filled block.
    for (int i = 0; i < 1000; ++i) {
        md5.update(chunk);
    }
    EXPECT_EQ(md5.toString(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FileStreams) {
    char path[] = "/tmp/md5testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data(5000, 'x');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    std::ifstream in(path, std::ios::binary);
    MD5 fromFile(in);
    EXPECT_EQ(fromFile.toString(), MD5(data).toString());
    // The constructor that reads a stream also closes it, so a caller can't go on using the stream
    // without opening it again.
    EXPECT_FALSE(in.is_open());
    unlink(path);

    std::ifstream missing("/nonexistent/file/for/md5");
    // A stream that failed to open is treated as empty input and gives the digest of the empty
    // string, so the digest alone doesn't tell a missing file from an empty one.
    EXPECT_EQ(MD5(missing).toString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, GbkDigestOfChineseTextMatchesIconv) {
    const std::wstring text = L"\u8fdc\u7a0b\u684c\u9762\u4f1a\u8bdd";  // a Chinese session name
    const std::string utf8 = util::wideToUtf8(text);
    std::string cmd = "printf '%s' '" + utf8 + "' | iconv -f UTF-8 -t GBK | md5sum";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {0};
    ASSERT_NE(fgets(buf, sizeof(buf), p), nullptr);
    pclose(p);
    // md5sum prints 32 hex digits followed by a file name column, so only the digits are kept.
    const std::string expected(buf, 32);
    EXPECT_EQ(util::md5Hex(util::wideToGbk(text)), expected);
    EXPECT_EQ(util::wideToGbk(text).size(), 12u);  // two bytes a character in GBK
    EXPECT_EQ(util::gbkToWide(util::wideToGbk(text)), text);
}

TEST(Md5, BytesToHex) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Small values keep their leading zero, so 0x0f gives "0f" and the text is always two digits a
    // byte.
    EXPECT_EQ(MD5::bytesToHexString(bytes, 4), "000fa0ff");
}

}  // namespace
