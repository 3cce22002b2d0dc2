#include "netns_lab.h"
#include "test_files.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace {

// Keeps the prefixes of several labs in one process apart: process 4711 gets kn4711x0, then
// kn4711x1.
std::atomic<int> g_labs{0};

// Namespaces left behind by an earlier run of this kind that was killed.
void removeOrphans() {
    std::string names;
    NetnsLab::run("ip netns list 2>/dev/null | awk '{print $1}' | grep '^kn[0-9]*x'", &names);
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(start, end - start);
        start = end + 1;
        // Skips "kn" and reads digits up to the "x", so kn4711x0srv gives 4711. Signal 0 delivers
        // nothing and only asks whether that process exists, so the namespaces of a run still in
        // progress stay.
        const int pid = std::atoi(name.c_str() + 2);
        if (pid > 0 && ::kill(pid, 0) != 0) {
            NetnsLab::run("ip netns del " + name + " 2>/dev/null");
        }
    }
}

}  // namespace

NetnsLab::NetnsLab() {
    static std::atomic<bool> swept{false};
    if (!swept.exchange(true)) {
        removeOrphans();
    }
    // Short enough for interface names (15 bytes) that append a few letters.
    m_prefix = "kn" + std::to_string(::getpid()) + "x" + std::to_string(g_labs.fetch_add(1));
    m_dir = testkit::makeTempDir("krnetns");
}

NetnsLab::~NetnsLab() {
    // All children are signalled before the first wait, so they shut down side by side. Each then
    // gets up to 100 waits of 20 ms, about 2 s, before SIGKILL.
    for (pid_t pid : m_children) {
        ::kill(pid, SIGTERM);
    }
    for (pid_t pid : m_children) {
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A child already collected in the loop makes this call return -1, not 0, so no signal
        // goes to a process id that is no longer ours.
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    for (const std::string& ns : m_namespaces) {
        run("ip netns del " + ns + " 2>/dev/null");
    }
    if (m_dir != "/tmp") {
        run("rm -rf '" + m_dir + "'");
    }
}

std::string NetnsLab::unavailableReason() {
    if (::geteuid() != 0) {
        return "needs root to create network namespaces";
    }
    if (run("command -v ip >/dev/null") != 0) {
        return "the ip command is missing";
    }
    return std::string();
}

// Returns the full name, which the other calls expect, or an empty string on failure. Only a
// namespace that was created is recorded for deletion. Loopback starts out down in a new namespace
// and has to be brought up.
std::string NetnsLab::addNamespace(const std::string& role) {
    const std::string name = m_prefix + role;
    if (run("ip netns add " + name) != 0) {
        return std::string();
    }
    m_namespaces.push_back(name);
    run("ip -n " + name + " link set lo up");
    return name;
}

bool NetnsLab::link(const std::string& nsA, const std::string& cidrA, const std::string& nsB,
                    const std::string& cidrB) {
    const std::string n = std::to_string(m_links++);
    const std::string a = m_prefix + "a" + n;
    const std::string b = m_prefix + "b" + n;
    bool ok = run("ip link add " + a + " type veth peer name " + b) == 0;
    ok = ok && run("ip link set " + a + " netns " + nsA) == 0 && run("ip link set " + b + " netns " + nsB) == 0;
    ok = ok && run("ip -n " + nsA + " addr add " + cidrA + " dev " + a) == 0 &&
         run("ip -n " + nsB + " addr add " + cidrB + " dev " + b) == 0;
    ok = ok && run("ip -n " + nsA + " link set " + a + " up") == 0 && run("ip -n " + nsB + " link set " + b + " up") == 0;
    m_interfaces.emplace_back(nsA, a);
    m_interfaces.emplace_back(nsB, b);
    return ok && waitOperational(nsA, a) && waitOperational(nsB, b);
}

// The kernel brings a link into service after "link set up" returns, on a
// worker that a loaded machine runs late; a packet sent before that is
// dropped, and a first connect then waits out TCP's one-second retry. The
// state UP shows once the link carries packets.
bool NetnsLab::waitOperational(const std::string& ns, const std::string& interface) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        std::string out;
        run("ip -n " + ns + " -o link show dev " + interface, &out);
        if (out.find(" state UP ") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string NetnsLab::interfaceIn(const std::string& ns) const {
    // Searches from the newest link back, so a namespace with several links yields its latest
    // interface.
    for (auto it = m_interfaces.rbegin(); it != m_interfaces.rend(); ++it) {
        if (it->first == ns) return it->second;
    }
    return std::string();
}

// Returns the command's exit code, or -1 if it could not be started or was ended by a signal.
// Output is appended to out, so a caller reusing a string must clear it. The pipe is read to its
// end even without out, so that the command is not cut off while writing.
int NetnsLab::run(const std::string& command, std::string* out) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        if (out) out->append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int NetnsLab::runIn(const std::string& ns, const std::string& command, std::string* out) {
    return run("ip netns exec " + ns + " " + command, out);
}

pid_t NetnsLab::spawnIn(const std::string& ns, const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<std::string> all = {"ip", "netns", "exec", ns};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers refer to the strings in all, which must stay unchanged until the spawn.
    for (auto& s : all) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order: output goes to a freshly emptied log first, then errors are
    // pointed at the same place.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) {
        m_children.push_back(pid);
    }
    return pid;
}

bool NetnsLab::enterOnThisThread(const std::string& ns) {
    const std::string path = "/var/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Only the calling thread changes namespace, and sockets it opened earlier stay in the old
    // one.
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

NetnsLab::Traces NetnsLab::traces() const {
    Traces t{m_prefix, m_dir, {}};
    for (const std::string& ns : m_namespaces) {
        struct stat st {};
        // The inode still identifies a namespace after its name is deleted, but it can only be
        // read here while the name exists.
        if (::stat(("/var/run/netns/" + ns).c_str(), &st) == 0) t.namespaceInodes.push_back(st.st_ino);
    }
    return t;
}

std::string NetnsLab::leftovers(const Traces& t) {
    std::string found;
    std::string out;
    run("ip netns list | awk '{print $1}' | grep '^" + t.prefix + "'", &out);
    if (!out.empty()) found += "namespace names: " + out;
    for (unsigned long inode : t.namespaceInodes) {
        // A namespace (and every link in it) lives on while a process is in it.
        out.clear();
        // The link of a process reads like net:[4026532000]; the brackets are escaped because find
        // would take them as a character set.
        run("find /proc/[0-9]*/ns/net -lname 'net:\\[" + std::to_string(inode) + "\\]' 2>/dev/null | cat", &out);
        if (!out.empty()) found += "namespace " + std::to_string(inode) + " held by: " + out;
    }
    out.clear();
    // The match stops at ":" or "@", so a veth shown as name@peer gives just its own name.
    run("ip -o link show | grep -o ' " + t.prefix + "[^:@]*'", &out);
    if (!out.empty()) found += "links: " + out;
    out.clear();
    // The bracket keeps the pattern from matching the shell that runs it.
    run("pgrep -a -f '[" + t.dir.substr(0, 1) + "]" + t.dir.substr(1) + "/'", &out);
    if (!out.empty()) found += "processes: " + out;
    if (run("test -e '" + t.dir + "'") == 0) found += "folder: " + t.dir + "\n";
    return found;
}
