// Runs the loopback FTP server alone for the benchmark.
// Usage: ftp_bench_server ROOT PORTFILE — serves ROOT (as HOME), writes the
// port into PORTFILE and runs until SIGINT or SIGTERM. FTP_BENCH_LOOPS sets
// the server's session loops (default as in the agent); FTP_BENCH_SENDFILE=0
// forces downloads onto the read-and-send path.
#include "IOServicePool.h"
#include "ftp_server.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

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
    const char* sendfile = std::getenv("FTP_BENCH_SENDFILE");
    IOServiceBase loop(1);
    auto server = ftp_server::create(loop.pool(), loops != nullptr && std::atoi(loops) > 0
                                                      ? static_cast<unsigned>(std::atoi(loops))
                                                      : ftp_server::configuredSessionLoops());
    FtpSessionSettings settings = server->sessionSettings();
    settings.useSendfile = sendfile == nullptr || std::string(sendfile) != "0";
    server->setSessionSettings(settings);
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
