/*
 * Splits a byte stream into lines, keeping what was read past a newline for the next call. That
 * store does not record its descriptor, so one reader should serve one stream.
 */
#include "line_reader.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace testkit {

bool LineReader::readLine(int fd, std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Kept data is searched before the clock is checked: after reading "a\nb\n", the second
        // call returns "b" even with a timeout of 0.
        const std::size_t eol = m_pending.find('\n');
        if (eol != std::string::npos) {
            line = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            return true;
        }
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || fd < 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int n = poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[65536];
        const ssize_t got = ::read(fd, buf, sizeof(buf));
        if (got <= 0) return false;
        m_pending.append(buf, static_cast<std::size_t>(got));
    }
}

}  // namespace testkit
