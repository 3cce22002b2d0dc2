// The agent's entry: stores the launch command, runs the start-up, then idles
// until SIGTERM or SIGINT and stops in order.

#include "AppDelegate.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <semaphore.h>

std::string g_cmdLine;
WebsocketServer g_websocketServer;

namespace {

sem_t g_quit;

extern "C" void onQuitSignal(int) {
    sem_post(&g_quit);  // async-signal-safe; any thread may take the signal
}

void installQuitHandlers() {
    sem_init(&g_quit, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Start-up lines must reach a log reader or a pipe as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1) g_cmdLine = argv[1];
    installQuitHandlers();
    // A reader of standard output that goes away (agent | grep -m1 ...) must
    // not end the agent: a failed write is only a failed write.
    std::signal(SIGPIPE, SIG_IGN);

    AppDelegate::applicationDidFinishLaunching(argc, argv);

    while (sem_wait(&g_quit) != 0 && errno == EINTR) {
    }
    AppDelegate::applicationWillTerminate();
    g_websocketServer.Stop();
    return 0;
}
