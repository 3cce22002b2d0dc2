#pragma once
// The TCP sockets of this machine on one local port, IPv4 and IPv6, for the
// port helpers: asked of the kernel (sock_diag) in the calling thread's
// network namespace, or, where it cannot be asked, read from the kernel's
// text tables of that namespace; or read from one table file a test names.
// Asking costs a few microseconds where the text tables, with thousands of
// closed connections lingering, cost milliseconds per read.

#include <string>
#include <vector>

struct TcpTableRow {
    // As the text tables print it: the address's 32-bit words in host
    // order, "%08X" each (8 hex digits for IPv4, 32 for IPv6).
    std::string localAddress;
    unsigned localPort = 0;
    unsigned state = 0;  // 1 ESTABLISHED .. 11 CLOSING, as in the tables
    unsigned long inode = 0;
};

class TcpTable {
public:
    // The rows of the port, in the order the tables list them; false when
    // neither the kernel nor a table could be read.
    static bool rowsForPort(unsigned port, bool listeningOnly, const std::string& namedFile,
                            std::vector<TcpTableRow>& rows);
    // One line of a text table; false for a line without the fields up to
    // the queues (a missing inode reads as 0).
    static bool parseRow(const char* line, TcpTableRow& row);

    static const unsigned kListen = 10;
};
