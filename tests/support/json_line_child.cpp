/*
 * Talks to a child over two pipes, one JSON value per line each way: writes go straight to its
 * input, reads pass through a LineReader that keeps surplus bytes for the next call. Call start()
 * before either.
 */
#include "json_line_child.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace testkit {

JsonLineChild::~JsonLineChild() { finish(); }

bool JsonLineChild::start(const std::vector<std::string>& argv) {
    m_child.pipeStdin();
    m_child.pipeStdout();
    m_child.inheritStderr();
    return m_child.start(argv);
}

bool JsonLineChild::writeLine(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // Empty indentation keeps the value on one line, so the newline added below is what ends the
    // message.
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, value) + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(m_child.inPipe(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool JsonLineChild::readLine(std::string& line, int timeoutMs) {
    return m_lines.readLine(m_child.outPipe(), line, timeoutMs);
}

// Can be called again, as the destructor does: closed pipes are skipped and wait() returns at once
// for a reaped child.
void JsonLineChild::finish(int boundMs) {
    m_child.closeInPipe();
    m_child.closeOutPipe();
    // Its end of input is the peer's cue to go; one that lingers is killed.
    if (!m_child.wait(std::chrono::milliseconds(boundMs))) {
        m_child.signal(SIGKILL);
        m_child.wait(std::chrono::milliseconds(5000));
    }
}

}  // namespace testkit
