#include "vncwrapper/VNCServerWrapper.h"

#include "CSocketHelper.h"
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
    Stop();

    m_path = programPath(kProgramPath);
    if (!programExists(m_path)) {
        KLOG_INFO(m_strTag, "CVNCServerWrapper::Start").kv("dstExePath", m_path).kv("msg", "file not found");
        return eStartExternalFileNotFound;
    }
    m_hProcess = 0;
    m_nLaunches = 0;
    m_nPort = nPort;
    bool started = false;
    while (!started && m_nLaunches < kLaunches) {
        started = launch();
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
    return pID == 0 ? eStartExternalCreateFailed : eStartExternalSuccess;
}

bool CVNCServerWrapper::launch() {
    ++m_nLaunches;
    // A server given a port that another socket holds cannot listen there,
    // and whatever does would be taken for it: a few more draws find a free
    // one on any machine that is not out of ports.
    for (int draw = 1; draw < kPortDraws && CSocketHelper::isPortInUse(static_cast<unsigned>(m_nPort)); ++draw) {
        ResetPort();
    }
    if (!CreateInnerProcess(m_path, commandLine(m_nPort), util::getExeDir(), true, false)) {
        const int err = GetLastError();
        KLOG_ERROR(m_strTag, "CVNCServerWrapper::Start").kv("err", err).kv("msg", "CreateProcess failed");
        Stop();
        return false;
    }
    KLOG_INFO(m_strTag, "CVNCServerWrapper::Start").kv("pid", pID).kv("msg", "CreateProcess success");
    if (IsProcessRunning()) {
        return true;
    }
    Stop();
    return false;
}

CVNCServerWrapper::eListenState CVNCServerWrapper::CheckListening() {
    if (m_nLaunches == 0) {
        return eListenFailed;  // nothing was launched
    }
    const CSocketHelper::eLoopbackListener listener =
        CSocketHelper::loopbackListener(static_cast<unsigned>(m_nPort), m_pProcess->lastPid());
    // Asked after the look: a child still running then was the one whose
    // descriptors were read, as its pid cannot have gone to another process.
    if (!IsProcessRunning()) {
        return launchAgain("the server ended before it listened.");
    }
    switch (listener) {
    case CSocketHelper::eListenerOfProcess:
        return eListenReady;
    case CSocketHelper::eListenerOther:
        // Whatever else listens there would take the partner's connection.
        return launchAgain("another program listens on the server's port.");
    case CSocketHelper::eListenerNone:
        break;
    }
    return eListenWaiting;
}

CVNCServerWrapper::eListenState CVNCServerWrapper::launchAgain(const char* why) {
    KLOG_ERROR(m_strTag, "CVNCServerWrapper::Start").kv("port", m_nPort).kv("launches", m_nLaunches).kv("msg", why);
    Stop();
    if (m_nLaunches >= kLaunches) {
        KLOG_ERROR(m_strTag, "CVNCServerWrapper::Start").kv("err", GetLastError()).kv("msg", "CreateProcess failed");
        m_nLaunches = 0;
        return eListenFailed;
    }
    ResetPort();
    launch();  // a child that does not run is found by the next look
    return eListenWaiting;
}
