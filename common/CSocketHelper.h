#pragma once
// Random listener ports, tests of a local port's TCP state, and the owner
// check of loopback peers.

#include <cstdint>
#include <string>

class CSocketHelper {
public:
    virtual ~CSocketHelper() = default;

    static int getRandomPort(int base);
    static bool getPortState(unsigned port, uint64_t* state, unsigned stopState);
    static bool printPortState(unsigned port, uint64_t* state, unsigned stopState);
    static bool isPortFree(unsigned port);
    static bool isPortInUse(unsigned port);
    // True when the tables were read and no socket listens on the port.
    static bool isPortUnlistened(unsigned port);
    static const char* stateName(uint64_t state);

    // The kernel TCP tables the port-state tests read: by default this
    // thread's own (its network namespace's), IPv4 and IPv6. A test may name
    // one table file instead; "" goes back to the kernel's.
    static void setTcpTablePath(const std::string& path);
    static std::string getTcpTablePath();

    // Who would take a connection to 127.0.0.1:port: nobody, only sockets of
    // the process pid, or (also) a socket of another process.
    enum eLoopbackListener { eListenerNone, eListenerOfProcess, eListenerOther };
    static eLoopbackListener loopbackListener(unsigned port, int pid);

    // True when the peer of an accepted loopback TCP connection (given by
    // its local and remote endpoints) belongs to a process running under this
    // process's user id. Reads /proc/net/tcp and /proc/net/tcp6.
    static bool isPeerSameUser(const std::string& localAddress, unsigned short localPort,
                               const std::string& remoteAddress, unsigned short remotePort);
    // The same for an accepted socket descriptor: asks the kernel about the
    // one connection, and reads the tables only when it cannot be asked.
    static bool isPeerSameUser(int socketFd);
    // Looks up the owner uid of the socket bound at (address, port) that is
    // connected to (peerAddress, peerPort) in one kernel TCP table text.
    // Returns -1 when no row matches.
    static long findSocketOwner(const std::string& tableText, bool ipv6, const std::string& address,
                                unsigned short port, const std::string& peerAddress,
                                unsigned short peerPort);
};
