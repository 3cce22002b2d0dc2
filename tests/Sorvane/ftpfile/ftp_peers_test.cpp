// Real FTP clients against the server: curl (with and without EPSV), the
// standard Python client and lftp, with files up to 100 MiB checked by digest.
#include "FtpFileStat.h"
#include "FtpTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

using namespace ftptest;

namespace {

const uint64_t kMiB = 1048576;
// The map is walked in key order, f0, f100m, f1m, f2m, so SetUp() gives them the seeds 1, 2, 3 and
// 4 in that order. The sizes cover an empty file, whole mebibytes and a long transfer.
const std::map<std::string, uint64_t> kSizes = {
    {"f0", 0}, {"f1m", kMiB}, {"f2m", 2 * kMiB}, {"f100m", 100 * kMiB}};

// The server, the big files (made once per run) and a client-side folder.
class PeersEnvironment : public testing::Environment {
public:
    // Runs before the first test. The first get() starts the server, and the files go straight
    // into its root, so clients see them under /big. The digests are taken here once, from the
    // originals, and later transfers are compared with them.
    void SetUp() override {
        auto& harness = ServerHarness::get();
        ::mkdir((harness.home() + "/big").c_str(), 0755);
        uint32_t seed = 1;
        for (const auto& f : kSizes) {
            makeFile(harness.home() + "/big/" + f.first, f.second, seed++);
            digests[f.first] = sha256(harness.home() + "/big/" + f.first);
        }
    }
    // Stops the server after the last test, while the test program is still fully alive, instead
    // of leaving it to the destruction of statics.
    void TearDown() override { ServerHarness::get().shutdown(); }
    static std::map<std::string, std::string> digests;
};
std::map<std::string, std::string> PeersEnvironment::digests;
// The variable exists just so that registration happens during static initialization, before the
// tests run. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PeersEnvironment);

std::string home() {
    return ServerHarness::get().home();
}

// The path follows the port directly, so it has to start with a slash.
std::string url(const std::string& path, const std::string& login = "anonymous:4058126") {
    return "ftp://" + login + "@127.0.0.1:" + std::to_string(ServerHarness::get().port()) + path;
}

std::string curl(bool epsv) {
    // curl gives up by itself after 100 seconds and reports why; the outer limit of 120 ends a
    // curl that hangs regardless. curl tries EPSV first unless told not to. Each variant ends in a
    // blank so that callers can append arguments.
    return std::string("timeout 120 curl -sS --max-time 100 ") + (epsv ? "" : "--disable-epsv ");
}

}  // namespace

class CurlTransfer : public testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(CurlTransfer, DownloadAndUploadKeepTheDigest) {
    const std::string name = std::get<0>(GetParam());
    const bool epsv = std::get<1>(GetParam());
    TempDir local;
    const std::string mode = epsv ? "epsv" : "pasv";

    CommandResult down = run(curl(epsv) + "-o " + local.path() + "/got " + url("/big/" + name));
    // A hard stop: after a failed download a digest comparison would add nothing to curl's own
    // message.
    ASSERT_EQ(down.exitCode, 0) << down.output;
    EXPECT_EQ(sha256(local.path() + "/got"), PeersEnvironment::digests[name]);

    ::mkdir((home() + "/curl-up").c_str(), 0755);
    // The mode and the size are both in the name, as in /curl-up/epsv-f1m, so no case can pass on
    // a file uploaded by another. The folder is shared, and mkdir simply fails once it exists.
    const std::string target = "/curl-up/" + mode + "-" + name;
    CommandResult up = run(curl(epsv) + "-T " + home() + "/big/" + name + " " + url(target, "MyUser:BrightKelp"));
    ASSERT_EQ(up.exitCode, 0) << up.output;
    EXPECT_EQ(sha256(home() + target), PeersEnvironment::digests[name]);
}

// Four sizes by two modes give 8 tests.
INSTANTIATE_TEST_SUITE_P(Sizes, CurlTransfer,
                         testing::Combine(testing::Values("f0", "f1m", "f2m", "f100m"), testing::Bool()),
                         [](const testing::TestParamInfo<CurlTransfer::ParamType>& info) {
                             // Yields names such as f1m_epsv. They must be unique and may hold
                             // just letters, digits and underscores.
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_epsv" : "_pasv");
                         });

TEST(CurlCommands, ListingsQuotesAppendAndActiveMode) {
    ::mkdir((home() + "/cq").c_str(), 0755);
    writeFile(home() + "/cq/a.txt", "abc");
    TempDir local;
    writeFile(local.path() + "/tail", "-tail");
    struct Case {
        std::string args;
        int exitCode;
        std::string mustContain;
    };
    // The order matters, as the cases share files: a.txt must still have 3 bytes for the first
    // listing and the length check, and is appended to later; "moved" is made by one case and
    // removed by the next. The leading newline before a.txt asks for the name at the start of a
    // line, which a long listing doesn't give. In curl's codes, 21 is a refused quote command, 30
    // a failed active-mode set-up and 67 a denied login.
    const std::vector<Case> cases = {
        {url("/cq/"), 0, "     3 "},
        {"-l " + url("/cq/"), 0, "\na.txt"},
        {"-I " + url("/cq/a.txt"), 0, "Content-Length: 3"},
        {"-Q 'MKD /cq/made' -Q 'RNFR /cq/made' -Q 'RNTO /cq/moved' " + url("/cq/"), 0, " moved"},
        {"-Q 'RMD /cq/moved' -Q 'DELE /cq/nothing' " + url("/cq/"), 21, ""},
        {"--append -T " + local.path() + "/tail " + url("/cq/a.txt"), 0, ""},
        // curl sends "STOR ../cq-escape" as written; it lands inside the root.
        {"--path-as-is --ftp-method nocwd -T " + local.path() + "/tail " + url("/../cq-escape"), 0, ""},
        // Active mode is refused; curl gives up without data.
        {"-P 127.0.0.1 -o /dev/null " + url("/cq/a.txt"), 30, ""},
        {"-o /dev/null " + url("/big/", "Anonymous:4058126"), 67, ""},
    };
    for (const auto& c : cases) {
        CommandResult r = run(curl(false) + c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
        // An empty mustContain is found at position 0, so for those cases the exit code alone
        // decides.
        EXPECT_NE(r.output.find(c.mustContain), std::string::npos) << c.args << "\n" << r.output;
    }
    EXPECT_EQ(readFile(home() + "/cq/a.txt"), "abc-tail");
    EXPECT_EQ(readFile(home() + "/cq-escape"), "-tail");
    // The upload with ".." must be found inside the root, and nothing may appear in the folder
    // above it.
    EXPECT_FALSE(FtpFileStat(home() + "/../cq-escape").exists());
    // RMD ran before the DELE that failed, so the folder is gone although curl reported an error.
    EXPECT_FALSE(FtpFileStat(home() + "/cq/moved").exists());
}

TEST(PythonFtplib, FullSession) {
    CommandResult r = run(std::string("timeout 200 ") + KR_PYTHON + " " + KR_SOURCE_DIR +
                          "/tests/Sorvane/ftpfile/ftp_ftplib_client.py " +
                          std::to_string(ServerHarness::get().port()) + " " + home() + " big");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Exit code 0 is not enough: the script must also have printed this word. A client that hangs
    // is ended by timeout, which returns 124.
    EXPECT_NE(r.output.find("done"), std::string::npos) << r.output;
}

TEST(Lftp, GetPutListAndDirectories) {
    TempDir local;
    ::mkdir((home() + "/lftp").c_str(), 0755);
    // fail-exit makes lftp stop with an error at the first failed command, so exit code 0 covers
    // the whole chain. The limits on retries and waiting turn a silent server into a failure,
    // where lftp would otherwise keep trying. The script is passed in single quotes, so it can't
    // contain one.
    const std::string script =
        "set ftp:passive-mode on; set ftp:prefer-epsv no; set ftp:ssl-allow no; set net:max-retries 1; "
        "set net:timeout 20; set xfer:clobber on; set cmd:fail-exit yes; "
        "open -u MyUser,BrightKelp 127.0.0.1:" +
        std::to_string(ServerHarness::get().port()) +
        "; get /big/f2m -o " + local.path() + "/f2m; get /big/f100m -o " + local.path() +
        "/f100m; get /big/f0 -o " + local.path() + "/f0; put " + home() +
        "/big/f1m -o /lftp/f1m; cd /lftp; mkdir sub; ls; rmdir sub; cls -1 /big; quit";
    CommandResult r = run("timeout 200 lftp -c '" + script + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* name : {"f2m", "f100m", "f0"}) {
        EXPECT_EQ(sha256(local.path() + "/" + name), PeersEnvironment::digests[name]) << name;
    }
    EXPECT_EQ(sha256(home() + "/lftp/f1m"), PeersEnvironment::digests["f1m"]);
    // ls ran between mkdir and rmdir, so the folder shows in the listing but must be gone from the
    // disk below.
    EXPECT_NE(r.output.find(" sub\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("f100m\n"), std::string::npos) << r.output;
    EXPECT_FALSE(FtpFileStat(home() + "/lftp/sub").exists());
}

TEST(Lftp, FourClientsAtOnceKeepEveryFileIntact) {
    TempDir local;
    ::mkdir((home() + "/par").c_str(), 0755);
    const std::string open = "set ftp:passive-mode on; set ftp:prefer-epsv no; set ftp:ssl-allow no; "
                             "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
                             "open -u MyUser,BrightKelp 127.0.0.1:" +
                             std::to_string(ServerHarness::get().port()) + "; ";
    std::string script;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        // Each client runs in the background with its own target names and log, so the four
        // overlap without writing to the same file. Together they move 4 * (100 + 2 + 2) = 416
        // MiB.
        script += "timeout 200 lftp -c '" + open + "get /big/f100m -o " + local.path() + "/d" + n + "; put " +
                  home() + "/big/f2m -o /par/u" + n + "; get /big/f2m -o " + local.path() + "/s" + n +
                  "; quit' > " + local.path() + "/log" + n + " 2>&1 & ";
    }
    // The double quotes go around the single-quoted lftp scripts. Without the final wait, bash
    // could return while transfers still run, and the digests would be taken from partial files. A
    // bare wait returns 0 whatever the clients returned, so the digests below decide.
    CommandResult r = run("bash -c \"" + script + "wait\"");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        // Adds this client's log to the message of any check that fails in this round.
        SCOPED_TRACE("client " + n + ": " + readFile(local.path() + "/log" + n));
        EXPECT_EQ(sha256(local.path() + "/d" + n), PeersEnvironment::digests["f100m"]);
        EXPECT_EQ(sha256(local.path() + "/s" + n), PeersEnvironment::digests["f2m"]);
        EXPECT_EQ(sha256(home() + "/par/u" + n), PeersEnvironment::digests["f2m"]);
    }
}
