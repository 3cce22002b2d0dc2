/*
 * Sets up the surroundings of the storage tests and runs the programs they need. An environment
 * object registered before main clears the proxy variables, and its ensure() creates the temporary
 * HOME on the first request, from GoogleTest's SetUp or from tempHome(). TearDown removes that
 * folder again through shellQuote and runCommand, the same pair that sqlite3Cli builds on.
 * HttpPeer turns a certificate name into a command line, starts it as a ChildProcess and learns
 * the port from the first line the child prints.
 */
#include "storage_support.h"

#include "wait_for.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace storage_test {

namespace {

class TempHomeEnvironment : public ::testing::Environment {
public:
    TempHomeEnvironment() {
        // The requests of the tests go to loopback only, never to a proxy.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                 "all_proxy"})
            unsetenv(name);
    }
    // Made on first use, not at start: a run that only lists the tests never
    // tears down, and would leave its home behind.
    void SetUp() override { ensure(); }
    void ensure() {
        if (m_made)
            return;
        // Set before the attempt, so a folder that could not be made is not tried again: m_dir
        // stays empty, HOME keeps its value and TearDown has nothing to remove.
        m_made = true;
        // Every commit of the store waits on fsync: on a disk loaded by builds one
        // writer can wait past the busy time-out, so the home lives in memory
        // where there is memory to use, and the tests show the locking, not the disk.
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        m_dir = testkit::makeTempDir("storage-home", base);
        if (!m_dir.empty())
            setenv("HOME", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (!m_dir.empty())
            runCommand("rm -rf " + shellQuote(m_dir));
    }
    bool m_made = false;
    std::string m_dir;
};

// GoogleTest takes ownership of the environment and deletes it, so g_home must not be deleted
// here.
TempHomeEnvironment* g_home = static_cast<TempHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment));

}  // namespace

const std::string& tempHome() {
    g_home->ensure();
    return g_home->m_dir;
}

// Single quotes protect everything except a single quote, which is written by closing the string,
// adding an escaped quote and opening it again: it's becomes 'it'\''s'.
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

// The status is the exit code of the shell, or -1 when the pipe could not be opened or the shell
// was ended by a signal.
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
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        output.append(buf, n);
    const int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Standard error is merged into the result, so an SQL error appears in the text a test compares
// instead of getting lost.
std::string sqlite3Cli(const std::string& dbFile, const std::string& sql) {
    return runCommand("sqlite3 -batch " + shellQuote(dbFile) + " " + shellQuote(sql) + " 2>&1");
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
        // ADD_FAILURE does not end the test, so the caller goes on with the returned tree and must
        // cope with missing keys.
        ADD_FAILURE() << "not JSON: " << text;
    }
    return tree;
}

bool waitForFile(const std::string& path, int timeoutMs) {
    return testkit::waitFor([&] { return access(path.c_str(), F_OK) == 0; }, std::chrono::milliseconds(timeoutMs));
}

// The redirections have to be chosen before start(), which launches the child with them.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                           bool captureStdout) {
    if (!stdinFile.empty())
        m_child.stdinFrom(stdinFile);
    if (captureStdout)
        m_child.pipeStdout();
    m_child.start(argv);
}

bool ChildProcess::readLine(std::string& line, int timeoutMs) {
    return m_lines.readLine(m_child.outPipe(), line, timeoutMs);
}

// *exitStatus is written only when the child ended in time; after a false result it keeps its old
// value.
bool ChildProcess::wait(int timeoutMs, int* exitStatus) {
    if (!m_child.wait(std::chrono::milliseconds(timeoutMs)))
        return false;
    if (exitStatus)
        *exitStatus = m_child.exitCode();
    return true;
}

void ChildProcess::stop() {
    m_child.stop(std::chrono::milliseconds(3000));
}

// The child picks up to 20 seconds to report. From "PORT 8123" the text after the fifth character
// gives 8123; without such a line m_port stays 0, which a test can check through port().
HttpPeer::HttpPeer(const std::string& certName)
    : m_tls(!certName.empty()), m_process(arguments(certName), "", true) {
    std::string line;
    if (m_process.readLine(line, 20000) && line.compare(0, 5, "PORT ") == 0)
        m_port = std::stoi(line.substr(5));
}

std::string HttpPeer::url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

// Static because the constructor calls it in its initializer list, before the object is complete.
std::vector<std::string> HttpPeer::arguments(const std::string& certName) {
    std::vector<std::string> args{KR_PYTHON,
                                  std::string(KR_SOURCE_DIR) + "/tests/Sorvane/utils/storage/http_peer.py"};
    if (!certName.empty()) {
        const std::string dir = KR_TEST_CERT_DIR;
        args.insert(args.end(), {"--cert", dir + "/" + certName + ".pem", "--key", dir + "/" + certName + ".key"});
    }
    return args;
}

}  // namespace storage_test
