/*
 * Finds out whether the far end of a TCP connection belongs to this process's effective user. It
 * sends the kernel one sock_diag request over netlink, describing the connection as the peer sees
 * it, and compares the user id in the answer. A clear yes or no is final; an undecided result goes
 * on to the slower table reader.
 */
#include "FtpPeerCheck.h"

#include "CSocketHelper.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool FtpPeerCheck::isPeerSameUser(int socketFd) {
    int answer = askKernel(socketFd);
    if (answer >= 0) {
        return answer == 1;
    }
    return CSocketHelper::isPeerSameUser(socketFd);
}

int FtpPeerCheck::askKernel(int socketFd) {
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localLength = sizeof(local);
    socklen_t remoteLength = sizeof(remote);
    // The request below is built for IPv4, so any other address family counts as undecided.
    if (::getsockname(socketFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(socketFd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        local.sin_family != AF_INET || remote.sin_family != AF_INET) {
        return -1;
    }
    int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) {
        return -1;
    }
    // One second at most for the answer; a timeout leaves the result at -1 instead of blocking the
    // caller.
    struct timeval timeout {1, 0};
    ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the single socket that matches the ports and
    // addresses.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's own socket: its source is our remote end.
    message.request.id.idiag_sport = remote.sin_port;
    // Ports and addresses are copied unconverted, since both structures hold them in network byte
    // order.
    message.request.id.idiag_dport = local.sin_port;
    std::memcpy(message.request.id.idiag_src, &remote.sin_addr, sizeof(remote.sin_addr));
    std::memcpy(message.request.id.idiag_dst, &local.sin_addr, sizeof(local.sin_addr));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int answer = -1;
    if (::sendto(diag, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        alignas(nlmsghdr) char reply[8192];
        ssize_t length = ::recv(diag, reply, sizeof(reply), 0);
        auto* header = reinterpret_cast<nlmsghdr*>(reply);
        // The length checks come before the payload is read: the message must fit in the bytes
        // received, and then be long enough for a whole inet_diag_msg.
        if (length > 0 && NLMSG_OK(header, static_cast<unsigned>(length))) {
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
                answer = found->idiag_uid == ::geteuid() ? 1 : 0;
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                // Errors other than ENOENT keep -1 and so lead to the fallback.
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                // No such socket: the peer is not on this machine's loopback,
                // or is gone already; nobody of ours to serve.
                if (error->error == -ENOENT) {
                    answer = 0;
                }
            }
        }
    }
    ::close(diag);
    return answer;
}
