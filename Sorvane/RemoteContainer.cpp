#include "RemoteContainer.h"

#include "boost_mempool.h"
#include "controller_calls.h"
#include "controller_report.h"
#include "local_direct_mgr.h"
#include "loghelper.h"
#include "remote_config.h"
#include "tls_client_context.h"
#include "util.h"
#include "vncwrapper/AgentBase.h"

#include <mutex>

namespace {

// Controllers whose thread did not end within the bound at shutdown: kept,
// never destroyed under a thread that may still run them.
std::vector<RemoteControllerPtr>& abandoned() {
    // Allocated once and not deleted, so no static destructor drops these last references at
    // process exit.
    static auto* list = new std::vector<RemoteControllerPtr>();
    return *list;
}

SessionEnvPtr makeEnv(const std::shared_ptr<RegistryCore>& core) {
    // The core answers for the registry until it detaches at shutdown. The
    // network objects keep the sink, and the handlers queued on the core's
    // own loop keep those objects: the sink holds the core weakly, so that
    // the loop's queue never keeps its owner alive.
    std::weak_ptr<RegistryCore> weak = core;
    return std::make_shared<const SessionEnv>(
        core, [core](const std::wstring& identifier, const CRemoteController* c) { return core->holds(identifier, c); },
        [weak](const std::wstring& identifier, const ControllerReport& report) {
            std::shared_ptr<RegistryCore> held = weak.lock();
            return held && held->deliverReport(identifier, report);
        },
        SessionEnv::processManagers(core));
}

}  // namespace

// The process-wide holders the seams go into are made before this registry
// is done, so they go after it at exit (its shutdown removes the seams).
CRemoteContainer::CRemoteContainer() : CRemoteContainer(Options()) { installSeams(); }

CRemoteContainer::CRemoteContainer(const Options& options)
    : IOServiceBase(1),
      m_options(options),
      m_clock(options.clock ? options.clock : Clock([] { return util::getMonotonicMs(); })),
      m_wallClock(options.wallClock ? options.wallClock : Clock([] { return util::getCurrentMs(); })),
      m_core(std::make_shared<RegistryCore>(makeClientTlsContext(
          options.useConfigCaFile ? remote_config::getInstance().getCaFile() : options.caFile))),
      m_env(makeEnv(m_core)),
      m_timer(getIoService()) {
    m_core->attach(this);
    // The singletons that the registry's own threads use are made before
    // the registry is done, so they go after it at exit: a lazily made one
    // (the housekeeping thread's first release makes the direct manager)
    // would go first, while those threads still run.
    local_direct_mgr::getInstance();
    m_core->pump().setClocks(m_clock, m_wallClock);
    MemPool::GetInstance().InitPool(512, 1024);
    MemPool::GetInstance().InitPool(1024, 1024);
    if (m_options.startTimer) armTimer();
}

// Must run while the members still exist, because the seams and the timer's wait hold a plain
// pointer to this object.
CRemoteContainer::~CRemoteContainer() { shutdown(); }

void CRemoteContainer::installSeams() {
    m_ownsSeams = true;
    setClientTlsContext(m_core->sslContext());
    setControllerReportSink(
        [this](const std::wstring& identifier, const ControllerReport& report) { return deliverReport(identifier, report); });
    CAgentBase::setLocalConnectedProbe(
        [this](const std::wstring& identifier, int port) { return isLocalConnected(identifier, port); });
    setControllerByIdLookup([this](int id, ControllerById& out) { return describeController(id, out); });
    setDirectConnResultPost([this](const std::wstring& identifier, const DirectConnResult& result) {
        RemoteControllerPtr controller = getController(identifier, false);
        if (controller) postDirectConnResult(controller, result);
        return controller != nullptr;
    });
    setDataTlsContextSource([this](const std::string& tag, bool force) { return getContext(tag, force); });
    CAgentBase::setPumpPortSource([this] { return m_core->pump().getListenPort(); });
    m_core->pump().setControllerPost([this](int id, WndMessagePump::ePumpPost kind, unsigned handle, unsigned message) {
        return postToControllerId(id, kind, handle, message);
    });
}

void CRemoteContainer::removeSeams() {
    m_core->pump().setControllerPost(nullptr);
    if (!m_ownsSeams) return;
    setControllerReportSink(nullptr);
    setControllerByIdLookup(nullptr);
    setDirectConnResultPost(nullptr);
    setDataTlsContextSource(nullptr);
    setClientTlsContext(nullptr);
    CAgentBase::setLocalConnectedProbe(nullptr);
    CAgentBase::setPumpPortSource(nullptr);
}

// True means that the session exists, not that the event was processed. The lookup also refreshes
// the access time, so a session that keeps reporting does not count as idle.
bool CRemoteContainer::deliverReport(const std::wstring& identifier, const ControllerReport& report) {
    RemoteControllerPtr controller = getController(identifier, false);
    if (!controller) return false;
    // The plain pointer stays valid inside the posted call, because post() wraps it in one that
    // holds a shared reference. The report is copied, since the caller's object may be gone when
    // the loop gets to it.
    CRemoteController* c = controller.get();
    switch (report.kind) {
    case ControllerReport::WrapperMessage:
        controller->post([c, report] { c->OnWrapperMessage(report.code, report.lParam, report.text); });
        break;
    case ControllerReport::CmdNetEvent:
        controller->post([c, report] { c->OnCmdNetEvent(report.code, report.lParam, report.text); });
        break;
    case ControllerReport::DataNetEvent:
        controller->post(
            [c, report] { c->OnDataNetEvent(report.isFromLocal, report.code, report.lParam, report.text); });
        break;
    }
    return true;
}

// Only the file transfer notice has its own path, which ignores handle and message; any other kind
// is passed on as a window message.
bool CRemoteContainer::postToControllerId(int id, WndMessagePump::ePumpPost kind, unsigned handle,
                                          unsigned message) {
    RemoteControllerPtr controller = getControllerById(id);
    if (!controller) return false;
    CRemoteController* c = controller.get();
    if (kind == WndMessagePump::ePostFileTransferNotice) {
        controller->post([c] { c->onStartFileTransferNotice(); });
    } else {
        controller->post([c, handle, message] { c->OnReceiveWindowsMessageFromVnc(handle, message); });
    }
    return true;
}

bool CRemoteContainer::isLocalConnected(const std::wstring& identifier, int port) {
    RemoteControllerPtr controller = getController(identifier, false);
    // Asked from inside a launch that holds the controller's thread: the main
    // pair's own flag, which the network loop sets, not a posted event.
    return controller && controller->isMainPairLocalConnected(port);
}

// Static, so that the callbacks handed out by describeController need only the controller and not
// the registry.
void CRemoteContainer::postDirectConnResult(const RemoteControllerPtr& controller, const DirectConnResult& result) {
    CRemoteController* c = controller.get();
    controller->post([c, result] {
        c->OnDirectConnResult(result.success, result.forConnect, result.forUpnp, result.connection, result.my_pairid,
                              result.partner_pairid);
    });
}

// Leaves out untouched when the id is unknown. The callbacks each hold a shared reference, so the
// controller lives as long as the caller keeps them. The flag is built on the caller's own thread,
// while the two results are posted to the controller's loop.
bool CRemoteContainer::describeController(int id, ControllerById& out) {
    RemoteControllerPtr controller = getControllerById(id);
    if (!controller) return false;
    out.tag = controller->getTag();
    out.identifier = controller->getIdentifier();
    out.makeDirectConnFlag = [controller](bool forUpnp, unsigned my_pairid, unsigned partner_pairid) {
        return controller->MakeDirectConnFlag(forUpnp, my_pairid, partner_pairid);
    };
    out.postDirectConnResult = [controller](const DirectConnResult& result) {
        postDirectConnResult(controller, result);
    };
    out.postLocalPortConnected = [controller](const ConnectionPtr& connection, int dstport) {
        CRemoteController* c = controller.get();
        controller->post([c, connection, dstport] { c->OnLocalPortConnected(connection, dstport); });
    };
    return true;
}

RemoteControllerPtr CRemoteContainer::getController(const std::wstring& identifier, bool create) {
    {
        std::shared_lock<std::shared_mutex> lock(m_mapLock);
        auto it = m_controllers.find(identifier);
        if (it != m_controllers.end()) {
            it->second->UpdateAccessTime();
            return it->second;
        }
    }
    if (!create || m_isShutDown.load() || identifier.empty() || identifier.size() > kMaxIdentifierLength) {
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(m_mapLock);
    auto it = m_controllers.find(identifier);
    if (it != m_controllers.end()) {
        it->second->UpdateAccessTime();
        return it->second;
    }
    if (m_controllers.size() >= m_options.maxControllers) {
        KLOG_ERROR("", "CRemoteContainer::getController")
            .kv("count", m_controllers.size())
            .kv("msg", "too many sessions, new one refused.");
        return nullptr;
    }
    const int id = ++m_nCounter;
    auto controller = std::make_shared<CRemoteController>(m_env, identifier, id, m_clock, m_wallClock);
    m_controllers.emplace(identifier, controller);
    controller->UpdateAccessTime();
    return controller;
}

// Counts as an access too: a NoticeEvent that asks this before it calls the page keeps its session
// from going idle.
bool CRemoteContainer::hasController(const std::wstring& identifier) {
    return getController(identifier, false) != nullptr;
}

bool CRemoteContainer::holds(const std::wstring& identifier, const CRemoteController* controller) {
    std::shared_lock<std::shared_mutex> lock(m_mapLock);
    auto it = m_controllers.find(identifier);
    if (it == m_controllers.end() || it->second.get() != controller) return false;
    it->second->UpdateAccessTime();
    return true;
}

// A linear search, since the map is ordered by identifier; maxControllers bounds its length.
RemoteControllerPtr CRemoteContainer::getControllerById(int id) {
    std::shared_lock<std::shared_mutex> lock(m_mapLock);
    for (auto& entry : m_controllers) {
        if (entry.second->getControllerId() == id) {
            entry.second->UpdateAccessTime();
            return entry.second;
        }
    }
    return nullptr;
}

std::size_t CRemoteContainer::size() {
    std::shared_lock<std::shared_mutex> lock(m_mapLock);
    return m_controllers.size();
}

void CRemoteContainer::setSslMode(bool on) {
    KLOG_INFO("", "CRemoteContainer::setSslMode").kv("isssl", on);
    m_core->setSslMode(on);
}

void CRemoteContainer::setSslPort(int port) {
    KLOG_INFO("", "CRemoteContainer::setSslPort").kv("port", port);
    m_core->setSslPort(port);
}

// Only the value 1 enables the idle check. Any other value also leaves already released sessions
// waiting, since the same check joins them.
void CRemoteContainer::setAutoDelOldController(int flag) {
    KLOG_INFO("", "CRemoteContainer::setAutoDelOldController").kv("flag", flag);
    AutoDelOldController.store(flag);
}

// With 1, an idle session is released even while connected; otherwise a connected one with a
// running role is kept.
void CRemoteContainer::setAutoDeleteOldWhenRemoting(int flag) {
    KLOG_INFO("", "CRemoteContainer::setAutoDeleteOldWhenRemoting").kv("flag", flag);
    AutoDeleteOldWhenRemoting.store(flag);
}

// Arms the next tick only after onTimer returned, so ticks do not overlap. With a tick of 1000 ms
// and 200 ms of work they come about 1200 ms apart.
void CRemoteContainer::armTimer() {
    m_timer.expires_after(m_options.tick);
    m_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || m_isShutDown.load()) return;
        onTimer();
        armTimer();
    });
}

void CRemoteContainer::onTimer() {
    doCheckTimeout();
    const uint64_t now = m_clock();
    // Exactly 10000 ms is not yet enough. The last check starts at 0, so with a clock already past
    // 10000 the first tick checks at once.
    if (AutoDelOldController.load() == 1 && now - m_lastIdleCheck.load() > kIdleCheckIntervalMs) {
        m_lastIdleCheck.store(now);
        doCheckDelete();
    }
}

// Reads the map without refreshing access times, so the tick itself does not keep idle sessions
// alive.
void CRemoteContainer::doCheckTimeout() {
    std::unique_lock<std::shared_mutex> lock(m_mapLock);
    for (auto& entry : m_controllers) {
        CRemoteController* c = entry.second.get();
        entry.second->post([c] { c->checkRemoteTimeout(); });
    }
}

void CRemoteContainer::doCheckDelete() {
    std::vector<RemoteControllerPtr> released;
    {
        std::unique_lock<std::shared_mutex> lock(m_mapLock);
        released.swap(m_released);
    }
    // Outside the lock: a controller that no one else holds ends here, its
    // loop joined first so that no thread of it outlives it.
    for (auto& controller : released) {
        if (controller.use_count() == 1 && controller->stopAndJoin(m_options.joinBound)) controller->close();
    }
    released.clear();

    const uint64_t now = m_clock();
    std::unique_lock<std::shared_mutex> lock(m_mapLock);
    std::vector<std::wstring> candidates;
    checkIdle(now, candidates);
    releaseCandidates(now, candidates);
}

// Needs the map lock held by the caller. It only collects names, since erasing here would break
// the loop's iterator.
void CRemoteContainer::checkIdle(uint64_t now, std::vector<std::wstring>& candidates) {
    for (auto& entry : m_controllers) {
        CRemoteController& c = *entry.second;
        const uint64_t last = c.getLastAccessTime();
        // With a last access at 100000, a session is still kept at 220000 and becomes idle at
        // 220001.
        if (now - last <= kIdleReleaseMs) continue;
        int connectState = 0;
        const int remoteStatus = c.GetRemoteStatus(connectState);
        const int autoDelete = AutoDeleteOldWhenRemoting.load();
        KLOG_INFO(c.getTag(), "handleCheckController")
            .kv("identifier", util::wideToUtf8(entry.first))
            .kv("lastaccesstime", last)
            .kv("connectStatus", connectState)
            .kv("remoteStatus", remoteStatus)
            .kv("autodeleteFlag", autoDelete);
        if (remoteStatus == 0 || connectState != eConnectConnected || autoDelete == 1) {
            candidates.push_back(entry.first);
        } else {
            // Starts a new idle period, so the session is not examined again for another 120
            // seconds.
            c.UpdateAccessTime();
        }
    }
}

void CRemoteContainer::releaseCandidates(uint64_t now, const std::vector<std::wstring>& candidates) {
    for (const auto& identifier : candidates) {
        auto it = m_controllers.find(identifier);
        if (it == m_controllers.end()) continue;
        // This copy keeps the controller alive after erase() drops the map's reference.
        RemoteControllerPtr controller = it->second;
        const bool recording = controller->StopScreenRecord();
        KLOG_ERROR(controller->getTag(), "handleCheckController")
            .kv("identifier", util::wideToUtf8(identifier))
            .kv("lastaccesstime", controller->getLastAccessTime())
            .kv("isrecording", recording ? 1 : 0)
            .kv("overtime", now - controller->getLastAccessTime());
        if (recording) continue;  // released at the next check, its recording stopped
        m_controllers.erase(it);
        local_direct_mgr::getInstance().acceptGuard().cancelAll(controller->getControllerId());
        CRemoteController* c = controller.get();
        // Only queued: the stop may raise a notice, whose hasController call needs the map lock
        // held here, so waiting for it would deadlock.
        controller->post([c] { c->StopRemote(true); });
        controller->post([c] { c->DisConnect(); });
        m_released.push_back(controller);
    }
}

void CRemoteContainer::shutdown() {
    if (m_isShutDown.exchange(true)) return;
    removeSeams();
    // A controller still running after its bound below may look sessions up:
    // it finds none from here on.
    m_core->detach();
    m_pool.stopAndJoin(m_options.joinBound);
    m_timer.cancel();  // no thread runs the housekeeping loop any more

    std::vector<RemoteControllerPtr> controllers;
    {
        std::unique_lock<std::shared_mutex> lock(m_mapLock);
        for (auto& entry : m_controllers) controllers.push_back(entry.second);
        m_controllers.clear();
        for (auto& c : m_released) controllers.push_back(c);
        m_released.clear();
    }
    // The network loop first: no connection reports or touches a controller
    // while the controllers go.
    const bool netStopped = m_core->stopNetService(m_options.joinBound);
    if (netStopped) local_direct_mgr::getInstance().releaseLoop(&getNetService());
    for (auto& controller : controllers) {
        if (controller->stopAndJoin(m_options.joinBound)) {
            // Two joined legs hold each other until one stops, which no loop
            // runs now: the pairs let go of them here.
            if (netStopped) controller->releaseDataLegs();
            controller->close();
        } else {
            KLOG_ERROR(controller->getTag(), "CRemoteContainer::shutdown").kv("msg", "controller thread still busy.");
            controller->pool().detachThreads();
            abandoned().push_back(controller);
        }
    }
}
