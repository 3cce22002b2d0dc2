#pragma once
// A real websocket client of the viewer's message pump (python3's
// websockets), steered step by step through a named pipe: it stands in for
// the sibling viewer.

#include "wait_for.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using testkit::waitFor;

class PumpClient {
public:
    // asNobody: the client runs as user 65534 (needs root and setpriv).
    explicit PumpClient(int port, bool asNobody = false);
    ~PumpClient();
    PumpClient(const PumpClient&) = delete;
    PumpClient& operator=(const PumpClient&) = delete;

    bool ok() const { return m_fd >= 0; }
    // Carries out one command ("open K", "send K TEXT", "sendpad K N TEXT",
    // "sendeach K FROM TO TEXT",
    // "close K"); true once the client confirmed it.
    bool cmd(const std::string& line);
    bool has(const std::string& line);
    std::vector<std::string> lines();
    // The frames received on one connection, in order.
    std::vector<std::string> received(const std::string& k);

private:
    void write(const std::string& line);

    std::string m_dir;
    std::thread m_thread;
    int m_fd = -1;
    int m_commands = 0;
};
