// Runs the loopback FTP server alone for the benchmark.
// Usage: ftp_bench_server ROOT PORTFILE — serves ROOT (as HOME), writes the
// port into PORTFILE and runs until SIGINT or SIGTERM. The agent runs the
// server on one network loop; FTP_BENCH_LOOPS gives it more to compare.
#include "IOServicePool.h"
#include "ftp_server.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ftp_bench_server ROOT PORTFILE\n";
        return 2;
    }
    ::setenv("HOME", argv[1], 1);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the loop thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const char* loops = std::getenv("FTP_BENCH_LOOPS");
    IOServiceBase loop(loops != nullptr && std::atoi(loops) > 0 ? std::atoi(loops) : 1);
    auto server = ftp_server::create(loop.pool());
    if (!server->start()) {
        std::cerr << "the server did not start\n";
        return 1;
    }
    {
        std::ofstream(std::string(argv[2]) + ".tmp") << server->m_port << "\n";
        std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    }
    int received = 0;
    sigwait(&signals, &received);
    server->stop();
    loop.stopAndJoin();
    return 0;
}
