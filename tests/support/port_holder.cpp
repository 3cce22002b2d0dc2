/*
 * Runs a small Python listener as a child and learns its state from the lines it prints, which
 * Child collects in its output file.
 */
#include "port_holder.h"

#include <chrono>
#include <string>
#include <vector>

namespace testkit {

bool PortHolder::open(int port, bool asNobody) {
    static const char* const script =
        "import socket, sys\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
        "s.listen(8)\n"
        "print('listening', flush=True)\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    c.sendall(b'HOLDER\\n')\n"
        "    print('accepted', flush=True)\n";
    std::vector<std::string> argv;
    // setpriv replaces itself with the program it is given, so the child's process id is that of
    // the listener.
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {KR_PYTHON, "-c", script, std::to_string(port)});
    // "listening" is printed after listen(), so true means the port is already taken.
    return m_child.start(argv) && m_child.waitForOutput("listening", std::chrono::seconds(20));
}

int PortHolder::accepted() const {
    const std::string out = m_child.out();
    int n = 0;
    for (auto at = out.find("accepted"); at != std::string::npos; at = out.find("accepted", at + 1)) ++n;
    return n;
}

}  // namespace testkit
