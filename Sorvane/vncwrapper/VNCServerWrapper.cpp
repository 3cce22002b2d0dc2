/*
 * Starts the screen-sharing server and moves to another port when the child does not stay up.
 * Start ends the former child, then repeats launch, short wait and check, drawing a new port after
 * each failure. The port that finally worked may therefore differ from the one passed in. Of the
 * arguments only the tag and the port affect the launch; the other named ones are just logged.
 */
#include "vncwrapper/VNCServerWrapper.h"

#include "loghelper.h"

const wchar_t* const CVNCServerWrapper::kProgramPath = L"Resources/drellmont.app/Contents/Macos/drellmont";

std::wstring CVNCServerWrapper::commandLine(int port) {
    // Only the port varies. The joined literals each begin with a blank, without which two
    // switches would fuse into one argument.
    return L"-fromengine -rfbport " + std::to_wstring(port) +
           L" -desktop remoteserver -donotloadproxy -rfbnoauth -restartonuserswitch N -unicodekeyboard 0"
           L" -keyboardloading n -pressmodsforkeys n -eventtap 3 -eventsource 2 -swapbuttons -rendezvous y";
}

bool CVNCServerWrapper::Stop() {
    // Zero until a launch has succeeded, so stopping a launcher that never started anything does
    // nothing.
    if (m_hProcess != 0) {
        TerminateProcess();
    }
    return true;
}

eStartExternalResult CVNCServerWrapper::Start(const std::string& tag, eDataRelayMode eMode,
                                              const std::wstring& serverIp, int nPort,
                                              const std::string& identifier, const std::wstring& wcsServiceId,
                                              bool Privilege, int) {
    m_strTag = tag;
    KLOG_INFO(m_strTag, "CVNCServerWrapper::Start")
        .kv("eMode", static_cast<int>(eMode))
        .kv("serverIp", serverIp)
        .kv("nPort", nPort)
        .kv("identifier", identifier)
        .kv("wcsServiceId", wcsServiceId)
        .kv("Privilege", Privilege);
    // Has to precede the reset of m_hProcess below: Stop tests that field, and with 0 in it the
    // old server would keep running.
    Stop();

    const std::wstring path = programPath(kProgramPath);
    if (!programExists(path)) {
        KLOG_INFO(m_strTag, "CVNCServerWrapper::Start").kv("dstExePath", path).kv("msg", "file not found");
        return eStartExternalFileNotFound;
    }
    m_hProcess = 0;

    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // The first launch takes nPort, the second and third take what ResetPort drew after the
        // failure before them. After a retry the caller finds the port in GetPort.
        const int port = attempt == 0 ? nPort : GetPort();
        if (CreateInnerProcess(path, commandLine(port), util::getExeDir(), true, false)) {
            KLOG_INFO(m_strTag, "CVNCServerWrapper::Start").kv("pid", pID).kv("msg", "CreateProcess success");
            util::sleepMs(500);
            // This check decides, not the return value above: CreateInnerProcess returns true even
            // when the child could not be started.
            started = IsProcessRunning();
            if (!started) {
                Stop();
            }
        } else {
            const int err = GetLastError();
            KLOG_ERROR(m_strTag, "CVNCServerWrapper::Start").kv("err", err).kv("msg", "CreateProcess failed");
            Stop();
        }
        if (!started) {
            ResetPort();
        }
    }
    if (!started) {
        const int err = GetLastError();
        KLOG_ERROR(m_strTag, "CVNCServerWrapper::Start").kv("err", err).kv("msg", "CreateProcess failed");
        Stop();
        return eStartExternalCreateFailed;
    }
    KLOG_INFO(m_strTag, "CVNCServerWrapper::Start").kv("hProcess", m_hProcess).kv("pID", pID);
    // Asked once more, as the child may have ended since the loop saw it running.
    if (!IsProcessRunning()) {
        return eStartExternalNotRunning;
    }
    return pID == 0 ? eStartExternalCreateFailed : eStartExternalSuccess;
}
