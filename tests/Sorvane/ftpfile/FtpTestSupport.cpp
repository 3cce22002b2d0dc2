#include "FtpTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ftptest {

ServerHarness& ServerHarness::get() {
    static ServerHarness harness;
    return harness;
}

ServerHarness::ServerHarness() {
    // HOME is read when the server starts; this process only, so parallel
    // test programs keep their own.
    ::setenv("HOME", m_home.path().c_str(), 1);
    m_loop.reset(new IOServiceBase(1));
    // Each test program runs once as the agent is set up by default (several
    // session loops, sendfile) and once the other way (KR_FTP_TEST_LOOPS=1,
    // KR_FTP_TEST_SENDFILE=0), so both layouts and both download paths pass.
    const char* loops = std::getenv("KR_FTP_TEST_LOOPS");
    const char* sendfile = std::getenv("KR_FTP_TEST_SENDFILE");
    m_server = ftp_server::create(m_loop->pool(), loops != nullptr ? static_cast<unsigned>(std::atoi(loops)) : 4);
    FtpSessionSettings settings = m_server->sessionSettings();
    // Sendfile stays on when the variable is unset or holds anything but "0". The settings are
    // handed over before start().
    settings.useSendfile = sendfile == nullptr || std::string(sendfile) != "0";
    m_server->setSessionSettings(settings);
    // A throw here leaves the static in get() unconstructed, so the next get() builds a new
    // harness and tries again.
    if (!m_server->start()) {
        throw std::runtime_error("ftp server did not start");
    }
}

void ServerHarness::shutdown() {
    if (m_server) {
        m_server->stop();
        // The loop is joined before the server is released, and goes last itself because the
        // server was created on its pool. A second shutdown() finds m_server empty and does
        // nothing.
        m_loop->stopAndJoin();
        m_server.reset();
        m_loop.reset();
    }
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void makeFile(const std::string& path, uint64_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    // Xorshift can't leave a zero state. The seed has 32 bits, so the upper half of the constant
    // survives the xor and the state starts non-zero.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    uint64_t left = size;
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        for (size_t i = 0; i < n; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Each step yields 8 bytes, low byte first. The second bound cuts the last step: a
            // size of 10 takes 8 bytes from one step and 2 from the next.
            for (size_t b = 0; b < 8 && i + b < n; ++b) {
                block[i + b] = static_cast<char>(state >> (8 * b));
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

std::string sha256(const std::string& path) {
    CommandResult r = run("sha256sum '" + path + "'");
    // The path in the failure text keeps two missing files at different paths from comparing
    // equal.
    return r.exitCode == 0 ? r.output.substr(0, 64) : "missing:" + path;
}

CommandResult run(const std::string& commandLine) {
    CommandResult result;
    std::string full = commandLine + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer;
    size_t n;
    // Read to the end first: pclose() closes the pipe, and a command still writing to it would get
    // SIGPIPE.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

int connectTo(int port, int timeoutSeconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    // Set before connect(), since on Linux the send time-out bounds connecting too.
    struct timeval tv {};
    tv.tv_sec = timeoutSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int connectData(int port, int timeoutSeconds) {
    return connectTo(port, timeoutSeconds);
}

std::string readAll(int fd, bool* ended) {
    std::string data;
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero is an orderly close; a time-out or an error gives a negative count. The bytes
        // received so far are returned in both cases.
        if (n <= 0) {
            if (ended != nullptr) {
                *ended = n == 0;
            }
            break;
        }
        data.append(buffer.data(), static_cast<size_t>(n));
    }
    return data;
}

void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

FtpClient::FtpClient(int port, int timeoutSeconds) : m_fd(connectTo(port, timeoutSeconds)) {}

FtpClient::~FtpClient() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool FtpClient::readLine(std::string& line) {
    for (;;) {
        // One recv() may bring several lines or half of one, so the rest stays in m_pending for
        // the next call.
        size_t end = m_pending.find("\r\n");
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 2);
            return true;
        }
        char buffer[4096];
        ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(n));
    }
}

std::string FtpClient::reply() {
    std::string line;
    if (m_fd < 0 || !readLine(line)) {
        return "";
    }
    if (line.size() >= 4 && line[3] == '-') {
        // Multi-line: up to the line that starts with the code and a blank.
        std::string all = line;
        // After "211-Features" the reply runs on until a line starting with "211 ". If the
        // connection ends earlier, the lines read so far are returned.
        std::string last = line.substr(0, 3) + " ";
        while (readLine(line)) {
            all += "\n" + line;
            if (line.compare(0, 4, last) == 0) {
                break;
            }
        }
        return all;
    }
    return line;
}

std::string FtpClient::command(const std::string& line) {
    sendRaw(line + "\r\n");
    return reply();
}

void FtpClient::sendRaw(const std::string& bytes) {
    if (m_fd >= 0) {
        writeAll(m_fd, bytes);
    }
}

void FtpClient::login(const std::string& user, const std::string& password) {
    // Without this read, each later command would get the reply to the one before it.
    reply();  // greeting
    command("USER " + user);
    command("PASS " + password);
}

int FtpClient::passive() {
    std::string text = command("PASV");
    size_t open = text.find('(');
    if (text.compare(0, 4, "227 ") != 0 || open == std::string::npos) {
        return 0;
    }
    unsigned a, b, c, d, p1, p2;
    if (std::sscanf(text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6) {
        return 0;
    }
    // The port comes as two bytes, high byte first: (127,0,0,1,195,80) gives 195 * 256 + 80 =
    // 50000.
    return static_cast<int>(p1 * 256 + p2);
}

bool FtpClient::closedByServer() {
    char byte;
    // Waits up to the time-out. Unread lines make it false, and a byte that arrives here is
    // dropped, so read the expected replies first.
    return m_pending.empty() && ::recv(m_fd, &byte, 1, 0) == 0;
}

}  // namespace ftptest
