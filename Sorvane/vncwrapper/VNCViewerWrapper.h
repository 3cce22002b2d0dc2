#pragma once
// Launcher of the viewer program on the viewing side. The launch waits until
// the viewer has connected to the session's local listener.

#include "vncwrapper/AgentBase.h"
#include "vncwrapper/VncTypes.h"

#include "util.h"

class CVNCViewerWrapper : public CAgentBase {
public:
    eStartExternalResult Start(const std::string& tag, eDataRelayMode eMode, const std::wstring& serverIp, int nPort,
                               const std::string& identifier, const std::wstring& wcsServiceId,
                               eVncQuality eQuality, int, int, const std::wstring&, int viewOnly);
    void SetViewerVersion(const std::string& tag, eRemoteCore core, bool);
    bool Stop() override;

    int remoteCore() const { return m_nRemoteCore; }

    static const wchar_t* const kProgramPath;
    std::wstring commandLine(const std::wstring& serverIp, int nPort, int viewOnly) const;

private:
    // One launch's wait: 0 once connected, 6 when it gives up.
    eStartExternalResult waitForViewer();

    int m_nRemoteCore = 0;
};
