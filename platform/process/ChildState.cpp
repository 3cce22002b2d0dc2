/*
 * Follows one spawned process through non-blocking waitpid calls and, where the kernel offers one,
 * a pid descriptor. poll() alone reaps and sets m_reaped; signal() reads that flag under the same
 * mutex, and reap() repeats poll() until its deadline, waiting between turns with the mutex free.
 */
#include "process/ChildState.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

namespace {

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Close-on-exec by default, so no later child inherits it.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

ChildState::ChildState(pid_t pid) : m_pid(pid), m_pidfd(openPidFd(pid)) {}

ChildState::~ChildState() {
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
    }
}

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
    // Check and kill share one lock: until waitpid collects it, an ended child remains a zombie
    // that keeps its pid, so the number cannot change hands in between.
    if (!m_reaped) {
        ::kill(m_pid, sig);
    }
}

bool ChildState::reap(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (poll()) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero. A bound of 0 still
        // polls once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (m_pidfd >= 0) {
            pollfd end{m_pidfd, POLLIN, 0};
            ::poll(&end, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    return true;
}
