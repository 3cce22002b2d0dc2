#pragma once
// A test peer run as a child process (python3) and steered over its standard
// input and output, one JSON object per line.

#include "child_process.h"
#include "line_reader.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace testkit {

class JsonLineChild {
public:
    JsonLineChild() = default;
    ~JsonLineChild();
    JsonLineChild(const JsonLineChild&) = delete;
    JsonLineChild& operator=(const JsonLineChild&) = delete;

    // Starts argv[0] (an absolute path) with the test's environment; false
    // when it cannot be started. Its standard error is the test's.
    bool start(const std::vector<std::string>& argv);
    bool writeLine(const Json::Value& value);
    // The next line; false at the bound or once the child's output ended.
    bool readLine(std::string& line, int timeoutMs);
    // Closes both pipes and reaps the child, killing it when it has not
    // ended after the bound.
    void finish(int boundMs = 2000);
    pid_t pid() const { return m_child.pid(); }

private:
    Child m_child;
    LineReader m_lines;
};

}  // namespace testkit
