// Run by the process tests. Like the agent's singletons, a static object
// exists before any launcher and only later gets one, so at exit it is
// destroyed after every static made in between. Its child must still get the
// grace to end on its own.
//
//   process_exit_helper <marker>
// starts a shell that writes "done" to <marker> when asked to end, waits until
// that shell is ready ("<marker>.ready"), prints the shell's pid and returns.
//
//   process_exit_helper --hold
// starts a long sleep, prints its pid, and returns once its standard input
// ends, so that the test can make the child unable to die before the exit.

#include "process/process_linux.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

struct LateLauncher {
    std::unique_ptr<process_linux> process;
};

}  // namespace

int holdUntilInputEnds() {
    static LateLauncher holder;
    holder.process = std::make_unique<process_linux>();
    if (!holder.process->start("/bin/sleep", {"60"})) {
        return 4;
    }
    std::printf("%d\n", holder.process->lastPid());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string marker = argv[1];
    if (marker == "--hold") {
        return holdUntilInputEnds();
    }
    static LateLauncher holder;
    {
        // The first use of the launcher machinery comes after the holder.
        process_linux first;
        if (!first.start("/bin/sleep", {"30"})) {
            return 3;
        }
        first.terminate();
    }
    holder.process = std::make_unique<process_linux>();
    const std::string script = "trap 'echo done > \"$0\"; exit 0' TERM; : > \"$0.ready\"; while :; do sleep 0.05; done";
    if (!holder.process->start("/bin/sh", {"-c", script, marker})) {
        return 4;
    }
    const std::string ready = marker + ".ready";
    for (int i = 0; i < 500 && ::access(ready.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("%d\n", holder.process->lastPid());
    std::fflush(stdout);
    return 0;
}
