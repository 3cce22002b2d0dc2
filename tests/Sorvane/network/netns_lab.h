#pragma once
// Network namespaces that one test creates and deletes: nothing here touches
// the host's own interfaces, and no packet leaves the namespaces made here.

#include <string>
#include <sys/types.h>
#include <vector>

class NetnsLab {
public:
    NetnsLab();
    ~NetnsLab();  // ends the programs started here, deletes the namespaces
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // Empty when namespaces can be made here, else why not.
    static std::string unavailableReason();

    // A new namespace with its loopback up; returns its name.
    std::string addNamespace(const std::string& role);
    // A veth pair between two namespaces, each end with its address (CIDR);
    // true once both ends carry packets.
    bool link(const std::string& nsA, const std::string& cidrA, const std::string& nsB, const std::string& cidrB);
    // The interface name of the end of the last link in that namespace.
    std::string interfaceIn(const std::string& ns) const;

    // Runs a shell command; returns its exit status. Output goes to `out`.
    static int run(const std::string& command, std::string* out = nullptr);
    int runIn(const std::string& ns, const std::string& command, std::string* out = nullptr);
    // Starts a program inside the namespace; its output goes to logPath.
    pid_t spawnIn(const std::string& ns, const std::vector<std::string>& argv, const std::string& logPath);

    // Moves the calling thread (only it) into the namespace.
    static bool enterOnThisThread(const std::string& ns);

    // What identifies a lab's traces once the lab object has gone.
    struct Traces {
        std::string prefix, dir;
        std::vector<unsigned long> namespaceInodes;
    };
    Traces traces() const;
    // What a lab left behind once it went: its namespace names, namespaces
    // still held by a process (with the links inside them), links in this
    // namespace, processes started from its folder, the folder itself.
    // Empty when nothing is left.
    static std::string leftovers(const Traces& traces);

    const std::string& prefix() const { return m_prefix; }
    const std::string& dir() const { return m_dir; }

private:
    static bool waitOperational(const std::string& ns, const std::string& interface);

    std::string m_prefix;
    std::string m_dir;
    int m_links = 0;
    std::vector<std::string> m_namespaces;
    std::vector<std::pair<std::string, std::string>> m_interfaces;  // namespace, interface
    std::vector<pid_t> m_children;
};
