#pragma once
// Common base of the sibling-program launchers: the session's identity, the
// TCP port given to the program, and the child process.

#include "process/process_base.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Result of every launcher's Start.
enum eStartExternalResult : int {
    eStartExternalSuccess = 0,
    eStartExternalNotRunning = 1,
    eStartExternalFileNotFound = 2,
    eStartExternalCreateFailed = 3,
    eStartExternalNotConnected = 6,
};

class CAgentBase {
public:
    CAgentBase();
    virtual ~CAgentBase();
    CAgentBase(const CAgentBase&) = delete;
    CAgentBase& operator=(const CAgentBase&) = delete;

    virtual bool Stop() { return true; }

    void SetAgentInfo(int64_t hWnd, const std::wstring& identifier, int controllerId);
    static int GetRandomPort();
    void ResetPort();
    int GetPort() const { return m_nPort; }
    bool IsProcessRunning();
    bool IsRunning();
    bool IsLocalConnected();
    void TerminateProcess();
    static int GetLastError();
    bool CreateInnerProcess(const std::wstring& path, const std::wstring& params, const std::wstring& workDir,
                            bool, bool);

    // The launchers' view of the session registry, set by whoever owns it
    // (and by tests): whether the controller of this session still exists and
    // its main pair's local leg on this port is connected, and the listen
    // port of the viewer's message pump. Without them: not connected, port 0.
    using LocalConnectedProbe = std::function<bool(const std::wstring& identifier, int port)>;
    using PumpPortSource = std::function<int()>;
    static void setLocalConnectedProbe(LocalConnectedProbe probe);
    static void setPumpPortSource(PumpPortSource source);
    static int getPumpPort();

    // A command line with the password of any "scheme://user:password@"
    // replaced, for log records and output lines.
    static std::string maskSecrets(const std::string& text);
    // The path of a sibling program below the application's Contents folder;
    // true when something (a folder too) is there.
    static std::wstring programPath(const std::wstring& relative);
    static bool programExists(const std::wstring& path);

    uint64_t pID = 0;
    uint64_t m_hProcess = 0;

protected:
    int m_nPort = 0;
    int64_t m_hWnd = 0;
    int m_nControllerId = 0;
    std::string m_strTag;
    std::wstring m_Identifier;
    std::shared_ptr<process_base> m_pProcess;
};
