#pragma once
// Helpers of the storage tests: a private HOME, the sqlite3 command line and
// child processes started by the tests themselves.

#include "child_process.h"
#include "line_reader.h"
#include "test_files.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace storage_test {

// Sets HOME to a fresh temporary folder for the whole test program and
// removes it at the end. Registered as a global test environment.
const std::string& tempHome();

std::string shellQuote(const std::string& text);

// Runs a shell command and returns its standard output; the exit status goes
// to *status when given.
std::string runCommand(const std::string& command, int* status = nullptr);

// One statement (or several) through the sqlite3 command line on a file.
std::string sqlite3Cli(const std::string& dbFile, const std::string& sql);

using testkit::readFile;
void writeFile(const std::string& path, const std::string& data);
bool waitForFile(const std::string& path, int timeoutMs);

// A JSON text as a tree; a text that is not JSON fails the test.
boost::property_tree::ptree parseJson(const std::string& text);

// A child started with posix_spawn, ended by its own id.
class ChildProcess {
public:
    // stdinFile: path opened as standard input, or empty. With captureStdout
    // the child's standard output is readable by readLine; otherwise it goes
    // to a file, as standard error does, so that no grandchild keeps our pipes.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdinFile, bool captureStdout);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_child.pid() > 0; }
    // One line of the child's output, waiting at most timeoutMs.
    bool readLine(std::string& line, int timeoutMs);
    // Waits for the end; false when it did not end within timeoutMs.
    bool wait(int timeoutMs, int* exitStatus = nullptr);
    void stop();

private:
    testkit::Child m_child;
    testkit::LineReader m_lines;
};

// tests/Sorvane/utils/storage/http_peer.py on 127.0.0.1, plain or TLS with the test
// certificate of that name.
class HttpPeer {
public:
    explicit HttpPeer(const std::string& certName);
    int port() const { return m_port; }
    std::string url(const std::string& path) const;

private:
    static std::vector<std::string> arguments(const std::string& certName);
    bool m_tls;
    ChildProcess m_process;
    int m_port = 0;
};

}  // namespace storage_test
