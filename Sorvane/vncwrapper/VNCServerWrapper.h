#pragma once
// Launcher of the screen-sharing server program on the serving side.

#include "vncwrapper/AgentBase.h"

#include "util.h"

class CVNCServerWrapper : public CAgentBase {
public:
    // Ends a previous server, then up to three launches, each on a new port
    // when the one before did not stay up for 500 ms.
    eStartExternalResult Start(const std::string& tag, eDataRelayMode eMode, const std::wstring& serverIp, int nPort,
                               const std::string& identifier, const std::wstring& wcsServiceId, bool Privilege, int);
    bool Stop() override;

    static const wchar_t* const kProgramPath;
    static std::wstring commandLine(int port);
};
