#pragma once
// The application shell: the start-up routine and the process-wide objects
// that exist before main.

#include "sorvanesvr/WebsocketServer.h"

#include <string>

// The first command-line argument (the launch command).
extern std::string g_cmdLine;
// Built before main with both loops running, no listener yet.
extern WebsocketServer g_websocketServer;

class AppDelegate {
public:
    // Runs once on the main thread after the process started. Returns with
    // one or two listeners up, or ends the process with status 0.
    static void applicationDidFinishLaunching(int argc, char** argv);
    // Nothing to do: the orderly stop is main's.
    static void applicationWillTerminate() {}

private:
    static std::wstring checkConfigFile();
    static std::string takeCommand();
    static void logArguments(int argc, char** argv);
    static void startListeners(const std::string& command);
};
