#include "ws_test_util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/filesystem.hpp>

extern char** environ;

namespace wstest {

std::string makeTempDir(const std::string& stem) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
}

void removeTree(const std::string& path) {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text, unsigned mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

Child::~Child() {
    if (m_pid > 0) stop(std::chrono::milliseconds(2000));
    closeOutPipe();
    if (!m_dir.empty()) removeTree(m_dir);
}

void Child::closeOutPipe() {
    if (m_outPipe >= 0) ::close(m_outPipe);
    m_outPipe = -1;
}

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& workDir) {
    m_dir = makeTempDir("child");
    // The environment: ours, with the given entries replacing same-named ones.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        vars[kv.substr(0, kv.find('='))] = kv;
    }
    for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> envText;
    for (auto& v : vars) envText.push_back(v.second);
    std::vector<char*> envp, args;
    for (auto& s : envText) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int pipeEnds[2] = {-1, -1};
    if (m_pipeStdout && ::pipe2(pipeEnds, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&fa, pipeEnds[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, (m_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (m_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string cwd = workDir;
    if (!cwd.empty()) {
        // A child that needs another folder is started through env -C.
        args.insert(args.begin(), {const_cast<char*>("/usr/bin/env"), const_cast<char*>("-C"),
                                   const_cast<char*>(cwd.c_str())});
    }
    int rc = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (pipeEnds[1] >= 0) {
        ::close(pipeEnds[1]);
        closeOutPipe();
        m_outPipe = pipeEnds[0];
    }
    if (rc != 0) {
        m_pid = -1;
        return false;
    }
    return true;
}

void Child::reaped(int status) {
    if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m_signal = WTERMSIG(status);
    m_pid = -1;
}

bool Child::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        reaped(status);
        return false;
    }
    return true;
}

bool Child::wait(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Child::signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
}

void Child::stop(std::chrono::milliseconds bound) {
    if (m_pid <= 0) return;
    signal(SIGTERM);
    if (!wait(bound)) {
        signal(SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (out().find(text) != std::string::npos) return true;
        if (!running()) return out().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Child::out() const { return readFile(m_dir + "/out"); }
std::string Child::err() const { return readFile(m_dir + "/err"); }

ProcResult run(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
               const std::vector<std::string>& env) {
    ProcResult r;
    Child c;
    if (!c.start(argv, env)) return r;
    if (!c.wait(bound)) {
        r.timedOut = true;
        c.stop(std::chrono::milliseconds(1000));
    }
    r.exitCode = c.exitCode();
    r.signal = c.termSignal();
    r.out = c.out();
    r.err = c.err();
    return r;
}

std::string clientScript() { return WS_CLIENT_SCRIPT; }

std::vector<Json::Value> parseEvents(const std::string& lines) {
    std::vector<Json::Value> events;
    std::istringstream in(lines);
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Json::Value v;
        std::string errs;
        std::istringstream ls(line);
        if (Json::parseFromStream(builder, ls, &v, &errs)) events.push_back(v);
    }
    return events;
}

std::vector<Json::Value> wsClient(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
    std::vector<std::string> argv{KR_PYTHON, clientScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcResult r = run(argv, bound);
    auto events = parseEvents(r.out);
    if (r.timedOut) {
        Json::Value v;
        v["ev"] = "killed";
        events.push_back(v);
    }
    if (!r.err.empty()) {
        Json::Value v;
        v["ev"] = "stderr";
        v["msg"] = r.err;
        events.push_back(v);
    }
    return events;
}

std::vector<std::string> received(const std::vector<Json::Value>& events) {
    std::vector<std::string> texts;
    for (const auto& e : events)
        if (e["ev"].asString() == "recv") texts.push_back(e["data"].asString());
    return texts;
}

std::string lastEvent(const std::vector<Json::Value>& events, int* code) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        std::string ev = (*it)["ev"].asString();
        if (ev == "stderr") continue;
        if (code) *code = (*it).get("code", -1).asInt();
        return ev;
    }
    return "";
}

}  // namespace wstest
