#pragma once
// The passive data ports that the server's sessions have open at this
// moment, so that the session controller lets a partner reach exactly those
// ports of this machine (besides the control port) through a common pair.
// Every operation may be called from any thread.

#include <map>
#include <mutex>

class FtpPassivePorts {
public:
    void add(unsigned short port);
    void remove(unsigned short port);
    bool contains(unsigned short port) const;

private:
    mutable std::mutex m_mutex;
    // A port may be counted twice for a moment while one session's port is
    // reused by another before the first has let it go.
    std::map<unsigned short, int> m_ports;
};
