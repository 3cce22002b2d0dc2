// The file-transfer launcher against the fake file-transfer program: its
// command line, the channel text it sends, and its password handling.

#include "LauncherTestSupport.h"

#include "vncwrapper/FileTransferWrapper.h"

#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <gtest/gtest.h>

using namespace launcher_test;

namespace {

class TransferLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.open(0));
        transfer.SetAgentInfo(0, L"sess-f", 7);
    }
    void TearDown() override { transfer.Stop(); }
    eStartExternalResult start() { return transfer.Start("test", L"127.0.0.1", listener.port(), 21000, 512); }
    void loadSettings(const std::string& body) {
        const std::string ini = env.dir() + "/serverset.ini";
        std::ofstream(ini) << "[set]\nversion = 1.0.0.2\n" << body;
        ASSERT_TRUE(remote_config::getInstance().load(ini));
    }

    FakeEnv env;
    Listener listener;
    CFileTransferWrapper transfer;
};

TEST_F(TransferLauncher, StartsWithTheExactCommandLineAndTheProgramNamesItsSession) {
    loadSettings("");
    EXPECT_EQ(start(), eStartExternalSuccess);
    ASSERT_TRUE(waitFor([&] { return env.launches("pelliwick").size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(env.launches("pelliwick")[0].argv,
              (std::vector<std::string>{"ftp://anonymous:4058126@127.0.0.1:21000", "-l=ask",
                                        "-p=" + std::to_string(listener.port()), "-i=7", "-m=512"}));
    ASSERT_TRUE(waitFor([&] { return listener.received().size() >= 20; }, std::chrono::seconds(10)));
    EXPECT_EQ(listener.received(), "7_21000_21007_000000");
}

TEST_F(TransferLauncher, ReturnsSuccessEvenWhenTheProgramExitsAtOnce) {
    env.set("FAKE_PELLIWICK_MODE", "exit");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(start(), eStartExternalSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(TransferLauncher, SecondStartEndsTheFirstProgram) {
    env.set("FAKE_PELLIWICK_MODE", "noconnect");
    ASSERT_EQ(start(), eStartExternalSuccess);
    ASSERT_TRUE(waitFor([&] { return env.launches("pelliwick").size() == 1; }, std::chrono::seconds(5)));
    ASSERT_EQ(start(), eStartExternalSuccess);
    ASSERT_TRUE(waitFor([&] { return env.launches("pelliwick").size() == 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE(waitFor([&] { return processGone(env.launches("pelliwick")[0].pid); }, std::chrono::seconds(3)));
}

TEST_F(TransferLauncher, PasswordComesFromTheSettingStaysOneArgumentAndNeverReachesTheLog) {
    const std::string logs = testkit::makeTempDir("transfer_log");
    loghelper::initLog(util::utf8ToWide(logs + "/"), L"transfer", loghelper::Debug);
    loadSettings("ftpAnonymousPassword = p w@x:y\n");
    EXPECT_EQ(start(), eStartExternalSuccess);
    ASSERT_TRUE(waitFor([&] { return env.launches("pelliwick").size() == 1; }, std::chrono::seconds(5)));
    auto argv = env.launches("pelliwick")[0].argv;
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], "ftp://anonymous:p%20w%40x%3Ay@127.0.0.1:21000");
    ASSERT_TRUE(waitFor([&] { return env.hasLine("pelliwick", "url scheme=ftp user=anonymous password=p w@x:y "
                                                              "host=127.0.0.1 port=21000"); },
                        std::chrono::seconds(10)));
    transfer.Stop();
    loghelper::shutdownLog();
    loadSettings("");

    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(logs)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove_all(logs);
    EXPECT_NE(all.find("CreateInnerProcess::Start"), std::string::npos) << all;
    EXPECT_NE(all.find("ftp://anonymous:******@127.0.0.1:21000"), std::string::npos) << all;
    EXPECT_EQ(all.find("p%20w"), std::string::npos) << all;
    EXPECT_EQ(all.find("p w@x"), std::string::npos) << all;
}

}  // namespace
