#include "held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

HeldPort::HeldPort(bool listening) {
    // Close-on-exec: a held port is not handed on to the programs a test starts.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listening && ::listen(fd, 1) != 0)) {
        release();
        return;
    }
    port = ntohs(a.sin_port);
}

void HeldPort::release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int freePort() { return HeldPort(false).port; }

}  // namespace testkit
