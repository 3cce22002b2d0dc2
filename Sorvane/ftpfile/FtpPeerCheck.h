#pragma once
// Owner check of a loopback peer, asked of the kernel for the one connection
// instead of reading its whole TCP table.

class FtpPeerCheck {
public:
    // True when the process at the other end of the accepted loopback TCP
    // connection runs under this process's user id. Falls back to the table
    // reader of CSocketHelper when the kernel cannot be asked directly.
    static bool isPeerSameUser(int socketFd);

private:
    // 1 same user, 0 another user, -1 unknown.
    static int askKernel(int socketFd);
};
