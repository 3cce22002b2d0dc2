#include "CSocketHelper.h"

#include "TcpTable.h"
#include "util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace {

std::atomic<bool> g_seeded{false};

std::mutex& tablePathMutex() {
    static std::mutex m;
    return m;
}

std::string& tablePath() {
    static std::string path;  // empty: the kernel's own tables
    return path;
}

// The kernel prints each 32-bit word of an address in host order as %08X.
std::string kernelAddressText(const std::string& address, bool& isV6) {
    char out[33] = {0};
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        isV6 = false;
        snprintf(out, sizeof(out), "%08X", v4.s_addr);
        return out;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        isV6 = true;
        uint32_t words[4];
        std::memcpy(words, v6.s6_addr, sizeof(words));
        snprintf(out, sizeof(out), "%08X%08X%08X%08X", words[0], words[1], words[2], words[3]);
        return out;
    }
    // Empty text marks an address of neither family; isV6 is then left as it was.
    return std::string();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        // A table that cannot be opened reads as empty text, in which findSocketOwner finds no
        // row.
        return std::string();
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string unmapV4(const std::string& address) {
    const std::string prefix = "::ffff:";
    if (address.compare(0, prefix.size(), prefix) == 0 && address.find('.') != std::string::npos) {
        return address.substr(prefix.size());
    }
    return address;
}

long ownerInTables(const std::string& address, unsigned short port, const std::string& peer,
                   unsigned short peerPort) {
    // The same connection may show in either table, written as IPv4 or as a
    // v4-mapped IPv6 address, depending on the family of the client's socket.
    const std::string a4 = unmapV4(address);
    const std::string p4 = unmapV4(peer);
    long uid = CSocketHelper::findSocketOwner(readFile("/proc/net/tcp"), false, a4, port, p4, peerPort);
    if (uid >= 0) {
        return uid;
    }
    const std::string tcp6 = readFile("/proc/net/tcp6");
    uid = CSocketHelper::findSocketOwner(tcp6, true, address, port, peer, peerPort);
    if (uid < 0 && a4 == address) {
        uid = CSocketHelper::findSocketOwner(tcp6, true, "::ffff:" + a4, port, "::ffff:" + p4, peerPort);
    }
    return uid;
}

bool endpointOf(const struct sockaddr_storage& ss, std::string& address, unsigned short& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
        port = ntohs(sin6->sin6_port);
    } else {
        return false;
    }
    address = text;
    return true;
}

// Asks the kernel (sock_diag) for the owner of the one socket at the other end
// of an accepted connection: much cheaper than reading the whole TCP table
// when thousands of finished connections linger. 1 same user, 0 another user
// or no such local socket, -1 the kernel could not be asked.
int ownerByKernel(const struct sockaddr_storage& local, const struct sockaddr_storage& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for one exact socket, so a single reply or an error comes
    // back.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<uint8_t>(local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's own socket: its source is our remote end.
    if (local.ss_family == AF_INET) {
        const auto* l = reinterpret_cast<const struct sockaddr_in*>(&local);
        const auto* r = reinterpret_cast<const struct sockaddr_in*>(&remote);
        // Ports and addresses stay in network byte order, as inet_diag wants them, so nothing is
        // converted here.
        message.request.id.idiag_sport = r->sin_port;
        message.request.id.idiag_dport = l->sin_port;
        std::memcpy(message.request.id.idiag_src, &r->sin_addr, sizeof(r->sin_addr));
        std::memcpy(message.request.id.idiag_dst, &l->sin_addr, sizeof(l->sin_addr));
    } else if (local.ss_family == AF_INET6) {
        const auto* l = reinterpret_cast<const struct sockaddr_in6*>(&local);
        const auto* r = reinterpret_cast<const struct sockaddr_in6*>(&remote);
        message.request.id.idiag_sport = r->sin6_port;
        message.request.id.idiag_dport = l->sin6_port;
        std::memcpy(message.request.id.idiag_src, &r->sin6_addr, sizeof(r->sin6_addr));
        std::memcpy(message.request.id.idiag_dst, &l->sin6_addr, sizeof(l->sin6_addr));
    } else {
        return -1;
    }
    // No cookie is known for the peer's socket; this value tells the kernel to match on the
    // endpoints alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return -1;
    }
    // Bounds the wait for a reply to one second; a timeout leaves answer at -1 and so leads to the
    // table search.
    struct timeval timeout {1, 0};
    ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int answer = -1;
    if (::sendto(diag, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        alignas(nlmsghdr) char reply[8192];
        ssize_t length = ::recv(diag, reply, sizeof(reply), 0);
        auto* header = reinterpret_cast<nlmsghdr*>(reply);
        if (length > 0 && NLMSG_OK(header, static_cast<unsigned>(length))) {
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
                answer = found->idiag_uid == ::geteuid() ? 1 : 0;
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                // No such socket: the peer is not on this machine, or is gone.
                if (error->error == -ENOENT) {
                    answer = 0;
                }
            }
        }
    }
    ::close(diag);
    return answer;
}

// Whether a listener bound to this address takes a connect to 127.0.0.1:
// 127.0.0.1 itself, any IPv4 address, any IPv6 address (dual-stack unless
// the socket said otherwise, which the table does not show) and the
// v4-mapped 127.0.0.1.
bool takesLoopbackConnects(const std::string& kernelAddress) {
    static const std::string loopback = "0100007F";
    static const std::string any4 = "00000000";
    static const std::string any6(32, '0');
    static const std::string mapped = "0000000000000000FFFF00000100007F";
    return kernelAddress == loopback || kernelAddress == any4 || kernelAddress == any6 || kernelAddress == mapped;
}

// The inodes of the sockets among a process's open descriptors.
std::set<unsigned long> socketInodes(int pid) {
    std::set<unsigned long> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        return inodes;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[64] = {0};
        const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof(target) - 1);
        unsigned long inode = 0;
        if (n > 0 && sscanf(target, "socket:[%lu]", &inode) == 1) {
            inodes.insert(inode);
        }
    }
    closedir(dir);
    return inodes;
}

}  // namespace

// base must be below 52000, which is itself never returned: with base 50000 the remainder is 0 to
// 1999 and the port 50000 to 51999. Whether the port is free is not tested. The exchange lets only
// the first caller seed rand.
int CSocketHelper::getRandomPort(int base) {
    if (!g_seeded.exchange(true)) {
        srand(static_cast<unsigned>(util::getCurrentMs() & 0xFFFFFFFFu));
    }
    return base + rand() % (52000 - base);
}

void CSocketHelper::setTcpTablePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(tablePathMutex());
    tablePath() = path;
}

std::string CSocketHelper::getTcpTablePath() {
    std::lock_guard<std::mutex> lock(tablePathMutex());
    return tablePath();
}

bool CSocketHelper::getPortState(unsigned port, uint64_t* state, unsigned stopState) {
    if (state) {
        *state = 0;
    }
    std::vector<TcpTableRow> rows;
    if (!TcpTable::rowsForPort(port, false, getTcpTablePath(), rows)) {
        return false;
    }
    for (const TcpTableRow& row : rows) {
        if (state) {
            *state = row.state;
        }
        if (row.state == stopState) {
            break;
        }
    }
    return true;
}

CSocketHelper::eLoopbackListener CSocketHelper::loopbackListener(unsigned port, int pid) {
    std::vector<TcpTableRow> rows;
    TcpTable::rowsForPort(port, true, getTcpTablePath(), rows);
    std::vector<unsigned long> listening;
    for (const TcpTableRow& row : rows) {
        if (takesLoopbackConnects(row.localAddress)) {
            listening.push_back(row.inode);
        }
    }
    if (listening.empty()) {
        return eListenerNone;
    }
    const std::set<unsigned long> own = pid > 0 ? socketInodes(pid) : std::set<unsigned long>();
    for (unsigned long inode : listening) {
        if (inode == 0 || own.count(inode) == 0) {
            return eListenerOther;
        }
    }
    return eListenerOfProcess;
}

// The index is the kernel's TCP state number; 0 is what getPortState leaves when no row matched.
const char* CSocketHelper::stateName(uint64_t state) {
    static const char* const names[] = {"UNKNOWN",    "ESTABLISHED", "SYN_SENT", "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    return state <= 11 ? names[state] : "UNKNOWN";
}

// state may be null, so the lookup works on a local variable. The line is printed even when no
// table could be read, then with state 0 and UNKNOWN.
bool CSocketHelper::printPortState(unsigned port, uint64_t* state, unsigned stopState) {
    uint64_t local = 0;
    bool ok = getPortState(port, &local, stopState);
    if (state) {
        *state = local;
    }
    printf("the state of port[%d] is: %d, %s\n", static_cast<int>(port), static_cast<int>(local), stateName(local));
    fflush(stdout);
    return ok;
}

// Both tests are needed, since state is also 0 when the table is unreadable. TCP states begin at
// 1, so stop state 0 never ends the scan early.
bool CSocketHelper::isPortFree(unsigned port) {
    uint64_t state = 0;
    return printPortState(port, &state, 0) && state == 0;
}

// The scan ends early at ESTABLISHED (1). SYN_SENT (2), SYN_RECV (3), LAST_ACK (9) and LISTEN (10)
// also count as in use; TIME_WAIT (6) does not, nor does an unreadable table, which leaves 0.
bool CSocketHelper::isPortInUse(unsigned port) {
    uint64_t state = 0;
    printPortState(port, &state, 1);
    return state == 1 || state == 2 || state == 3 || state == 9 || state == 10;
}

bool CSocketHelper::isPortUnlistened(unsigned port) {
    // A listening row ends the reading, so the state is LISTEN exactly when
    // some socket listens on the port.
    uint64_t state = 0;
    return printPortState(port, &state, TcpTable::kListen) && state != TcpTable::kListen;
}

long CSocketHelper::findSocketOwner(const std::string& tableText, bool ipv6, const std::string& address,
                                    unsigned short port, const std::string& peerAddress,
                                    unsigned short peerPort) {
    bool v6a = false, v6b = false;
    const std::string local = kernelAddressText(address, v6a);
    const std::string remote = kernelAddressText(peerAddress, v6b);
    if (local.empty() || remote.empty() || v6a != ipv6 || v6b != ipv6) {
        return -1;
    }
    char localKey[64], remoteKey[64];
    snprintf(localKey, sizeof(localKey), "%s:%04X", local.c_str(), port);
    snprintf(remoteKey, sizeof(remoteKey), "%s:%04X", remote.c_str(), peerPort);

    std::istringstream in(tableText);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, loc, rem, st, queues, timer, retransmit;
        long uid = -1;
        // uid is the eighth column, so the seven before it are read mainly to reach it; a short or
        // malformed row is skipped.
        if (!(row >> slot >> loc >> rem >> st >> queues >> timer >> retransmit >> uid)) {
            continue;
        }
        if (loc == localKey && rem == remoteKey) {
            return uid;
        }
    }
    return -1;
}

bool CSocketHelper::isPeerSameUser(const std::string& localAddress, unsigned short localPort,
                                   const std::string& remoteAddress, unsigned short remotePort) {
    // The connecting socket's row has the peer's endpoint as its local one.
    long uid = ownerInTables(remoteAddress, remotePort, localAddress, localPort);
    // A negative uid means that no row was found and must be ruled out before the cast, since
    // uid_t is unsigned.
    return uid >= 0 && static_cast<uid_t>(uid) == geteuid();
}

bool CSocketHelper::isPeerSameUser(int socketFd) {
    struct sockaddr_storage local, remote;
    socklen_t ll = sizeof(local), rl = sizeof(remote);
    if (getsockname(socketFd, reinterpret_cast<struct sockaddr*>(&local), &ll) != 0 ||
        getpeername(socketFd, reinterpret_cast<struct sockaddr*>(&remote), &rl) != 0) {
        return false;
    }
    int byKernel = ownerByKernel(local, remote);
    // 0 is a final answer too; only -1 goes on to the tables.
    if (byKernel >= 0) {
        return byKernel == 1;
    }
    std::string la, ra;
    unsigned short lp = 0, rp = 0;
    if (!endpointOf(local, la, lp) || !endpointOf(remote, ra, rp)) {
        return false;
    }
    return isPeerSameUser(la, lp, ra, rp);
}
