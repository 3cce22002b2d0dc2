/*
 * Runs a child process with its standard input and output on two pipes and trades JSON lines with
 * it. After start, writeLine sends one compact object per line, and readLine collects output in
 * m_pending until a whole line is there. finish closes the pipes and reaps the child; the
 * destructor calls it too.
 */
#include "json_line_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

JsonLineChild::~JsonLineChild() { finish(); }

bool JsonLineChild::start(const std::vector<std::string>& args) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies at 0 and 1 lose
    // that flag and stay open.
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // posix_spawn takes writable char pointers. They point into this copy, which must stay
    // unchanged until the spawn returns.
    std::vector<std::string> argv = args;
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
    // After a failed spawn, finish still closes the pipes but has no child to wait for.
    if (rc != 0) m_pid = -1;
    return rc == 0;
}

bool JsonLineChild::writeLine(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, value) + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    // A pipe may take only part of the text, so the rest is written in further rounds.
    while (left > 0) {
        const ssize_t n = ::write(m_in, p, left);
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
            // Bytes after the newline stay for the next call, which can then return without
            // polling.
            m_pending.erase(0, eol + 1);
            return true;
        }
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || m_out < 0) return false;
        pollfd pfd{m_out, POLLIN, 0};
        const int n = poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[65536];
        const ssize_t got = ::read(m_out, buf, sizeof(buf));
        if (got <= 0) return false;
        m_pending.append(buf, static_cast<std::size_t>(got));
    }
}

void JsonLineChild::finish(int boundMs) {
    // Closing its input first lets a child that reads to the end stop by itself within the bound.
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
    m_in = m_out = -1;
    if (m_pid <= 0) return;
    for (int waited = 0; waited < boundMs; waited += 20) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    // A killed child still has to be waited for, or it stays a zombie.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}
