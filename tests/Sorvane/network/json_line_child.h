#pragma once
// A test peer run as a child process (python3) and steered over its standard
// input and output, one JSON object per line.

#include <json/json.h>

#include <string>
#include <sys/types.h>
#include <vector>

class JsonLineChild {
public:
    JsonLineChild() = default;
    ~JsonLineChild();
    JsonLineChild(const JsonLineChild&) = delete;
    JsonLineChild& operator=(const JsonLineChild&) = delete;

    // Starts argv[0] (an absolute path) with the test's environment; false
    // when it cannot be started.
    bool start(const std::vector<std::string>& argv);
    bool writeLine(const Json::Value& value);
    // The next line; false at the bound or once the child's output ended.
    bool readLine(std::string& line, int timeoutMs);
    // Closes both pipes and reaps the child, killing it when it has not
    // ended after the bound.
    void finish(int boundMs = 2000);
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;   // the child's standard input
    int m_out = -1;  // the child's standard output
    std::string m_pending;
};
