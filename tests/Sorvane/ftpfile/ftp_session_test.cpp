// The control session, the command handlers and the passive transfers,
// driven over plain sockets so that every reply text is checked exactly.
#include "FtpFileStat.h"
#include "FtpTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

using namespace ftptest;

namespace {

// GoogleTest calls TearDown once after the last test has run, so the server that the tests share
// through ServerHarness::get() is stopped there and not between tests.
class HarnessEnvironment : public testing::Environment {
public:
    void TearDown() override { ServerHarness::get().shutdown(); }
};
// The initialiser runs before main, which registers the environment ahead of RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so nothing here may delete it; the pointer exists just
// so that the call has somewhere to run.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new HarnessEnvironment);

// The directory on disk that the sessions see as "/". A path such as /cmds/file.txt in a command
// is home() + "/cmds/file.txt" for the checks made directly on disk.
std::string home() {
    return ServerHarness::get().home();
}

int port() {
    return ServerHarness::get().port();
}

// One session, one script: each command with the reply it must get.
void runScript(FtpClient& client, const std::vector<std::pair<std::string, std::string>>& script) {
    for (const auto& step : script) {
        // EXPECT and not ASSERT, so one wrong reply does not hide the later ones. Exactly one
        // reply is read per command: a command that answers twice, such as a transfer with its 150
        // and 226, would put each later step one reply behind.
        EXPECT_EQ(client.command(step.first), step.second) << "command: " << step.first;
    }
}

// Runs a command that needs a data connection and returns what came over it;
// `replies` gets the 150 and the closing reply.
std::string transfer(FtpClient& client, int dataPort, const std::string& command, std::vector<std::string>& replies,
                     const std::string& upload = std::string(), bool uploadReset = false) {
    // The command is sent without waiting for its reply, so that the data connection is made after
    // it. The order from here is: connect, read the 150, move the data, close, read the closing
    // reply.
    client.sendRaw(command + "\r\n");
    int fd = connectData(dataPort);
    replies.push_back(client.reply());
    std::string data;
    // When the connection fails, the data part is skipped but the closing reply is still read.
    // Thus `replies` gains two entries either way and callers may index replies[1].
    if (fd >= 0) {
        // The direction comes from the first four letters, compared in upper case. A lower-case
        // "stor" would be taken for a download and wait for data from the server.
        if (command.compare(0, 4, "STOR") == 0 || command.compare(0, 4, "APPE") == 0) {
            writeAll(fd, upload);
            if (uploadReset) {
                // Let the server accept and read first: a connection reset
                // while still queued is never handed to the server.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // Lingering for zero seconds makes the close below send a reset in place of a
                // normal end of stream, so the server sees a broken upload and not a finished one.
                struct linger hard {1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            }
        } else {
            // The data must end by itself: clients read until the end.
            bool ended = false;
            data = readAll(fd, &ended);
            EXPECT_TRUE(ended) << command << ": the data connection did not end";
        }
        ::close(fd);
    }
    // Read after the close above, because for an upload the close is what marks the end of the
    // data. Asking for this reply first would leave both sides waiting.
    replies.push_back(client.reply());
    return data;
}

}  // namespace

// Calling start() on a server that already runs must succeed, print nothing and keep its port. The
// server runs inside this process, which is why capturing the process's own output is enough to
// see that.
TEST(FtpServer, ListensOnLoopbackOnlyAndStartsOnce) {
    auto& harness = ServerHarness::get();
    int first = harness.port();
    ASSERT_GT(first, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(harness.server().start());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(harness.port(), first);

    // Another loopback address of this machine reaches nothing.
    CommandResult other = run(std::string(KR_PYTHON) +
                              " -c \"import socket; socket.create_connection(('127.0.0.2'," + std::to_string(first) +
                              "), 3)\"");
    EXPECT_NE(other.exitCode, 0) << other.output;
    // A non-zero exit alone would also come from a missing interpreter or a time-out. The refusal
    // text shows that the address was reached and nothing listened there, as a server bound to
    // every interface would have done.
    EXPECT_NE(other.output.find("Connection refused"), std::string::npos) << other.output;

    IOServiceBase loop(1);
    // A server that is created but not started leaves m_port at 0. It gets a loop of its own, so
    // the shared server is not touched.
    auto unstarted = ftp_server::create(loop.pool());
    EXPECT_EQ(unstarted->m_port, 0);
    loop.stopAndJoin();
}

TEST(FtpSession, RefusesEverythingButTheOpenVerbsBeforeLogin) {
    FtpClient client(port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.reply(), "220 Welcome to filetransfer Server");
    // The table fixes which check comes first. Verbs that need a login answer "Not logged in"
    // whatever their parameter, while unsupported ones give their own refusal even now. FEAT's
    // five lines count as one reply, joined by line feeds. QUIT has to stay last because it ends
    // the session.
    runScript(client, {
        {"CWD /", "530 Not logged in"},
        {"CDUP", "530 Not logged in"},
        {"PASV", "530 Not logged in"},
        {"TYPE I", "530 Not logged in"},
        {"RETR x", "530 Not logged in"},
        {"STOR x", "530 Not logged in"},
        {"APPE x", "530 Not logged in"},
        {"RNFR x", "530 Not logged in"},
        {"RNTO x", "530 Not logged in"},
        {"DELE x", "530 Not logged in"},
        {"RMD x", "530 Not logged in"},
        {"MKD x", "530 Not logged in"},
        {"LIST", "530 Not logged in"},
        {"NLST", "530 Not logged in"},
        {"SIZE x", "530 Not logged in"},
        {"PWD", "550 Not logged in"},
        {"ACCT x", "500 Unsupported command"},
        {"REIN", "502 Unsupported command"},
        {"PORT 127,0,0,1,4,1", "500 FTP active mode is not supported by this server"},
        {"STRU F", "500 Unsupported command"},
        {"MODE S", "500 Unsupported command"},
        {"STOU", "500 Command not implemented"},
        {"ALLO 10", "500 Command not implemented"},
        {"REST 0", "502 Command not implemented"},
        {"ABOR", "502 Command not implemented"},
        {"SITE CHMOD 777 x", "500 Command not implemented"},
        {"SYST", "215 UNIX"},
        {"STAT", "502 Command not implemented"},
        {"HELP", "502 Command not implemented"},
        {"NOOP", "200 OK"},
        {"FEAT", "211- Feature List:\n UTF8\n SIZE\n LANG EN\n211 END"},
        {"OPTS utf8 on", "200 OK"},
        {"OPTS MLST type", "504 Unrecognized parameter"},
        {"EPSV", "500 Unrecognized command"},
        {"", "500 Unrecognized command"},
        {"QUIT", "221 Connection shutting down"},
    });
    EXPECT_TRUE(client.closedByServer());
}

TEST(FtpSession, LoginSequences) {
    // A script to run on a fresh connection, and whether the session must count as logged in once
    // the script is over.
    struct Case {
        std::vector<std::pair<std::string, std::string>> script;
        bool loggedIn;
    };
    // The login reply carries the real directory with a slash added, unlike PWD, which answers
    // with the path as seen inside the server's root.
    const std::string ok = "230 Login successful, " + home() + "/";
    // Verbs match in any case, but user names and passwords must match exactly. A USER without a
    // name is answered with 501 and yet lets the following PASS succeed. A failed PASS uses up the
    // user name, so repeating PASS, even with the right password, gets 503 until USER is sent
    // again.
    const std::vector<Case> cases = {
        {{{"USER anonymous", "331 Please enter password"}, {"PASS 4058126", ok}}, true},
        {{{"USER ftp", "331 Please enter password"}, {"PASS 4058126", ok}}, true},
        {{{"USER", "501 Please provide username"}, {"PASS 4058126", ok}}, true},
        {{{"USER MyUser", "331 Please enter password"}, {"PASS BrightKelp", ok}}, true},
        {{{"user MyUser", "331 Please enter password"}, {"pass BrightKelp", ok}}, true},
        {{{"USER Anonymous", "331 Please enter password"}, {"PASS 4058126", "530 Failed to log in"}}, false},
        {{{"USER MyUser", "331 Please enter password"}, {"PASS brightkelp", "530 Failed to log in"}}, false},
        {{{"USER anonymous", "331 Please enter password"},
          {"PASS wrong", "530 Failed to log in"},
          {"PASS 4058126", "503 Please specify username first"}},
         false},
        {{{"PASS 4058126", "503 Please specify username first"}}, false},
        // An unrecognised line between USER and PASS does not break the pair.
        {{{"USER anonymous", "331 Please enter password"}, {"BOGUS", "500 Unrecognized command"}, {"PASS 4058126", ok}},
         true},
        // A new USER drops the login.
        {{{"USER anonymous", "331 Please enter password"}, {"PASS 4058126", ok}, {"USER MyUser", "331 Please enter password"}},
         false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        FtpClient client(port());
        // Takes the greeting off the stream; otherwise the first command of the script would be
        // compared with it.
        client.reply();
        runScript(client, cases[i].script);
        // PWD serves as the probe for the login state: it answers with a path when logged in and
        // with 550 otherwise, and it changes nothing.
        EXPECT_EQ(client.command("PWD"), cases[i].loggedIn ? "257 \"/\"" : "550 Not logged in");
    }
}

TEST(FtpSession, DirectoryFileAndRenameCommands) {
    ::mkdir((home() + "/cmds").c_str(), 0755);
    writeFile(home() + "/cmds/file.txt", "hello");
    writeFile(home() + "/cmds/other.txt", "x");
    // A double quote in the name checks that the parameter is taken literally: CWD must find this
    // file and complain that it is not a directory, not that it does not exist.
    writeFile(home() + "/cmds/quote\"d", "q");
    FtpClient client(port());
    client.login();
    // The steps build on each other, so their order matters. A ".." at the root stays at the root:
    // from /cmds, "../../../cmds/renamed.txt" becomes /cmds/renamed.txt. RNFR is remembered across
    // an unknown command, but a successful RNTO uses it up, so the next RNTO gets 503. RMD refuses
    // "dir two" until its "sub" is gone. No PASV was sent, so RETR, STOR and APPE end with 425.
    runScript(client, {
        {"PWD", "257 \"/\""},
        {"CWD cmds", "250 Working directory changed to /cmds"},
        {"MKD dir one", "257 \"/cmds/dir one\" Successfully created"},
        {"MKD dir one", "550 Unable to create directory"},
        {"MKD /cmds/abs", "257 \"/cmds/abs\" Successfully created"},
        {"CWD dir one", "250 Working directory changed to /cmds/dir one"},
        {"pwd", "257 \"/cmds/dir one\""},
        {"MKD sub", "257 \"/cmds/dir one/sub\" Successfully created"},
        {"CDUP", "200 Working directory changed to /cmds"},
        {"CWD file.txt", "550 Failed ot change directory: The given resource is not a directory."},
        {"CWD nothere", "550 Failed ot change directory: The given resource does not exist or permission denied."},
        {"CWD", "501 No path given"},
        {"PWD", "257 \"/cmds\""},
        {"CWD quote\"d", "550 Failed ot change directory: The given resource is not a directory."},
        {"SIZE file.txt", "213 5"},
        {"SIZE /../../../cmds/file.txt", "213 5"},
        {"SIZE dir one", "451 Error opening file for size retrieval"},
        {"SIZE nothere", "451 Error opening file for size retrieval"},
        {"TYPE I", "200 Switching to binary mode"},
        {"TYPE A", "200 Switching to ASCII mode"},
        {"TYPE i", "504 Unknown or unsupported type"},
        {"RNFR nothere", "550 File does not exist"},
        {"RNFR", "501 Empty path"},
        {"RNTO x", "503 Please specify target file first"},
        {"RNFR file.txt", "350 Enter target name"},
        {"RNTO other.txt", "450 Target path exists already."},
        {"RNFR file.txt", "350 Enter target name"},
        {"RNTO", "501 No target name given"},
        {"RNFR file.txt", "350 Enter target name"},
        {"XYZ", "500 Unrecognized command"},
        {"RNTO ../../../cmds/renamed.txt", "250 OK"},
        {"RNTO again.txt", "503 Please specify target file first"},
        {"RNFR dir one", "350 Enter target name"},
        {"RNTO dir two", "250 OK"},
        {"DELE nothere", "550 Resource does not exist"},
        {"DELE dir two", "550 Resource is not a file"},
        {"DELE renamed.txt", "250 Successfully deleted file"},
        {"RMD dir two", "550 Unable to remove directory"},
        {"RMD dir two/sub", "250 Successfully removed directory"},
        {"RMD dir two", "250 Successfully removed directory"},
        {"RMD /../cmds/abs", "250 Successfully removed directory"},
        {"RETR other.txt", "425 Error opening data connection"},
        {"STOR new.txt", "425 Error opening data connection"},
        {"APPE other.txt", "425 Error opening data connection"},
        {"CWD ../../..", "250 Working directory changed to /"},
        {"CDUP", "550 Already at root directory"},
        {"CWD /cmds/../../../../cmds", "250 Working directory changed to /cmds"},
    });
    // Gone because it was renamed to renamed.txt and then deleted under that name.
    EXPECT_FALSE(FtpFileStat(home() + "/cmds/file.txt").exists());
    EXPECT_FALSE(FtpFileStat(home() + "/cmds/dir two").exists());
    // The content must have survived both the refused rename onto this file and the APPE that had
    // no data connection.
    EXPECT_EQ(readFile(home() + "/cmds/other.txt"), "x");
    struct stat status {};
    // The removals by paths with ".." must have hit their targets and not the directory that holds
    // them.
    ASSERT_EQ(::stat((home() + "/cmds").c_str(), &status), 0);
}

TEST(FtpSession, RefusesNulParametersAndOverlongLines) {
    FtpClient client(port());
    client.login();
    // The length 7 is given because a plain literal would end at the NUL and send just "MKD a".
    // The server must refuse the line, not cut the name there.
    EXPECT_EQ(client.command(std::string("MKD a\0b", 7)), "501 Syntax error in parameters or arguments.");
    // Had the name been cut at the NUL, a directory called "a" would now exist in the root.
    EXPECT_FALSE(FtpFileStat(home() + "/a").exists());
    // A line of exactly the limit is still a command.
    EXPECT_EQ(client.command("NOOP " + std::string(65536 - 5, 'x')), "200 OK");
    // No line end is sent. The server has to give up as soon as the pending text exceeds the limit
    // of 65536, here with 70005 bytes, and may not wait for a line end that might never come.
    client.sendRaw("NOOP " + std::string(70000, 'y'));
    EXPECT_EQ(client.reply(), "500 Command line too long");
    EXPECT_TRUE(client.closedByServer());
}

TEST(FtpSession, PipelinedCommandsAnswerInOrderAndPasswordIsMasked) {
    // The greeting is left unread on purpose; it is the first of the six replies checked below.
    FtpClient client(port());
    testing::internal::CaptureStdout();
    // All five commands go out in one write, before any reply is read. PWD and MKD depend on the
    // login earlier in the same batch, so the expected replies also show that the commands are
    // carried out one after another.
    client.sendRaw("USER MyUser\r\nPASS BrightKelp\r\nPWD\r\nnoop\r\nMKD piped\r\n");
    EXPECT_EQ(client.reply(), "220 Welcome to filetransfer Server");
    EXPECT_EQ(client.reply(), "331 Please enter password");
    EXPECT_EQ(client.reply(), "230 Login successful, " + home() + "/");
    EXPECT_EQ(client.reply(), "257 \"/\"");
    EXPECT_EQ(client.reply(), "200 OK");
    EXPECT_EQ(client.reply(), "257 \"/piped\" Successfully created");
    std::string console = testing::internal::GetCapturedStdout();
    // The log must show that a PASS arrived while its parameter is replaced. The next check makes
    // sure that the password appears nowhere else in the output, for instance in a reply.
    EXPECT_NE(console.find("FTP << PASS ****\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("BrightKelp"), std::string::npos) << console;
    // The logged reply keeps its own CR LF and the console adds another line feed, hence the two
    // line ends.
    EXPECT_NE(console.find("FTP >> 200 OK\r\n\n"), std::string::npos) << console;
}

TEST(FtpSession, ClientClosingReportsOnConsole) {
    testing::internal::CaptureStdout();
    {
        // The inner scope ends the client's life, and with it the connection, while the output is
        // still being captured.
        FtpClient client(port());
        EXPECT_EQ(client.reply(), "220 Welcome to filetransfer Server");
    }
    // No reply tells the client that the server has noticed the close, so the test has to wait a
    // while before it reads the output.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Control connection closed by client.\n"), std::string::npos) << console;
}

TEST(FtpTransfer, DownloadsEndWithDoneAndChunkBoundaries) {
    ::mkdir((home() + "/down").c_str(), 0755);
    writeFile(home() + "/down/empty", "");
    // The sizes are zero, an exact multiple of 1 MiB and 1 MiB plus 7 bytes. An end of file that
    // falls on a block boundary and a short last block both have to come out complete.
    makeFile(home() + "/down/two", 2 * 1048576);
    makeFile(home() + "/down/odd", 1048576 + 7);
    FtpClient client(port());
    client.login();
    EXPECT_EQ(client.command("TYPE I"), "200 Switching to binary mode");
    int dataPort = client.passive();
    ASSERT_GT(dataPort, 0);
    struct Case {
        std::string file;
        uint64_t size;
    };
    // One PASV serves every transfer in turn.
    for (const Case& c : {Case{"empty", 0}, Case{"two", 2097152}, Case{"odd", 1048583}}) {
        std::vector<std::string> replies;
        std::string data = transfer(client, dataPort, "RETR /down/" + c.file, replies);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0], "150 Sending file," + std::to_string(c.size));
        EXPECT_EQ(replies[1], "226 Done");
        EXPECT_EQ(data, readFile(home() + "/down/" + c.file)) << c.file;
    }
    // A directory is refused with a single reply and no 150, so this goes through command() and
    // needs no data connection.
    EXPECT_EQ(client.command("RETR /down"), "451 Error opening file for transfer");
}

TEST(FtpTransfer, PassiveReplyAndAcceptFailures) {
    FtpClient client(port());
    client.login();
    // Without PASV the listing is announced, then aborted.
    EXPECT_TRUE(std::regex_match(client.command("LIST"), std::regex("150 Sending directory listing,[0-9]+")));
    // This differs from RETR, STOR and APPE, which are refused with 425 and no 150 when no PASV
    // came before.
    EXPECT_EQ(client.reply(), "426 Data transfer aborted");

    std::string pasv = client.command("PASV");
    // The last two numbers are the high and low byte of the port, so "4,1" would mean 4 * 256 + 1
    // = 1025. They vary, and the pattern checks just their shape.
    EXPECT_TRUE(std::regex_match(pasv, std::regex(R"(227 Entering passive mode \(127,0,0,1,[0-9]+,[0-9]+\))"))) << pasv;
    // A new PASV while a transfer waits for its connection aborts it.
    EXPECT_TRUE(std::regex_match(client.command("NLST"), std::regex("150 Sending name list,[0-9]+")));
    int second = client.passive();
    ASSERT_GT(second, 0);
    // The reply to the new PASV comes first, as passive() has just read it, and the abort of the
    // waiting NLST follows.
    EXPECT_EQ(client.reply(), "426 Data transfer aborted");
    // ... and the new port is the one that serves.
    std::vector<std::string> replies;
    transfer(client, second, "NLST", replies);
    EXPECT_EQ(replies[1], "226 Done");
}

TEST(FtpTransfer, ListingFormatAndTraversalStaysInsideRoot) {
    ::mkdir((home() + "/lst").c_str(), 0755);
    ::mkdir((home() + "/lst/inner").c_str(), 0750);
    writeFile(home() + "/lst/f", "12345");
    ::chmod((home() + "/lst/f").c_str(), 0640);
    ::mkdir((home() + "/etc").c_str(), 0755);
    // A decoy under the server's root. RETR /../../etc/passwd must deliver these 16 bytes;
    // anything else would mean that the path had left the root.
    writeFile(home() + "/etc/passwd", "not the real one");
    writeFile(home() + "/rootmark", "");
    FtpClient client(port(), 5);
    client.login();
    int dataPort = client.passive();
    client.command("CWD /lst");

    std::vector<std::string> replies;
    // "-la" has to be taken as options and dropped. Treated as a path, it would not exist and give
    // 450.
    std::string listing = transfer(client, dataPort, "LIST -la", replies);
    // The number in the 150 is the size of the listing in bytes, line ends included.
    EXPECT_EQ(replies[0], "150 Sending directory listing," + std::to_string(listing.size()));
    EXPECT_EQ(replies[1], "226 Done");
    // The groups are the permissions, the size, the time or year, and the name. The day takes
    // three characters, so a recent file reads like "Jan  5 12:34" and the other form like "Jan  5
    // 2020", which keeps the name in the same column for both.
    std::regex line(R"(([-d][-rwx]{9})   1     server     server +([0-9]+) [A-Z][a-z]{2}[ 0-9]{3}( [ 0-9]{2}:[0-9]{2}|  [0-9]{4}) (.*))");
    std::vector<std::string> names;
    std::istringstream lines(listing);
    std::string text;
    while (std::getline(lines, text)) {
        ASSERT_FALSE(text.empty());
        // getline removes just the line feed, so the carriage return of each line must still be
        // there. It is taken off before matching, or it would become part of the name.
        ASSERT_EQ(text.back(), '\r');
        text.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "'" << text << "'";
        names.push_back(m[4]);
        if (m[4] == "f") {
            EXPECT_EQ(m[1], "-rw-r-----");
            EXPECT_EQ(m[2], "5");
            // The first 41 characters are fixed columns: 10 for the permissions, then the link
            // count, owner and group with their padding. Clients that split by column depend on
            // these exact widths.
            EXPECT_EQ(text.substr(0, 41), "-rw-r-----   1     server     server     ");
        }
        if (m[4] == "inner") {
            EXPECT_EQ(m[1], "drwxr-x---");
        }
    }
    // The order counts as well as the content: "." and ".." come first and the rest follow by
    // name.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f", "inner"}));

    // `first` is the start of the expected first reply. When that start is "150", the case also
    // runs a data connection and looks for `mustContain` in what it delivers.
    struct Case {
        std::string command;
        std::string first;
        std::string mustContain;
    };
    // The working directory is /lst here. "../.." would climb above the root and must stop there,
    // where rootmark shows that the right directory was listed.
    const std::vector<Case> cases = {
        {"LIST -la ../..", "150 Sending directory listing,", "rootmark"},
        {"LIST ../../../../lst", "150 Sending directory listing,", " inner\r\n"},
        {"NLST /../../..", "150 Sending name list,", "rootmark\r\n"},
        {"RETR /../../etc/passwd", "150 Sending file,16", "not the real one"},
        {"LIST nothere", "450 Path does not exist", ""},
        {"LIST f", "450 Path is not a directory", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> r;
        std::string data;
        if (c.first.compare(0, 3, "150") == 0) {
            data = transfer(client, dataPort, c.command, r);
        } else {
            // A refused command sends one reply and no data. Running it through transfer() would
            // wait for a second reply that does not come.
            r.push_back(client.command(c.command));
        }
        EXPECT_EQ(r[0].compare(0, c.first.size(), c.first), 0) << c.command << ": " << r[0];
        EXPECT_NE(data.find(c.mustContain), std::string::npos) << c.command << ": " << data;
    }
}

TEST(FtpTransfer, UploadsKeepBytesAndReportFailures) {
    ::mkdir((home() + "/up").c_str(), 0755);
    writeFile(home() + "/up/old", "old content that is long");
    ::symlink("/dev/full", (home() + "/up/full").c_str());
    ::mkfifo((home() + "/up/fifo").c_str(), 0644);
    FtpClient client(port());
    client.login();
    int dataPort = client.passive();
    std::string payload(3 * 1048576 + 11, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        // i * 31 repeats every 256 bytes, and i >> 12 moves the pattern on by one for each 4 KiB:
        // byte 0 is 0 and byte 4096 is 1. Neighbouring blocks therefore differ, and a lost or
        // repeated one shows up.
        payload[i] = static_cast<char>(i * 31 + (i >> 12));
    }
    // An empty `path` means that the stored content is not checked, as for the device that refuses
    // each write.
    struct Case {
        std::string command;
        std::string upload;
        bool reset;
        std::vector<std::string> replies;
        std::string path;
        std::string content;
    };
    // The rows run in order on one passive port, and those for /up/old build on each other: STOR
    // cuts the long content down to "short", then APPE makes it "short+more". For /up/cut the
    // bytes that came before the reset stay in the file. /up/full links to /dev/full, where
    // writing fails as on a full disk, so the error comes after the 150.
    const std::vector<Case> cases = {
        {"STOR /up/new", payload, false, {"150 Receiving file", "226 Done"}, "/up/new", payload},
        {"STOR /up/old", "short", false, {"150 Receiving file", "226 Done"}, "/up/old", "short"},
        {"APPE /up/old", "+more", false, {"150 Receiving file", "226 Done"}, "/up/old", "short+more"},
        {"STOR ../../up/zero", "", false, {"150 Receiving file", "226 Done"}, "/up/zero", ""},
        {"STOR /up/cut", "partial bytes", true, {"150 Receiving file", "426 Data transfer aborted"}, "/up/cut",
         "partial bytes"},
        {"STOR /up/full", payload, false, {"150 Receiving file", "452 Error writing file"}, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> replies;
        transfer(client, dataPort, c.command, replies, c.upload, c.reset);
        EXPECT_EQ(replies, c.replies) << c.command;
        if (!c.path.empty()) {
            // Compared inside EXPECT_TRUE so that a failure does not print several megabytes of
            // content.
            EXPECT_TRUE(readFile(home() + c.path) == c.content) << c.command;
        }
    }
    // All of these are refused before a 150 although the passive port is open. Opening a FIFO
    // normally blocks until its other end is opened, so it has to be refused and not waited for.
    runScript(client, {
        {"APPE /up/missing", "550 File does not exist."},
        {"STOR /up", "553 Cannot create file. A directory with that name already exists."},
        {"STOR /nodir/x", "451 Error opening file for transfer"},
        {"STOR /up/fifo", "451 Error opening file for transfer"},
        {"RETR /up/fifo", "451 Error opening file for transfer"},
        {"RETR /up/full", "451 Error opening file for transfer"},
    });
    // An upload without a single byte still has to create its file.
    EXPECT_TRUE(FtpFileStat(home() + "/up/zero").exists());
}

// QUIT is acted on while the LIST still waits for its data connection, unlike a further transfer,
// which queues behind the first. The session may close only after the aborted transfer has sent
// its closing reply too.
TEST(FtpTransfer, QuitWhileATransferWaitsEndsTheSession) {
    FtpClient client(port());
    client.login();
    ASSERT_GT(client.passive(), 0);
    EXPECT_TRUE(std::regex_match(client.command("LIST"), std::regex("150 .*")));
    client.sendRaw("QUIT\r\n");
    std::string a = client.reply();
    std::string b = client.reply();
    // Both replies arrive, in either order, then the server closes.
    EXPECT_TRUE((a == "221 Connection shutting down" && b == "426 Data transfer aborted") ||
                (b == "221 Connection shutting down" && a == "426 Data transfer aborted"))
        << a << " / " << b;
    EXPECT_TRUE(client.closedByServer());
}

TEST(FtpOwnerCheck, OtherUsersCannotConnect) {
    // Acting as another user needs root to change the user id and the setpriv tool to do it;
    // without either the test is skipped, not failed.
    if (::geteuid() != 0 || run("command -v setpriv").exitCode != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    }
    writeFile(home() + "/secret", "secret data");
    // The time-out ends the helper if the server should leave its connection open, so that the
    // test run cannot hang on it.
    const std::string asNobody = "timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                 std::string(KR_PYTHON) + " -c ";
    // The control port closes on a foreign user without a greeting.
    CommandResult control = run(asNobody + "\"import socket; s=socket.create_connection(('127.0.0.1'," +
                                std::to_string(port()) + ")); s.settimeout(10); print(repr(s.recv(100)))\"");
    // Python prints b'' when the stream ends without data: the connection was accepted and closed
    // without a greeting.
    EXPECT_EQ(control.output, "b''\n");

    // A foreign connection to the passive port gets nothing, and the transfer
    // still goes to the client.
    FtpClient client(port());
    client.login();
    int dataPort = client.passive();
    // The transfer is started first, so the server is already waiting for a data connection when
    // the foreign one arrives ahead of the client's own.
    client.sendRaw("RETR /secret\r\n");
    EXPECT_EQ(client.reply(), "150 Sending file,11");
    CommandResult data = run(asNobody + "\"import socket; s=socket.create_connection(('127.0.0.1'," +
                             std::to_string(dataPort) + ")); s.settimeout(10); print(repr(s.recv(100)))\"");
    EXPECT_EQ(data.output, "b''\n");
    // The client connects second and must still get the whole file: turning the foreign connection
    // away may not use up the transfer.
    int fd = connectData(dataPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "secret data");
    ::close(fd);
    EXPECT_EQ(client.reply(), "226 Done");
}

TEST(FtpTransfer, ClientDroppingADownloadAbortsItAndTheSessionGoesOn) {
    ::mkdir((home() + "/drop").c_str(), 0755);
    // 64 MiB is far more than the socket buffers take, so the server is still sending when the
    // client drops the connection.
    makeFile(home() + "/drop/big", 64 * 1048576);
    writeFile(home() + "/drop/small", "still works");
    FtpClient client(port());
    client.login();
    int dataPort = client.passive();
    client.sendRaw("RETR /drop/big\r\n");
    EXPECT_EQ(client.reply(), "150 Sending file,67108864");
    int fd = connectData(dataPort);
    ASSERT_GE(fd, 0);
    char some[4096];
    // Receiving something first makes sure that the transfer has really begun and is not merely
    // waiting.
    EXPECT_GT(::recv(fd, some, sizeof(some), 0), 0);
    struct linger hard {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(fd);
    EXPECT_EQ(client.reply(), "426 Data transfer aborted");

    std::vector<std::string> replies;
    // The same passive port and the same session must serve the next download, with no new PASV.
    EXPECT_EQ(transfer(client, dataPort, "RETR /drop/small", replies), "still works");
    EXPECT_EQ(replies, (std::vector<std::string>{"150 Sending file,11", "226 Done"}));
}

namespace {

// Counts the descriptors of this process, in which the server runs as well. The pid is put in
// before the shell starts, so the shell does not list its own. The result is meant for comparing
// two moments, not as an exact figure.
int openDescriptors() {
    CommandResult r = run("ls /proc/" + std::to_string(::getpid()) + "/fd | wc -l");
    return std::atoi(r.output.c_str());
}

// True when the server closes the connection within the time-out.
bool closedByPeer(int fd, int seconds = 5) {
    struct timeval tv {};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    // recv returns 0 just for an orderly end of the stream. A time-out or a reset gives -1 and a
    // byte of data gives 1, and both count as not closed.
    return ::recv(fd, &byte, 1, 0) == 0;
}

// Sends a whole upload on a fresh data connection and closes it.
void upload(int dataPort, const std::string& bytes) {
    int fd = connectData(dataPort);
    writeAll(fd, bytes);
    ::close(fd);
}

// The server settings of one test, restored afterwards.
class SessionSettingsScope {
public:
    // The old settings are copied in the initialiser, before the body replaces them.
    explicit SessionSettingsScope(const FtpSessionSettings& settings)
        : m_saved(ServerHarness::get().server().sessionSettings()) {
        ServerHarness::get().server().setSessionSettings(settings);
    }
    // Restoring in the destructor also covers an ASSERT that leaves the test early, so later tests
    // do not inherit the changed settings.
    ~SessionSettingsScope() { ServerHarness::get().server().setSessionSettings(m_saved); }

private:
    FtpSessionSettings m_saved;
};

}  // namespace

TEST(FtpTransfer, ADataConnectionBelongsToTheTransferItWasMadeFor) {
    ::mkdir((home() + "/own").c_str(), 0755);
    ::mkdir((home() + "/own/dir").c_str(), 0755);
    // A client that connects before it sends its command (as lftp does),
    // and a command that then fails: the next upload must not take that
    // connection, read its end and truncate its target.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"RETR /own/nothere", "451 Error opening file for transfer"},
        {"LIST /own/nothere", "450 Path does not exist"},
        {"STOR /own/dir", "553 Cannot create file. A directory with that name already exists."},
        {"APPE /own/nothere", "550 File does not exist."},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.first);
        // Each failure gets its own session and passive port, so a connection left from one case
        // cannot affect the next.
        FtpClient client(port(), 5);
        client.login();
        int dataPort = client.passive();
        int early = connectData(dataPort);
        ASSERT_GE(early, 0);
        EXPECT_EQ(client.command(failure.first), failure.second);
        // The failed command must close the connection that was waiting for it. Its client would
        // otherwise go on waiting for data that nobody will send.
        EXPECT_TRUE(closedByPeer(early)) << "the failed command's connection stays open";
        ::close(early);
        client.sendRaw("STOR /own/target\r\n");
        EXPECT_EQ(client.reply(), "150 Receiving file");
        upload(dataPort, "the real upload");
        EXPECT_EQ(client.reply(), "226 Done");
        EXPECT_EQ(readFile(home() + "/own/target"), "the real upload");
    }

    // A spare connection made while a download runs is not the next one's
    // (the download is larger than the sockets' buffers, so it runs until
    // the client reads).
    makeFile(home() + "/own/large", 16 * 1048576);
    FtpClient client(port(), 5);
    client.login();
    int dataPort = client.passive();
    client.sendRaw("RETR /own/large\r\n");
    EXPECT_EQ(client.reply(), "150 Sending file,16777216");
    int fd = connectData(dataPort);
    int spare = connectData(dataPort);
    // Gives the spare connection time to reach the server while the download is held up by the
    // unread data.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(readAll(fd) == readFile(home() + "/own/large"));
    ::close(fd);
    EXPECT_EQ(client.reply(), "226 Done");
    ::close(spare);
    // The spare connection is closed by now. If it were still queued for this STOR, the upload
    // would meet its end at once and leave the target empty.
    client.sendRaw("STOR /own/target\r\n");
    EXPECT_EQ(client.reply(), "150 Receiving file");
    upload(dataPort, "second upload");
    EXPECT_EQ(client.reply(), "226 Done");
    EXPECT_EQ(readFile(home() + "/own/target"), "second upload");
}

TEST(FtpTransfer, AnUploadLeavesItsTargetAloneUntilTheDataConnectionComes) {
    ::mkdir((home() + "/keep").c_str(), 0755);
    // A command that cuts in on the waiting STOR, and how its own reply starts.
    struct Case {
        std::string interrupt;
        std::string reply;
    };
    for (const Case& c : {Case{"QUIT", "221 Connection shutting down"}, Case{"PASV", "227 "}}) {
        SCOPED_TRACE(c.interrupt);
        // Written anew in each round, so a file damaged by one round cannot hide or cause a
        // failure in the other.
        writeFile(home() + "/keep/file", "old content");
        FtpClient client(port(), 5);
        client.login();
        ASSERT_GT(client.passive(), 0);
        EXPECT_EQ(client.command("STOR /keep/file"), "150 Receiving file");
        client.sendRaw(c.interrupt + "\r\n");
        std::string a = client.reply();
        std::string b = client.reply();
        // The interrupting command's reply and the 426 may come in either order. The swap puts the
        // command's reply in `a`, so that the checks below hold for both.
        if (a.compare(0, 3, "426") == 0) {
            std::swap(a, b);
        }
        EXPECT_EQ(a.compare(0, c.reply.size(), c.reply), 0) << a;
        EXPECT_EQ(b, "426 Data transfer aborted");
        // Opening the target for writing empties it, so that must wait for the data connection.
        // Here none came, and the old content has to be intact.
        EXPECT_EQ(readFile(home() + "/keep/file"), "old content");
    }
}

TEST(FtpTransfer, PipelinedTransfersWaitUnreadAndRunInOrder) {
    ::mkdir((home() + "/pipe").c_str(), 0755);
    const int count = 40;
    std::string commands;
    for (int i = 0; i < count; ++i) {
        writeFile(home() + "/pipe/f" + std::to_string(i), "content of file " + std::to_string(i));
        commands += "RETR /pipe/f" + std::to_string(i) + "\r\n";
    }
    FtpClient client(port(), 5);
    client.login();
    int dataPort = client.passive();
    // Taken after login and PASV, so the session's own sockets are in both counts and the
    // difference is due to the transfers.
    int before = openDescriptors();
    client.sendRaw(commands);
    // Although 40 commands have been sent, just the first is announced. "content of file 0" has 17
    // characters; from file 10 on it is 18.
    EXPECT_EQ(client.reply(), "150 Sending file,17");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Neither the files nor the accepts of the waiting transfers are held.
    EXPECT_LE(openDescriptors(), before + 3);
    for (int i = 0; i < count; ++i) {
        std::string content = "content of file " + std::to_string(i);
        // The 150 of the first transfer was already read before the descriptors were counted.
        if (i > 0) {
            EXPECT_EQ(client.reply(), "150 Sending file," + std::to_string(content.size()));
        }
        int fd = connectData(dataPort);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readAll(fd), content);
        ::close(fd);
        EXPECT_EQ(client.reply(), "226 Done");
    }
    // Shows that the replies are still in step: a surplus one would be read here in place of the
    // 200.
    EXPECT_EQ(client.command("NOOP"), "200 OK");
}

TEST(FtpSession, StopsReadingCommandsWhileItsRepliesAreUnwritten) {
    // A client that sends without reading: once the unwritten replies pass a
    // small bound, what it sends must wait in TCP, not as replies in memory.
    // Each PWD of a deep working directory answers with about 1 KB.
    std::string deep;
    // Each level adds a slash and 250 characters, below the usual limit of 255 for one name, so
    // the path ends up 1004 characters long. Each level is made before the next because mkdir does
    // not create parents.
    for (int i = 0; i < 4; ++i) {
        deep += "/" + std::string(250, static_cast<char>('a' + i));
        ::mkdir((home() + deep).c_str(), 0755);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers on the client's side keep down what the kernel can absorb. They are set before
    // connecting so that they already apply when the receive window is agreed.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    testing::internal::CaptureStdout();  // a console line per command and reply
    writeAll(fd, "USER anonymous\r\nPASS 4058126\r\nCWD " + deep + "\r\n");
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string pwds;
    for (int i = 0; i < 10000; ++i) {
        pwds += "PWD\r\n";
    }
    // 524288 bytes are about 104857 PWD commands of 5 bytes each.
    const size_t limit = 512u << 10;  // answered in full, 100 MB of replies
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    // Ends when everything was sent or when nothing could be sent for a full second. The second
    // case is the wanted one: the server has stopped reading and the buffers are full.
    while (sent < limit && std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(1)) {
        // send may stop in the middle of a command, and the next call has to go on at that byte.
        // After 50003 bytes, with a block of 50000, the offset is 3 and the rest of the first PWD
        // follows, so the server still sees whole commands.
        size_t offset = sent % pwds.size();
        ssize_t n = ::send(fd, pwds.data() + offset, pwds.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
        } else {
            // The socket is non-blocking, so a full buffer returns at once; the pause avoids
            // spinning until there is room.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string console = testing::internal::GetCapturedStdout();
    // Counted from the console because the replies are never read. The bound below of 8 MiB at
    // 1004 bytes each allows at most 8355 commands.
    size_t handled = 0;
    for (size_t at = console.find("FTP << PWD"); at != std::string::npos; at = console.find("FTP << PWD", at + 1)) {
        ++handled;
    }
    EXPECT_LT(sent, limit * 3 / 4) << "the server kept reading commands it could not answer";
    // The kernel's socket buffers (a few MB) hold what was answered.
    EXPECT_LT(handled * deep.size(), 8u << 20) << handled << " commands answered";
}

TEST(FtpTransfer, AFileBeingUploadedIsBusyForEveryOtherSession) {
    ::mkdir((home() + "/busy").c_str(), 0755);
    writeFile(home() + "/busy/f", "before");
    FtpClient writer(port(), 5);
    writer.login();
    int writerPort = writer.passive();
    EXPECT_EQ(writer.command("STOR /busy/f"), "150 Receiving file");
    int fd = connectData(writerPort);
    // The connection stays open with half of the content sent, so the upload is certainly still
    // running during the other session's commands.
    writeAll(fd, "first half ");

    FtpClient other(port(), 5);
    other.login();
    int otherPort = other.passive();
    // Each refusal must come at once and without a 150. The last step names the same file by
    // another path, so the check has to work on the resolved file and not on the text of the
    // command.
    runScript(other, {
        {"STOR /busy/f", "450 File busy"},
        {"APPE /busy/f", "450 File busy"},
        {"DELE /busy/f", "450 File busy"},
        {"RNFR /busy/f", "450 File busy"},
        {"STOR /busy/../busy/f", "450 File busy"},
    });
    writeAll(fd, "second half");
    ::close(fd);
    EXPECT_EQ(writer.reply(), "226 Done");
    EXPECT_EQ(readFile(home() + "/busy/f"), "first half second half");
    // Free again once the upload has ended.
    EXPECT_EQ(other.command("APPE /busy/f"), "150 Receiving file");
    upload(otherPort, "!");
    EXPECT_EQ(other.reply(), "226 Done");
    EXPECT_EQ(other.command("DELE /busy/f"), "250 Successfully deleted file");
}

TEST(FtpTransfer, AResetOrMissingDataConnectionEndsTheTransfer) {
    ::mkdir((home() + "/gone").c_str(), 0755);
    writeFile(home() + "/gone/f", "data");
    {
        // Reset by the client while still queued: its peer cannot be read.
        FtpClient client(port(), 5);
        client.login();
        int dataPort = client.passive();
        // The connection is made and reset before any command, so the later RETR finds a
        // connection that is already dead.
        int fd = connectData(dataPort);
        struct linger hard {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(client.command("RETR /gone/f"), "150 Sending file,4");
        EXPECT_EQ(client.reply(), "426 Data transfer aborted");
        std::vector<std::string> replies;
        // The dead connection costs just the one transfer: the same passive port serves the next
        // attempt.
        EXPECT_EQ(transfer(client, dataPort, "RETR /gone/f", replies), "data");
        EXPECT_EQ(replies, (std::vector<std::string>{"150 Sending file,4", "226 Done"}));
    }
    {
        // Never made: the transfer gives up after its time and frees the file.
        FtpSessionSettings quick = ServerHarness::get().server().sessionSettings();
        // Shortened so that the test does not have to sit through the normal waiting time. It is
        // put in force before the client connects.
        quick.dataConnectTimeout = std::chrono::milliseconds(300);
        SessionSettingsScope scope(quick);
        FtpClient client(port(), 5);
        client.login();
        int dataPort = client.passive();
        EXPECT_EQ(client.command("STOR /gone/new"), "150 Receiving file");
        EXPECT_EQ(client.reply(), "425 Error opening data connection");
        // No data connection came, so the target must not have been created, not even as an empty
        // file.
        EXPECT_FALSE(FtpFileStat(home() + "/gone/new").exists());
        std::vector<std::string> replies;
        // The same target and port again: a 450 here would mean that the transfer that gave up
        // still held the file.
        transfer(client, dataPort, "STOR /gone/new", replies, "later");
        EXPECT_EQ(replies, (std::vector<std::string>{"150 Receiving file", "226 Done"}));
        EXPECT_EQ(readFile(home() + "/gone/new"), "later");
    }
}

TEST(FtpServer, SessionsAreSpreadEvenlyOverTheServersLoops) {
    // With a single loop there is nothing to compare.
    if (ServerHarness::get().server().sessionsPerLoop().size() < 2) {
        GTEST_SKIP() << "the server runs its sessions on one loop";
    }
    // Keeps the earlier clients connected, so the sessions add up and the spread is checked at
    // each count from one to nine.
    std::vector<std::unique_ptr<FtpClient>> clients;
    for (int i = 0; i < 9; ++i) {
        clients.emplace_back(new FtpClient(port(), 5));
        // Waiting for the greeting makes sure that the server has set up this session before the
        // counts are read.
        EXPECT_EQ(clients.back()->reply(), "220 Welcome to filetransfer Server");
        std::vector<int> counts = ServerHarness::get().server().sessionsPerLoop();
        auto range = std::minmax_element(counts.begin(), counts.end());
        // The fullest and the emptiest loop may differ by one: with two loops and nine sessions, 5
        // and 4 is allowed but 6 and 3 is not.
        EXPECT_LE(*range.second - *range.first, 1) << "after " << i + 1 << " sessions";
    }
}
