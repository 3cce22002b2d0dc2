#include "AppDelegate.h"

#include "LaunchCommand.h"

#include "sorvanesvr/CWebControlWrapper.h"
#include "sorvanesvr/EngineLoad.h"
#include "sorvanesvr/RemoteOperations.h"
#include "sorvanesvr/RequestLock.h"
#include "sorvanesvr/RequestText.h"

#include "Singleton.h"
#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

const char* const kMethod = "sorvanesvr";

}  // namespace

void AppDelegate::applicationDidFinishLaunching(int argc, char** argv) {
    InitEngine(L"");
    checkConfigFile();
    CWebControlWrapper::SetCallback(&OnWebControlReply);
    InstallSessionOperations();
    logArguments(argc, argv);
    const std::string command = takeCommand();
    startListeners(command);

    // The launch command runs as a request from the page.
    RequestLock lock;
    CWebControlWrapper::NoticeInvoke(command, nullptr);
}

std::wstring AppDelegate::checkConfigFile() {
    // startListeners builds this path again for itself, so a change of place must be made in both.
    const std::wstring path = util::getResourcesDir() + L"serverset.ini";
    if (!util::isFileExist(path)) {
        std::printf("configfile not found, %s\n%s\n%s\n", util::wideToUtf8(path).c_str(),
                    util::wideToUtf8(util::getExeDir()).c_str(), util::getExePathA().c_str());
        std::fflush(stdout);
        std::exit(0);
    }
    KLOG_INFO("", kMethod).kv("configpath", util::wideToUtf8(path)).kv("execpath", util::getExePath())
        .kv("msg", "main enter.");
    return path;
}

void AppDelegate::logArguments(int argc, char** argv) {
    std::fprintf(stderr, "arguments.count:%d\n", argc);
    // What the launcher passed may hold passwords and, decoded, line breaks.
    for (int i = 0; i < argc; ++i)
        std::fprintf(stderr, "%s\n", loghelper::escapeControls(ShownRequestText(argv[i])).c_str());
}

std::string AppDelegate::takeCommand() {
    const std::string command = LaunchCommand::stripScheme(g_cmdLine);
    // An empty command passes, so the agent can start without arguments; {"a":1}, 7 bytes, ends
    // the process here.
    if (!command.empty() && command.size() <= LaunchCommand::kMaxTooShort) {
        KLOG_ERROR("", kMethod).kv("msg", "command line is too short, exit.");
        // The command comes from a link: its control characters stay escaped.
        std::printf("command line is too short: %s \n", loghelper::escapeControls(command).c_str());
        std::fflush(stdout);
        std::exit(0);
    }
    KLOG_INFO("", kMethod).kv("cmd", ShownRequestText(command));
    if (LaunchCommand::isDefault(command)) {
        KLOG_INFO("", kMethod).kv("msg", "cmd params is the same as default.");
        util::sleepMs(600);
    }
    return command;
}

void AppDelegate::startListeners(const std::string& command) {
    const LaunchCommand::ListenOverride override = LaunchCommand::listenOverride(command);
    const std::wstring configPath = util::getResourcesDir() + L"serverset.ini";
    remote_config& config = Singleton<remote_config>::getInstance();
    config.load(util::wideToUtf8(configPath));

    std::vector<std::wstring> ports;
    util::splitWString(ports, config.getServerPort(), L",");
    // Checked before the override is applied, so serverset.ini needs two ports even when the
    // command names its own; entries after the second are ignored.
    if (ports.size() < 2) {
        KLOG_ERROR("", kMethod).kv("port", config.getServerPort()).kv("msg", "port data invalid.");
        std::exit(0);
    }
    std::string plainPort = util::wideToUtf8(ports[0]);
    std::string tlsPort = util::wideToUtf8(ports[1]);
    g_websocketServer.SetTlsEnabled(true);
    // An override leaves one listener: port 9000 with TLS gives an empty plainPort and tlsPort
    // 9000, without TLS the reverse, with TLS switched off.
    if (override.port > 0) {
        plainPort.clear();
        tlsPort.clear();
        g_websocketServer.SetTlsEnabled(override.tls);
        (override.tls ? tlsPort : plainPort) = std::to_string(override.port);
    }
    if (!g_websocketServer.Start(plainPort, tlsPort)) KLOG_ERROR("", kMethod).kv("msg", "startServer failed.");
    // A failed Start is only logged above; one running listener is enough to go on.
    if (!g_websocketServer.IsPlainUp() && !g_websocketServer.IsTlsUp()) {
        KLOG_ERROR("", kMethod).kv("msg", "failed, process exit.");
        std::exit(0);
    }
    KLOG_INFO("", kMethod).kv("msg", "serverstart success.");
    std::printf("serverstart success.\n");
    std::fflush(stdout);
}
