/*
 * Runs one child process on behalf of a launcher and keeps the two process-wide hooks through
 * which launchers ask about the session. SetAgentInfo stores the identity and draws a port,
 * CreateInnerProcess starts the program, and the Is... methods combine the child's state with that
 * port and identity. The hooks are shared by all instances and may be replaced at any time, so
 * they are copied under g_hookMutex and called after it is released.
 */
#include "vncwrapper/AgentBase.h"

#include "loghelper.h"
#include "CSocketHelper.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

namespace {

std::mutex g_hookMutex;
CAgentBase::LocalConnectedProbe g_localConnected;
CAgentBase::PumpPortSource g_pumpPort;

}  // namespace

CAgentBase::CAgentBase() : m_pProcess(process_base::createProcess()) {}

CAgentBase::~CAgentBase() = default;

void CAgentBase::SetAgentInfo(int64_t hWnd, const std::wstring& identifier, int controllerId) {
    m_hWnd = hWnd;
    m_Identifier = identifier;
    m_nControllerId = controllerId;
    // Each call draws a new port, so a value read from GetPort earlier no longer applies.
    m_nPort = GetRandomPort();
}

int CAgentBase::GetRandomPort() {
    static std::once_flag seeded;
    // Seeded once per process; seeding with the clock on every call would give the same port to
    // calls within one millisecond.
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(util::getCurrentMs())); });
    // The remainder is 0 to 51999, so ports run from 3000 to 54999. Whether the port is free is
    // not checked here.
    return std::rand() % 52000 + 3000;
}

void CAgentBase::ResetPort() {
    m_nPort = GetRandomPort();
}

bool CAgentBase::IsProcessRunning() {
    return m_pProcess->isRunning();
}

bool CAgentBase::IsRunning() {
    // A child that is up but whose port is not yet in use counts as not running.
    return IsProcessRunning() && CSocketHelper::isPortInUse(static_cast<unsigned>(m_nPort));
}

bool CAgentBase::IsLocalConnected() {
    if (!IsProcessRunning()) {
        return false;
    }
    LocalConnectedProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        // Calling a copy outside the lock lets a probe take its own locks, or set a hook, without
        // a deadlock on g_hookMutex.
        probe = g_localConnected;
    }
    return probe && probe(m_Identifier, m_nPort);
}

void CAgentBase::TerminateProcess() {
    m_pProcess->terminate();
}

int CAgentBase::GetLastError() {
    return errno;
}

bool CAgentBase::CreateInnerProcess(const std::wstring& path, const std::wstring& params, const std::wstring&,
                                    bool, bool) {
    const std::string narrowPath = util::wideToUtf8(path);
    const std::string narrowParams = util::wideToUtf8(params);
    KLOG_INFO(m_strTag, "CreateInnerProcess::Start").kv("wcsPath", narrowPath).kv("params", maskSecrets(narrowParams));
    // One argument per blank, no quoting: the launchers' command lines hold no
    // blank inside an argument.
    std::vector<std::string> arguments;
    util::splitString(arguments, narrowParams, " ");
    if (m_pProcess->start(narrowPath, arguments)) {
        // Markers, not real ids: nonzero records that a start succeeded, and the launchers compare
        // them with 0 or log them.
        pID = 1;
        m_hProcess = 1;
    }
    // A child that does not run is found by the launchers' own checks.
    return true;
}

void CAgentBase::setLocalConnectedProbe(LocalConnectedProbe probe) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_localConnected = std::move(probe);
}

void CAgentBase::setPumpPortSource(PumpPortSource source) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_pumpPort = std::move(source);
}

int CAgentBase::getPumpPort() {
    PumpPortSource source;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        source = g_pumpPort;
    }
    return source ? source() : 0;
}

std::string CAgentBase::maskSecrets(const std::string& text) {
    // Never destroyed: a launch still running on a controller's thread when
    // the process exits may be logging its command line.
    static const std::regex& userinfo = *new std::regex("(://[^:/@ ]*:)[^ ]*@");
    return std::regex_replace(text, userinfo, "$1******@");
}

std::wstring CAgentBase::programPath(const std::wstring& relative) {
    return util::getContentsDir() + L"/" + relative;
}

bool CAgentBase::programExists(const std::wstring& path) {
    std::error_code ec;
    auto st = std::filesystem::status(util::wideToUtf8(path), ec);
    // An error such as a folder that may not be read counts as absent too, and nothing is thrown.
    return !ec && st.type() != std::filesystem::file_type::not_found;
}
