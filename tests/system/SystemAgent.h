#pragma once
// One real agent for the system tests: its own application tree (the
// executable, serverset.ini and the fake sibling programs at the paths the
// agent launches), its own HOME and its own folder for the fakes' records.

#include "ws_test_util.h"

#include <chrono>
#include <string>
#include <vector>

class SystemAgent {
public:
    // name: a short word for messages and folder names.
    explicit SystemAgent(const std::string& name);
    ~SystemAgent();
    SystemAgent(const SystemAgent&) = delete;
    SystemAgent& operator=(const SystemAgent&) = delete;

    // Extra lines of [set] (e.g. "caFile=/path\n") and extra environment
    // entries for the agent and, through it, for the fakes. Before start().
    void setSettings(const std::string& lines) { m_settings = lines; }
    void setEnv(const std::vector<std::string>& env) { m_env = env; }
    // Words before the agent's command line (e.g. "ip netns exec NS"), which
    // must end in the agent's own process.
    void setLauncher(const std::vector<std::string>& launcher) { m_launcher = launcher; }
    const std::vector<std::string>& launcher() const { return m_launcher; }

    // Starts the agent on a free control port and waits until it serves.
    bool start(std::chrono::milliseconds bound = std::chrono::seconds(60));
    void signal(int sig) { m_child.signal(sig); }
    bool wait(std::chrono::milliseconds bound) { return m_child.wait(bound); }
    void stop() { m_child.stop(); }
    bool running() { return m_child.running(); }
    int exitCode() const { return m_child.exitCode(); }
    int termSignal() const { return m_child.termSignal(); }
    pid_t pid() const { return m_child.pid(); }

    const std::string& name() const { return m_name; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_port) + "/"; }
    std::string home() const { return m_root + "/home"; }
    std::string fakeDir() const { return m_root + "/fakes"; }
    std::string out() const { return m_child.out(); }
    std::string err() const { return m_child.err(); }
    // Every log file of the agent, concatenated.
    std::string log() const;
    // The records of one fake program ("drellmont", "tamblor", "pelliwick").
    std::string fakeLog(const std::string& program) const;

private:
    void layOut();
    void writeIni();

    std::string m_name;
    std::string m_root;
    std::string m_settings;
    std::vector<std::string> m_env;
    std::vector<std::string> m_launcher;
    int m_port = 0;
    testkit::Child m_child;
};
