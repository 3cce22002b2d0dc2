#include "json_line_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <unistd.h>

JsonLineChild::~JsonLineChild() { finish(); }

bool JsonLineChild::start(const std::vector<std::string>& argv) {
    m_child.pipeStdin();
    m_child.pipeStdout();
    m_child.inheritStderr();
    return m_child.start(argv);
}

bool JsonLineChild::writeLine(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t eol = m_pending.find('\n');
        if (eol != std::string::npos) {
            line = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            return true;
        }
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || m_child.outPipe() < 0) return false;
        pollfd pfd{m_child.outPipe(), POLLIN, 0};
        const int n = poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[65536];
        const ssize_t got = ::read(m_child.outPipe(), buf, sizeof(buf));
        if (got <= 0) return false;
        m_pending.append(buf, static_cast<std::size_t>(got));
    }
}

void JsonLineChild::finish(int boundMs) {
    m_child.closeInPipe();
    m_child.closeOutPipe();
    // Its end of input is the peer's cue to go; one that lingers is killed.
    if (!m_child.wait(std::chrono::milliseconds(boundMs))) {
        m_child.signal(SIGKILL);
        m_child.wait(std::chrono::milliseconds(5000));
    }
}
