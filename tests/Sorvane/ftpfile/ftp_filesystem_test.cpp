// The file-system helper and the account table, without a network.
#include "FtpFileSystem.h"
#include "FtpTestSupport.h"
#include "UserDatabase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <regex>

using testkit::TempDir;

TEST(FtpNormalizePath, CleansTextually) {
    // Pairs of input and expected result. In a rooted path, ".." at the root is dropped: of the
    // three in "/home/u//../../../etc/passwd", two remove "u" and "home" and the third has nothing
    // left to remove. A relative path keeps the ".." it can't cancel, so "a/../../b" becomes
    // "../b". A relative path that cancels out completely becomes ".", as does the empty one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {"/a//b/./c/..", "/a/b"},
        {"/../x", "/x"},
        {"/../../..", "/"},
        {"a/../../b", "../b"},
        {"../../a", "../../a"},
        {"./", "."},
        {"a/", "a"},
        {"", "."},
        {"a/..", "."},
        {"//x//", "/x"},
        {"/home/u//../../../etc/passwd", "/etc/passwd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizePath(c.first), c.second) << "path: '" << c.first << "'";
    }
}

TEST(FtpFileStat, MissingPathReadsAsNothing) {
    // The getters must give fixed defaults when there is nothing to stat. The time expected is
    // that of second 0, with the year where a recent file has its clock, and the mode has nine
    // places without a leading type letter.
    FtpFileStat status("/nonexistent/ftp/test/path");
    EXPECT_FALSE(status.exists());
    EXPECT_EQ(status.kind(), FtpFileKindUnknown);
    EXPECT_EQ(status.size(), 0);
    EXPECT_EQ(status.modeString(), "---------");
    EXPECT_EQ(status.timeText(), "Jan  1 1970");
    EXPECT_FALSE(status.isOpenableDir());
    EXPECT_EQ(status.ownerName(), "server");
    EXPECT_EQ(status.groupName(), "server");
}

TEST(FtpFileStat, KindsModesAndLinks) {
    TempDir dir;
    std::string file = dir.path() + "/f";
    // The mode is set by chmod afterwards because a file's creation mode is cut by the umask,
    // while chmod sets 0754 exactly: 7 is rwx for the owner, 5 is r-x for the group and 4 is r--
    // for others.
    ftptest::writeFile(file, "12345");
    ::chmod(file.c_str(), 0754);
    ::symlink(file.c_str(), (dir.path() + "/link").c_str());
    ::symlink((dir.path() + "/gone").c_str(), (dir.path() + "/dangling").c_str());
    ::mkfifo((dir.path() + "/fifo").c_str(), 0600);

    FtpFileStat regular(file);
    EXPECT_EQ(regular.kind(), FtpFileKindRegular);
    EXPECT_EQ(regular.size(), 5);
    EXPECT_EQ(regular.modeString(), "rwxr-xr--");
    EXPECT_TRUE(regular.ownerExec());
    EXPECT_FALSE(regular.groupWrite());
    EXPECT_TRUE(regular.otherRead());
    EXPECT_FALSE(regular.otherExec());
    EXPECT_FALSE(regular.isOpenableDir());

    // Links report their target; a dangling link does not exist.
    EXPECT_EQ(FtpFileStat(dir.path() + "/link").kind(), FtpFileKindRegular);
    EXPECT_FALSE(FtpFileStat(dir.path() + "/dangling").exists());
    // Opening this FIFO for reading would wait for a writer that doesn't exist, so its kind has to
    // be found without a blocking open.
    EXPECT_EQ(FtpFileStat(dir.path() + "/fifo").kind(), FtpFileKindFifo);
    EXPECT_EQ(FtpFileStat("/dev/null").kind(), FtpFileKindCharDevice);
    FtpFileStat directory(dir.path());
    EXPECT_EQ(directory.kind(), FtpFileKindDirectory);
    EXPECT_TRUE(directory.isOpenableDir());
}

TEST(FtpFileStat, UnreadableDirectoryIsNotOpenable) {
    // Root passes the permission checks on directories, so the expectation below would not hold
    // for it.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root opens every directory";
    }
    TempDir dir;
    std::string locked = dir.path() + "/locked";
    ::mkdir(locked.c_str(), 0300);
    // Mode 0300 lets the owner write and search but not read, and opening a directory for listing
    // needs the read right. The kind is still known, since stat needs no rights on the directory
    // itself.
    FtpFileStat status(locked);
    EXPECT_EQ(status.kind(), FtpFileKindDirectory);
    EXPECT_FALSE(status.isOpenableDir());
}

TEST(FtpFileStat, TimeTextShowsClockThisYear) {
    TempDir dir;
    std::string file = dir.path() + "/f";
    ftptest::writeFile(file, "x");
    std::string text = FtpFileStat(file).timeText();
    // A hard stop, because substr(3) below throws on a text shorter than 3 characters. The 12 are
    // 3 for the month, 3 for the day, a blank and 5 for the clock.
    ASSERT_EQ(text.size(), 12u) << text;
    // Month, day in 3 blank-filled places, blank, hour in 2 blank-filled places, zero-filled minute.
    EXPECT_TRUE(std::regex_match(text, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
                                                  "[ 0-9]{2}[0-9] [ 12][0-9]:[0-5][0-9]")))
        << "'" << text << "'";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char expected[16];
    // On the 5th at 9:07 this gives "  5  9:07". The month is left out here, as the pattern above
    // has already checked its form.
    std::snprintf(expected, sizeof(expected), "%3d %2d:%02d", local.tm_mday, local.tm_hour, local.tm_min);
    // The change time is now; allow the minute to roll over during the test.
    if (text.substr(3) != expected) {
        // A file written at 9:07:59 and compared at 9:08:00 fails the first comparison; going back
        // 60 seconds gives 9:07 again.
        now -= 60;
        localtime_r(&now, &local);
        std::snprintf(expected, sizeof(expected), "%3d %2d:%02d", local.tm_mday, local.tm_hour, local.tm_min);
    }
    EXPECT_EQ(text.substr(3), expected);
}

TEST(FtpListDirectory, EntriesSortedWithDotsAndMissingIsEmpty) {
    TempDir dir;
    auto empty = listDirectory(dir.path());
    // A hard stop, since the next lines dereference the first two entries. An empty folder still
    // lists both dots.
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty.begin()->first, ".");
    EXPECT_EQ(std::next(empty.begin())->first, "..");

    ftptest::writeFile(dir.path() + "/b", "1");
    ftptest::writeFile(dir.path() + "/B", "22");
    ::mkdir((dir.path() + "/a").c_str(), 0755);
    std::vector<std::string> names;
    for (const auto& e : listDirectory(dir.path())) {
        names.push_back(e.first);
    }
    // Names are ordered by byte value, so "B" (0x42) comes before "a" (0x61) and "b" (0x62).
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B", "a", "b"}));
    // "B" holds 2 bytes and "b" holds 1, so the size also shows that names differing in case keep
    // their own status.
    EXPECT_EQ(listDirectory(dir.path()).at("B").size(), 2);
    // The names-only listing keeps the same entries in the same order.
    EXPECT_EQ(listDirectoryNames(dir.path()), names);

    // GetCapturedStderr() ends the capture, so each of the two calls needs its own. Comparing the
    // whole text also proves that the message is printed exactly once.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(listDirectory(dir.path() + "/missing").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening directory: No such file or directory\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(listDirectoryNames(dir.path() + "/missing").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening directory: No such file or directory\n");
}

TEST(FtpUserDatabase, LoginsAndDuplicates) {
    UserDatabase users;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(users.addUser("anonymous", "4058126", "/root/", 511));
    ASSERT_TRUE(users.addUser("MyUser", "BrightKelp", "/srv/", 0x21));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Successfully added anonymous user.\nSuccessfully added user \"MyUser\".\n");

    testing::internal::CaptureStderr();
    // "ftp" was not added under that name, but it is another name for the anonymous account, which
    // is taken by now.
    EXPECT_FALSE(users.addUser("ftp", "x", "/", 1));
    EXPECT_FALSE(users.addUser("MyUser", "x", "/", 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error adding user with username \"ftp\". The username denotes the anonymous user, which is "
              "already present.\n"
              "Error adding user with username \"MyUser\". The user already exists.\n");

    struct Case {
        const char* name;
        const char* password;
        const char* root;  // nullptr: refused
    };
    // The empty name and "ftp" lead to the anonymous account, whose password is checked like any
    // other. Names are case-sensitive. The near misses change the last password character, drop it
    // or add one, so a comparison of just a common prefix would fail here. The last row shows that
    // an unknown name with an empty password gets no account.
    const Case cases[] = {
        {"anonymous", "4058126", "/root/"},
        {"ftp", "4058126", "/root/"},
        {"", "4058126", "/root/"},
        {"Anonymous", "4058126", nullptr},
        {"anonymous", "4058127", nullptr},
        {"anonymous", "", nullptr},
        {"MyUser", "BrightKelp", "/srv/"},
        {"myuser", "BrightKelp", nullptr},
        {"MyUser", "BrightKelq", nullptr},
        {"MyUser", "BrightKel", nullptr},
        {"MyUser", "BrightKelpX", nullptr},
        {"nobody", "", nullptr},
    };
    for (const auto& c : cases) {
        auto user = users.findUser(c.name, c.password);
        if (c.root == nullptr) {
            EXPECT_FALSE(user) << c.name << "/" << c.password;
        } else {
            // A hard stop, because the next line dereferences the result.
            ASSERT_TRUE(user) << c.name << "/" << c.password;
            EXPECT_EQ(user->localRoot(), c.root);
        }
    }
    // The refused second addUser() must have left the first entry as it was. The result is
    // dereferenced unchecked because the table above has already stopped the test if this login
    // fails.
    EXPECT_EQ(users.findUser("MyUser", "BrightKelp")->permissions(), 0x21);
}

TEST(FtpUserDatabase, AnonymousNames) {
    EXPECT_TRUE(UserDatabase::isAnonymousName(""));
    EXPECT_TRUE(UserDatabase::isAnonymousName("ftp"));
    EXPECT_TRUE(UserDatabase::isAnonymousName("anonymous"));
    // The match is exact: other case or a trailing blank makes it an ordinary name.
    EXPECT_FALSE(UserDatabase::isAnonymousName("FTP"));
    EXPECT_FALSE(UserDatabase::isAnonymousName("anonymous "));
}
