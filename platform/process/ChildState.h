#pragma once
// What the agent knows of one spawned child. Every reap of the child goes
// through here under the lock, so it is reaped exactly once and its pid is
// never signalled after the kernel may have handed it to another process.
// No wait for the child's end holds the lock: a child stuck in the kernel
// blocks nobody who only asks about it.

#include <sys/types.h>

#include <chrono>
#include <mutex>

class ChildState {
public:
    // Call right after the spawn, before anything can have reaped the child.
    explicit ChildState(pid_t pid);
    ~ChildState();
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;

    pid_t pid() const { return m_pid; }
    // Readable once the child has ended; -1 when the kernel offers none, and
    // the child must then be polled.
    int endFd() const { return m_pidfd; }
    // Reaps the child when it has ended; true while it still runs.
    bool poll();
    // Sends a signal unless the child has been reaped already.
    void signal(int sig);
    // Waits up to the bound for the child to end and reaps it; true when it
    // has been reaped.
    bool reap(std::chrono::milliseconds bound);

private:
    std::mutex m_mutex;
    const pid_t m_pid;
    const int m_pidfd;
    bool m_reaped = false;
};
