#pragma once
// Lines from a child's output pipe, read with a time limit.

#include <string>

namespace testkit {

class LineReader {
public:
    // The next line from fd, without its newline; false at the bound or
    // once the output ended (what came after the last newline stays kept).
    bool readLine(int fd, std::string& line, int timeoutMs);

private:
    std::string m_pending;
};

}  // namespace testkit
