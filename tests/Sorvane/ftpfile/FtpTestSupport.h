#pragma once
// Helpers of the FTP server tests: a temporary HOME with a running server,
// a plain-socket FTP client with time-outs, and external commands.

#include "IOServicePool.h"
#include "ftp_server.h"
#include "temp_dir.h"
#include "test_files.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ftptest {

using testkit::TempDir;

// HOME points at a temporary folder for the whole test program, and one
// server runs on its own loop with that folder as its root.
class ServerHarness {
public:
    static ServerHarness& get();
    int port() const { return m_server->m_port; }
    const std::string& home() const { return m_home.path(); }
    ftp_server& server() { return *m_server; }
    void shutdown();

private:
    ServerHarness();
    TempDir m_home;
    std::unique_ptr<IOServiceBase> m_loop;
    std::shared_ptr<ftp_server> m_server;
};

void writeFile(const std::string& path, const std::string& content);
using testkit::readFile;
// A file of pseudo-random bytes (the same for the same size and seed).
void makeFile(const std::string& path, uint64_t size, uint32_t seed = 1);
std::string sha256(const std::string& path);

struct CommandResult {
    int exitCode = -1;
    std::string output;
};
// Runs a shell command line, standard error included in the output.
CommandResult run(const std::string& commandLine);

// A blocking FTP client over a plain socket; every read gives up after the
// time-out so that a silent server fails the test instead of hanging it.
class FtpClient {
public:
    explicit FtpClient(int port, int timeoutSeconds = 20);
    ~FtpClient();
    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // The next reply, its lines joined by "\n", without the final CR LF; ""
    // when the connection ended or timed out.
    std::string reply();
    std::string command(const std::string& line);
    void sendRaw(const std::string& bytes);
    void login(const std::string& user = "anonymous", const std::string& password = "4058126");
    // PASV; returns the data port (0 on failure).
    int passive();
    // True when the server has closed the control connection.
    bool closedByServer();

private:
    bool readLine(std::string& line);
    int m_fd = -1;
    std::string m_pending;
};

// Connects to a data port on 127.0.0.1; -1 on failure.
int connectData(int port, int timeoutSeconds = 10);
// Reads until the peer ends the connection; stops at the time-out, which
// leaves *ended false.
std::string readAll(int fd, bool* ended = nullptr);
void writeAll(int fd, const std::string& bytes);

}  // namespace ftptest
