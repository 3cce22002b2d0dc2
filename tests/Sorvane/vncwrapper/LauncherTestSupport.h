#pragma once
// Helpers of the launcher tests: the fake programs' records, a loopback
// listener that stands for the session's local leg, a listener of another
// process, and process checks.

#include "child_process.h"
#include "held_port.h"
#include "port_holder.h"
#include "test_files.h"
#include "wait_for.h"

#include <json/json.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace launcher_test {

struct Program {
    const char* relative;  // below Contents
    const char* fake;      // file in the fakes folder
    const char* name;      // name of its records
};

inline const std::vector<Program>& programs() {
    static const std::vector<Program> list = {
        {"Resources/drellmont.app/Contents/Macos/drellmont", "fake_server.py", "drellmont"},
        {"Resources/tamblor.app/Contents/MacOS/tamblor", "fake_viewer.py", "tamblor"},
        {"Resources/pelliwick.app/Contents/MacOS/pelliwick", "fake_transfer.py", "pelliwick"},
    };
    return list;
}

inline std::filesystem::path fakesDir() {
    return std::filesystem::path(KR_SOURCE_DIR) / "tests/Sorvane/vncwrapper/fakes";
}

using testkit::waitFor;

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// One launch of a fake: its pid and its arguments.
struct Launch {
    int pid = 0;
    std::vector<std::string> argv;
};

inline std::vector<Launch> launches(const std::string& dir, const std::string& name) {
    std::vector<Launch> out;
    for (const auto& line : readLines(dir + "/" + name + ".argv")) {
        Json::Value v;
        std::istringstream in(line);
        std::string errs;
        Json::CharReaderBuilder b;
        if (!Json::parseFromStream(b, in, &v, &errs)) continue;
        Launch l;
        l.pid = v["pid"].asInt();
        for (const auto& a : v["argv"]) l.argv.push_back(a.asString());
        out.push_back(l);
    }
    return out;
}

inline bool hasLine(const std::string& dir, const std::string& name, const std::string& text) {
    for (const auto& l : readLines(dir + "/" + name + ".log"))
        if (l == text) return true;
    return false;
}

// True when pid is no longer a process (or no longer our child): neither
// running nor left as a zombie.
inline bool processGone(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid != getpid();
}

using testkit::freePort;

// Tests that seed the C generator themselves reseed it afterwards, so that two
// test processes never draw the same ports.
inline void reseed() {
    std::srand(static_cast<unsigned>(::getpid()) * 2654435761u ^
               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// True when a listener could bind 127.0.0.1:port right now, and the port
// lies below the kernel's ephemeral range, where no other test's outgoing
// connection can take it a moment later.
inline bool quietPort(int port) {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    if (port >= low) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The first seed from `from` on under which the launchers' next `count`
// draws (draw() after srand) are all quiet ports; a test that holds drawn
// ports or expects one of them then meets no stranger there. The generator
// is reseeded before returning.
template <typename Draw>
unsigned seedOfQuietDraws(unsigned from, int count, Draw draw) {
    for (unsigned seed = from;; ++seed) {
        std::srand(seed);
        bool quiet = true;
        for (int i = 0; i < count && quiet; ++i) quiet = quietPort(draw());
        if (quiet) {
            reseed();
            return seed;
        }
    }
}

inline std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// A loopback listener on a given port that counts accepted connections and
// keeps what they sent; stands for the session pair's local leg.
class Listener {
public:
    bool open(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 8) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return false;
        }
        m_thread = std::thread([this] { run(); });
        return true;
    }
    ~Listener() {
        if (m_fd >= 0) {
            ::shutdown(m_fd, SHUT_RDWR);
            m_thread.join();
            ::close(m_fd);
        }
        for (int c : m_conns) ::close(c);
    }
    int port() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    int accepted() const { return m_accepted.load(); }
    std::string received() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_data;
    }
    // Sends to every accepted connection (the banner of a screen server).
    void sendAll(const std::string& text) {
        std::lock_guard<std::mutex> l(m_mutex);
        for (int c : m_conns) ::send(c, text.data(), text.size(), MSG_NOSIGNAL);
    }

private:
    void run() {
        for (;;) {
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_conns.push_back(c);
            }
            ++m_accepted;
            // The channel text is short: read what arrives within a moment.
            timeval tv{0, 300000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char buf[256];
            ssize_t n;
            while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) {
                std::lock_guard<std::mutex> l(m_mutex);
                m_data.append(buf, static_cast<size_t>(n));
            }
        }
    }

    int m_fd = -1;
    std::thread m_thread;
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::vector<int> m_conns;
    std::string m_data;
};

using testkit::PortHolder;

// A fresh records folder for the fakes and the environment variables that
// steer them; all undone when the test ends.
class FakeEnv {
public:
    FakeEnv() {
        m_dir = testkit::makeTempDir("fake", std::getenv("HOME") ? std::getenv("HOME") : "/tmp");
        set("FAKE_DIR", m_dir);
    }
    ~FakeEnv() {
        for (const auto& k : m_keys) ::unsetenv(k.c_str());
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void set(const std::string& key, const std::string& value) {
        ::setenv(key.c_str(), value.c_str(), 1);
        m_keys.push_back(key);
    }
    const std::string& dir() const { return m_dir; }
    std::vector<Launch> launches(const std::string& name) const { return launcher_test::launches(m_dir, name); }
    bool hasLine(const std::string& name, const std::string& text) const {
        return launcher_test::hasLine(m_dir, name, text);
    }

private:
    std::string m_dir;
    std::vector<std::string> m_keys;
};

}  // namespace launcher_test
