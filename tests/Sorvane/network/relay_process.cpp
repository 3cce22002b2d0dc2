#include "relay_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string relayScript() { return KR_RELAY_SCRIPT; }

}  // namespace

RelayProcess::RelayProcess(const std::vector<std::string>& args) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);

    std::vector<std::string> argv = {KR_PYTHON, relayScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) {
        cargv.push_back(&a[0]);
    }
    cargv.push_back(nullptr);
    int rc = posix_spawn(&m_pid, KR_PYTHON, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
    if (rc != 0) {
        throw std::runtime_error("cannot start the test relay");
    }
    std::string line;
    if (!readLine(line, 20000)) {
        throw std::runtime_error("the test relay did not start");
    }
    Json::Value ports;
    Json::Reader().parse(line, ports);
    m_plainPort = ports["plain"].asInt();
    m_tlsPort = ports["tls"].asInt();
    m_dataPort = ports["data"].asInt();
    m_dataTlsPort = ports["data_tls"].asInt();
}

RelayProcess::~RelayProcess() {
    Json::Value quit;
    quit["op"] = "quit";
    request(quit);
    ::close(m_in);
    ::close(m_out);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

bool RelayProcess::readLine(std::string& line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t eol = m_pending.find('\n');
        if (eol != std::string::npos) {
            line = m_pending.substr(0, eol);
            m_pending.erase(0, eol + 1);
            return true;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            return false;
        }
        pollfd pfd{m_out, POLLIN, 0};
        int n = poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        char buf[65536];
        ssize_t got = ::read(m_out, buf, sizeof(buf));
        if (got <= 0) {
            return false;
        }
        m_pending.append(buf, static_cast<std::size_t>(got));
    }
}

Json::Value RelayProcess::request(const Json::Value& req) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, req) + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(m_in, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Json::Value failed;
            failed["ok"] = false;
            return failed;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    std::string line;
    Json::Value answer;
    if (!readLine(line, 30000) || !Json::Reader().parse(line, answer)) {
        answer = Json::Value();
        answer["ok"] = false;
    }
    return answer;
}

void RelayProcess::setReply(const std::string& key, const std::string& text, const std::string& mode) {
    Json::Value req;
    req["op"] = "reply";
    req["key"] = key;
    req["text"] = text;
    req["mode"] = mode;
    request(req);
}

bool RelayProcess::frame(const std::string& key, const std::string& to, int cmd, unsigned lParam,
                         const std::string& data, int lengthOverride) {
    Json::Value req;
    req["op"] = "frame";
    req["key"] = key;
    req["to"] = to;
    req["cmd"] = cmd;
    req["lparam"] = lParam;
    req["data_hex"] = toHex(data);
    if (lengthOverride >= 0) {
        req["length"] = lengthOverride;
    }
    return request(req)["ok"].asBool();
}

bool RelayProcess::waitFrames(const std::string& key, int count, double timeoutSeconds) {
    Json::Value req;
    req["op"] = "wait_frames";
    req["key"] = key;
    req["count"] = count;
    req["timeout"] = timeoutSeconds;
    return request(req)["ok"].asBool();
}

bool RelayProcess::waitMembers(const std::string& key, int count, double timeoutSeconds) {
    Json::Value req;
    req["op"] = "wait_members";
    req["key"] = key;
    req["count"] = count;
    req["timeout"] = timeoutSeconds;
    return request(req)["ok"].asBool();
}

Json::Value RelayProcess::transcript(const std::string& key) {
    Json::Value req;
    req["op"] = "transcript";
    req["key"] = key;
    return request(req);
}

std::string RelayProcess::toHex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string RelayProcess::fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}
