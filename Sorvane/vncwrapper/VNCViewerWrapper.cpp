#include "vncwrapper/VNCViewerWrapper.h"

#include "loghelper.h"

const wchar_t* const CVNCViewerWrapper::kProgramPath = L"Resources/tamblor.app/Contents/MacOS/tamblor";

namespace {

// One pass without a process lasts 20 polls of 200 ms, so 4 seconds; four such passes make 16
// seconds.
const int kPollsPerPass = 20;
const unsigned kPollMs = 200;
const int kPassesWhileNotRunning = 4;
const uint64_t kConnectWaitMs = 4000;

}  // namespace

std::wstring CVNCViewerWrapper::commandLine(const std::wstring& serverIp, int nPort, int viewOnly) const {
    // The address is the last argument, and the view-only switch appears for the value 1 alone.
    // The pump port is read at this moment and is 0 when no source has been set.
    return L"-fromengine -hwnd " + std::to_wstring(m_hWnd) + L" -parentport " + std::to_wstring(getPumpPort()) +
           L" -contollerid " + std::to_wstring(m_nControllerId) + L" " + (viewOnly == 1 ? L"--ViewOnly " : L"") +
           serverIp + L":" + std::to_wstring(nPort);
}

bool CVNCViewerWrapper::Stop() {
    TerminateProcess();
    return true;
}

void CVNCViewerWrapper::SetViewerVersion(const std::string& tag, eRemoteCore core, bool) {
    const std::string method = "SetViewerVersion:" + std::to_string(static_cast<int>(core));
    KLOG_INFO(tag, method.c_str());
    // Kept for remoteCore(); it has no influence on the command line.
    m_nRemoteCore = core;
}

eStartExternalResult CVNCViewerWrapper::Start(const std::string& tag, eDataRelayMode eMode,
                                              const std::wstring& serverIp, int nPort,
                                              const std::string& identifier, const std::wstring& wcsServiceId,
                                              eVncQuality eQuality, int, int, const std::wstring&, int viewOnly) {
    m_strTag = tag;
    KLOG_INFO(m_strTag, "CVNCViewerWrapper::Start")
        .kv("eMode", static_cast<int>(eMode))
        .kv("serverIp", serverIp)
        .kv("nPort", nPort)
        .kv("identifier", identifier)
        .kv("wcsServiceId", wcsServiceId)
        .kv("eQuality", static_cast<int>(eQuality));

    const std::wstring path = programPath(kProgramPath);
    // Comes before TerminateProcess, so a missing program leaves an open viewer alone.
    if (!programExists(path)) {
        KLOG_ERROR(m_strTag, "CVNCViewerWrapper::Start").kv("msg", "can not find path").kv("path", path);
        return eStartExternalFileNotFound;
    }
    TerminateProcess();
    const std::wstring params = commandLine(serverIp, nPort, viewOnly);

    eStartExternalResult result = eStartExternalNotConnected;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool ok = CreateInnerProcess(path, params, util::getExeDir(), false, false);
        KLOG_INFO(m_strTag, "CVNCViewerWrapper::Start").kv("ret", ok).kv("msg", "CreateInnerProcess return");
        if (!ok) {
            const int err = GetLastError();
            KLOG_ERROR(m_strTag, "CVNCViewerWrapper::Start").kv("err", err).kv("msg", "start process failed");
            result = eStartExternalCreateFailed;
        } else if (m_hProcess == 0) {
            KLOG_ERROR(m_strTag, "CVNCViewerWrapper::Start").kv("msg", "CreateProcess succeed, but m_hProcess is NULL");
            result = eStartExternalNotConnected;
        } else {
            result = waitForViewer();
        }
        // Also runs after a success, so Start returns about a second after the connection was
        // seen.
        util::sleepMs(1000);
        if (result == eStartExternalSuccess) {
            break;
        }
    }
    return result;
}

eStartExternalResult CVNCViewerWrapper::waitForViewer() {
    const uint64_t t0 = util::getMonotonicMs();
    for (int pass = 1;; ++pass) {
        if (pass > 1 && m_hProcess == 0) {
            KLOG_ERROR(m_strTag, "CVNCViewerWrapper::Start").kv("msg", "CreateProcess succeed, but m_hProcess is NULL");
            return eStartExternalNotConnected;
        }
        bool running = false;
        for (int poll = 0; poll < kPollsPerPass && !running; ++poll) {
            util::sleepMs(kPollMs);
            running = IsProcessRunning();
        }
        if (running) {
            if (IsLocalConnected()) {
                return eStartExternalSuccess;
            }
            if (util::getMonotonicMs() - t0 > kConnectWaitMs) {
                KLOG_ERROR(m_strTag, "CVNCViewerWrapper::Start").kv("msg", "check failed, vncviewer not running.");
                return eStartExternalNotConnected;
            }
            util::sleepMs(kPollMs);
        } else if (pass >= kPassesWhileNotRunning) {
            KLOG_ERROR(m_strTag, "CVNCViewerWrapper::Start").kv("msg", "check failed, vncviewer not running.");
            return eStartExternalNotConnected;
        }
    }
}
