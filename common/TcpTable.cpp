#include "TcpTable.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's request sockets (state 12) show as SYN_RECV in the tables.
const unsigned kNewSynRecv = 12;
const unsigned kSynRecv = 3;
// States 1 to 12: what the text tables list (no socket that is only bound).
const uint32_t kAllTableStates = 0x1FFE;

std::string hexWords(const uint32_t* words, int count) {
    char text[33] = {0};
    for (int i = 0; i < count; ++i) {
        snprintf(text + 8 * i, 9, "%08X", words[i]);
    }
    return text;
}

class DiagSocket {
public:
    DiagSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (m_fd >= 0) {
            struct timeval timeout {1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        }
    }
    ~DiagSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // Appends the family's sockets on the port in the given states.
    bool dump(uint8_t family, unsigned port, uint32_t states, std::vector<TcpTableRow>& rows) {
        if (m_fd < 0) return false;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = ++m_seq;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = states;
        message.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
            static_cast<ssize_t>(sizeof(message))) {
            return false;
        }
        return readDump(family, port, rows);
    }

private:
    bool readDump(uint8_t family, unsigned port, std::vector<TcpTableRow>& rows) {
        alignas(nlmsghdr) char reply[16384];
        for (;;) {
            const ssize_t length = ::recv(m_fd, reply, sizeof(reply), 0);
            if (length <= 0) return false;
            unsigned left = static_cast<unsigned>(length);
            for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != m_seq) continue;
                if (h->nlmsg_type == NLMSG_DONE) return true;
                if (h->nlmsg_type == NLMSG_ERROR) return false;
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    continue;
                }
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // A kernel that does not filter by port in a dump is filtered here.
                if (ntohs(found->id.idiag_sport) != port) continue;
                TcpTableRow row;
                row.localAddress = hexWords(found->id.idiag_src, family == AF_INET ? 1 : 4);
                row.localPort = port;
                row.state = found->idiag_state == kNewSynRecv ? kSynRecv : found->idiag_state;
                row.inode = found->idiag_inode;
                rows.push_back(row);
            }
        }
    }

    int m_fd;
    unsigned m_seq = 0;
};

bool askKernel(unsigned port, bool listeningOnly, std::vector<TcpTableRow>& rows) {
    DiagSocket diag;
    const uint32_t states = listeningOnly ? (1u << TcpTable::kListen) : kAllTableStates;
    std::vector<TcpTableRow> found;
    if (!diag.dump(AF_INET, port, states, found) || !diag.dump(AF_INET6, port, states, found)) {
        return false;
    }
    rows.insert(rows.end(), found.begin(), found.end());
    return true;
}

bool readTable(const std::string& path, unsigned port, bool listeningOnly, std::vector<TcpTableRow>& rows) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    char line[1024];
    if (fgets(line, sizeof(line), f)) {
        TcpTableRow row;
        while (fgets(line, sizeof(line), f)) {
            if (TcpTable::parseRow(line, row) && row.localPort == port &&
                (!listeningOnly || row.state == TcpTable::kListen)) {
                rows.push_back(row);
            }
        }
    }
    fclose(f);
    return true;
}

}  // namespace

bool TcpTable::parseRow(const char* line, TcpTableRow& row) {
    int slot = 0;
    char local[33] = {0}, remote[33] = {0};
    unsigned localPort = 0, remotePort = 0, st = 0, txq = 0, rxq = 0;
    unsigned long inode = 0;
    const int n = sscanf(line, " %d: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %x:%x %*x:%*x %*x %*u %*u %lu", &slot,
                         local, &localPort, remote, &remotePort, &st, &txq, &rxq, &inode);
    const size_t width = strlen(local);
    if (n < 8 || (width != 8 && width != 32) || strlen(remote) != width) {
        return false;
    }
    row.localAddress = local;
    for (char& c : row.localAddress) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    row.localPort = localPort;
    row.state = st;
    row.inode = n >= 9 ? inode : 0;
    return true;
}

bool TcpTable::rowsForPort(unsigned port, bool listeningOnly, const std::string& namedFile,
                           std::vector<TcpTableRow>& rows) {
    if (!namedFile.empty()) {
        return readTable(namedFile, port, listeningOnly, rows);
    }
    if (askKernel(port, listeningOnly, rows)) {
        return true;
    }
    // This thread's own namespace, which may not be the process's.
    const bool threadTables = access("/proc/thread-self/net/tcp", R_OK) == 0;
    const std::string folder = threadTables ? "/proc/thread-self/net/" : "/proc/net/";
    const bool v4 = readTable(folder + "tcp", port, listeningOnly, rows);
    const bool v6 = readTable(folder + "tcp6", port, listeningOnly, rows);
    return v4 || v6;
}
