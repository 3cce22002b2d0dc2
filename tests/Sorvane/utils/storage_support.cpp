/*
 * Gives the storage tests a temporary HOME, shell and file helpers, and child processes run
 * through posix_spawn. The HOME folder is made while the global environment object is constructed,
 * before main, and removed in TearDown. A ChildProcess owns a process id and, when output is
 * captured, the read end of a pipe; readLine, wait and stop share these, and wait clears the id
 * once the child is gone. HttpPeer builds on that: it starts a Python script and reads its port
 * from the first output line.
 */
#include "storage_support.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace storage_test {

namespace {

class TempHomeEnvironment : public ::testing::Environment {
public:
    TempHomeEnvironment() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char pattern[] = "/tmp/storage-home-XXXXXX";
        const char* dir = mkdtemp(pattern);
        // When no folder could be made, m_dir stays empty, HOME keeps its value and TearDown
        // removes nothing.
        m_dir = dir ? dir : "";
        if (!m_dir.empty())
            setenv("HOME", m_dir.c_str(), 1);
        // The requests of the tests go to loopback only, never to a proxy.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                 "all_proxy"})
            unsetenv(name);
    }
    void TearDown() override {
        if (!m_dir.empty())
            runCommand("rm -rf " + shellQuote(m_dir));
    }
    std::string m_dir;
};

// GoogleTest owns and deletes the registered object; g_home just gives tempHome() access to it.
TempHomeEnvironment* g_home = static_cast<TempHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment));

}  // namespace

const std::string& tempHome() { return g_home->m_dir; }

// A quote inside the text closes the string, adds an escaped quote and reopens it, so a'b becomes
// 'a'\''b' and reaches the command as one argument.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string runCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return output;
    }
    char buf[4096];
    size_t n;
    // The output is read to its end before pclose, so a command that prints more than the pipe
    // holds cannot block. Appending by count keeps zero bytes.
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        output.append(buf, n);
    const int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Errors of the sqlite3 program are part of the returned text because of 2>&1, so a comparison
// with the expected rows exposes them.
std::string sqlite3Cli(const std::string& dbFile, const std::string& sql) {
    return runCommand("sqlite3 -batch " + shellQuote(dbFile) + " " + shellQuote(sql) + " 2>&1");
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

boost::property_tree::ptree parseJson(const std::string& text) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error&) {
        // Marks the test as failed but lets it run on, so the caller still receives a tree, which
        // may lack the keys it looks for.
        ADD_FAILURE() << "not JSON: " << text;
    }
    return tree;
}

// Polls every 10 ms. True means that the path exists, not that its writer has finished.
bool waitForFile(const std::string& path, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                           bool captureStdout) {
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of other programs started meanwhile. The child still gets
    // its output, because the descriptor made by dup2 does not inherit that flag.
    if (captureStdout && pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdinFile.empty())
        posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
    if (captureStdout) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the spawn call. The cast is needed
    // for the signature; posix_spawn does not change the strings.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    if (captureStdout) {
        // The parent must give up its copy of the write end, or readLine would never see the end
        // of the output after the child has exited.
        close(fds[1]);
        m_out = fds[0];
    }
}

ChildProcess::~ChildProcess() {
    stop();
    if (m_out >= 0)
        close(m_out);
}

// Bytes that arrive after a newline wait in m_pending for the next call: from "PORT 1\nab" the
// line is "PORT 1" and "ab" is kept.
bool ChildProcess::readLine(std::string& line, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return true;
        }
        // The remaining time is worked out anew in each round, so timeoutMs limits the whole call
        // and not each single read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()).count();
        if (m_out < 0 || left <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[512];
        const ssize_t n = read(m_out, buf, sizeof(buf));
        // At the end of the output, a last piece without a newline is not returned as a line; it
        // stays in m_pending.
        if (n <= 0)
            return false;
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

// A child that never started or was already collected counts as ended: the result is true and
// *exitStatus is not written.
bool ChildProcess::wait(int timeoutMs, int* exitStatus) {
    if (m_pid <= 0)
        return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // The system may reuse a process id once it has been collected. Clearing it keeps a
            // later stop() from signalling a foreign process.
            m_pid = -1;
            if (exitStatus)
                *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        // waitpid fails when there is no such child to wait for, so more polling would be
        // pointless.
        if (r < 0) {
            m_pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Asks with SIGTERM first and allows 3 seconds for an orderly end, then uses SIGKILL. The second
// wait collects the killed child so that it does not stay a zombie. Calling stop() again after
// that does nothing.
void ChildProcess::stop() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    if (!wait(3000)) {
        kill(m_pid, SIGKILL);
        wait(3000);
    }
}

HttpPeer::HttpPeer(const std::string& certName)
    : m_tls(!certName.empty()), m_process(arguments(certName), "", true) {
    std::string line;
    // Waits up to 20 seconds for a line such as "PORT 8123", which gives port 8123; on a timeout
    // or another line m_port is not assigned here.
    if (m_process.readLine(line, 20000) && line.compare(0, 5, "PORT ") == 0)
        m_port = std::stoi(line.substr(5));
}

std::string HttpPeer::url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

// Runs while m_process is being initialized, so it must depend on its parameter alone and not on
// members.
std::vector<std::string> HttpPeer::arguments(const std::string& certName) {
    std::vector<std::string> args{KR_PYTHON, std::string(KR_SOURCE_DIR) + "/tests/Sorvane/utils/http_peer.py"};
    if (!certName.empty()) {
        const std::string dir = KR_TEST_CERT_DIR;
        args.insert(args.end(), {"--cert", dir + "/" + certName + ".pem", "--key", dir + "/" + certName + ".key"});
    }
    return args;
}

}  // namespace storage_test
