#pragma once
// Launcher of the file-transfer program on the side that asks for files.

#include "vncwrapper/AgentBase.h"

class CFileTransferWrapper : public CAgentBase {
public:
    eStartExternalResult Start(const std::string& tag, const std::wstring& serverIp, int nMainPort, int remotePort,
                               int speedLimit);
    bool Stop() override;

    static const wchar_t* const kProgramPath;
    std::wstring commandLine(const std::wstring& serverIp, int nMainPort, int remotePort, int speedLimit) const;
};
