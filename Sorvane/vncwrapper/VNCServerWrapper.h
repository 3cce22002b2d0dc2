#pragma once
// Launcher of the screen-sharing server program on the serving side.

#include "vncwrapper/AgentBase.h"

#include "util.h"

class CVNCServerWrapper : public CAgentBase {
public:
    // What a look at the launched server finds.
    enum eListenState {
        eListenWaiting,  // not listening yet
        eListenReady,    // it alone listens on GetPort()
        eListenFailed,   // no launch got it listening: it is stopped
    };

    // Ends a previous server and launches the program on nPort, without
    // waiting for it: 0 once it runs. Whether it listens, CheckListening says.
    // Each launch is on a port that no socket of this machine uses: a port
    // in use is drawn again, at most kPortDraws times.
    eStartExternalResult Start(const std::string& tag, eDataRelayMode eMode, const std::wstring& serverIp, int nPort,
                               const std::string& identifier, const std::wstring& wcsServiceId, bool Privilege, int);
    // One look, made by the session's poll without blocking it. A server that
    // ended before it listened, or whose port another program took, is
    // launched again on a new port, kLaunches launches in all.
    eListenState CheckListening();
    bool Stop() override;

    static const int kLaunches = 3;
    static const int kPortDraws = 16;
    static const wchar_t* const kProgramPath;
    static std::wstring commandLine(int port);

private:
    // One launch on GetPort(); true when the child runs right after it.
    bool launch();
    eListenState launchAgain(const char* why);

    std::wstring m_path;
    int m_nLaunches = 0;
};
