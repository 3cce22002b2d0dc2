#pragma once
// A loopback port held by another program of this machine: a listener in a
// child process, of the user nobody when asked (root only). Where the code
// under test must step around a port it cannot take; a port this process
// holds itself is a HeldPort.

#include "child_process.h"

namespace testkit {

class PortHolder {
public:
    // Listens on 127.0.0.1:port and answers every connection with "HOLDER\n";
    // false when the listener did not come up.
    bool open(int port, bool asNobody);
    // The connections it answered so far.
    int accepted() const;

private:
    Child m_child;
};

}  // namespace testkit
