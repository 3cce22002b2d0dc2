#include "process/ChildState.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

bool ChildState::poll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped) {
        return false;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return true;
    }
    // Ended (r == pid) or no longer our child (ECHILD): nothing left to wait for.
    m_reaped = true;
    return false;
}

void ChildState::signal(int sig) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reaped) {
        ::kill(m_pid, sig);
    }
}

void ChildState::reap() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped) {
        return;
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}
