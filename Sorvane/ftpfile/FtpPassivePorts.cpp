/*
 * Keeps a locked count per port, so a port added twice stays listed until it is removed twice;
 * removing an unknown port does nothing.
 */
#include "FtpPassivePorts.h"

void FtpPassivePorts::add(unsigned short port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_ports[port];
}

void FtpPassivePorts::remove(unsigned short port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(port);
    if (it != m_ports.end() && --it->second <= 0) m_ports.erase(it);
}

bool FtpPassivePorts::contains(unsigned short port) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ports.count(port) != 0;
}
