/*
 * Starts the file-transfer program with an FTP URL for the anonymous user, whose password comes
 * from the settings. Start checks that the program exists, ends the previous child, builds the
 * arguments with commandLine and launches through the base class. SetAgentInfo has to come first,
 * since the controller id is part of the command line.
 */
#include "vncwrapper/FileTransferWrapper.h"

#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <cstdio>

const wchar_t* const CFileTransferWrapper::kProgramPath = L"Resources/pelliwick.app/Contents/MacOS/pelliwick";

namespace {

// The password goes into a URL that is also split at blanks: anything but the
// unreserved characters is percent-encoded, so a blank, "@" or ":" in the
// setting can neither split the argument nor move the host part.
std::string encodeUserinfo(const std::string& text) {
    std::string out;
    // Unsigned matters: a negative char would be widened with its sign, and byte C3 would format
    // as FFFFFFC3 instead of C3.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the terminating zero; a blank becomes "%20" and "@"
            // becomes "%40".
            char buf[4];
            std::snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

std::wstring CFileTransferWrapper::commandLine(const std::wstring& serverIp, int nMainPort, int remotePort,
                                               int speedLimit) const {
    const std::string password = encodeUserinfo(remote_config::getInstance().getFtpAnonymousPassword());
    return L"ftp://anonymous:" + util::utf8ToWide(password) + L"@" + serverIp + L":" + std::to_wstring(remotePort) +
           L" -l=ask -p=" + std::to_wstring(nMainPort) + L" -i=" + std::to_wstring(m_nControllerId) + L" -m=" +
           std::to_wstring(speedLimit);
}

bool CFileTransferWrapper::Stop() {
    TerminateProcess();
    return true;
}

eStartExternalResult CFileTransferWrapper::Start(const std::string& tag, const std::wstring& serverIp, int nMainPort,
                                                 int remotePort, int speedLimit) {
    m_strTag = tag;
    KLOG_INFO(m_strTag, "CFileTransferWrapper::Start")
        .kv("serverIp", serverIp)
        .kv("nMainPort", nMainPort)
        .kv("remotePort", remotePort)
        .kv("speedLimit", speedLimit);

    const std::wstring path = programPath(kProgramPath);
    // Tested before the old child is ended, so a missing program leaves a running transfer alone.
    if (!programExists(path)) {
        KLOG_ERROR(m_strTag, "CFileTransferWrapper::Start").kv("msg", "can not find path").kv("path", path);
        return eStartExternalFileNotFound;
    }
    // The next launch reuses the same m_pProcess object, so its former child is ended first.
    TerminateProcess();
    const std::wstring params = commandLine(serverIp, nMainPort, remotePort, speedLimit);

    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool ok = CreateInnerProcess(path, params, util::getExeDir(), false, true);
        KLOG_INFO(m_strTag, "CFileTransferWrapper::Start").kv("ret", ok).kv("msg", "CreateInnerProcess return");
        if (ok) {
            // Start returns right after the launch without polling the child; IsProcessRunning
            // tells whether it is up.
            return eStartExternalSuccess;
        }
        const int err = GetLastError();
        KLOG_ERROR(m_strTag, "CFileTransferWrapper::Start").kv("err", err).kv("msg", "start process failed");
        util::sleepMs(1000);
    }
    return eStartExternalCreateFailed;
}
