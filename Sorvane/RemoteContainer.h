#pragma once
// The process-wide registry of session controllers, keyed by the session
// identifier, with numeric controller ids counted from 1. It owns the
// housekeeping loop (the 1-second tick: time-outs and the release of idle
// sessions), the network loop of every connection and listener, the viewer's
// message pump, the client TLS context and the process-wide SSL settings.
//
// Threads: every public operation may be called from any thread. The map lock
// is never held while waiting for a controller's thread: under it the
// registry only posts, or calls the controller's thread-safe members.

#include "IOServicePool.h"
#include "RegistryCore.h"
#include "RemoteController.h"
#include "SessionEnv.h"
#include "Singleton.h"
#include "utils/pump/WndMessagePump.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

class CRemoteContainer : public Singleton<CRemoteContainer>, public IOServiceBase {
public:
    using Clock = std::function<uint64_t()>;

    struct Options {
        // Intervals (idle release, time-outs) are measured on clock, which
        // must never step; times that are reported or stored come from
        // wallClock. Empty: util::getMonotonicMs and util::getCurrentMs.
        Clock clock;
        Clock wallClock;
        std::chrono::milliseconds tick{1000};
        bool startTimer = true;  // false: the test drives onTimer itself
        std::string caFile;      // extra trust anchors; "" with useConfigCaFile
        bool useConfigCaFile = true;
        // Every session has its own thread: a page cannot open more than this.
        std::size_t maxControllers = 256;
        // How long shutdown waits for each loop's thread.
        std::chrono::milliseconds joinBound{3000};
    };

    static const uint64_t kIdleReleaseMs = 120000;
    static const uint64_t kIdleCheckIntervalMs = 10000;
    // Longest session identifier taken from a page, in characters.
    static const std::size_t kMaxIdentifierLength = 256;

    // The registry the agent runs on (the process-wide instance): it installs
    // its seams as it is made. One made from options installs them only when
    // installSeams is called.
    CRemoteContainer();
    explicit CRemoteContainer(const Options& options);
    ~CRemoteContainer() override;

    // Null when there is none; with create, also when the identifier is empty
    // or too long, or the registry is full or shutting down.
    RemoteControllerPtr getController(const std::wstring& identifier, bool create);
    bool hasController(const std::wstring& identifier);
    // Whether controller is the one registered under identifier; refreshes
    // its access time when it is, and touches no other controller.
    bool holds(const std::wstring& identifier, const CRemoteController* controller);
    RemoteControllerPtr getControllerById(int id);
    // Makes this registry the process's: the delivery of what no session's
    // own environment carries (reports and calls of the legs that the
    // process-wide listeners accept, the recorder's reports), the client TLS
    // context, the launchers' probes, and its pump's posts to controllers.
    // Once, while the registry is made; shutdown removes them.
    void installSeams();
    // Posts a network object's report onto the loop of the session registered
    // under identifier; false when there is none.
    bool deliverReport(const std::wstring& identifier, const struct ControllerReport& report);
    int getMsgWindowHandle() { return m_core->getMsgWindowHandle(); }
    boost::asio::ssl::context* getContext(const std::string& tag, bool forceget) {
        return m_core->getContext(tag, forceget);
    }
    int getSslPort(const std::string& tag) { return m_core->getSslPort(tag); }
    bool getSslMode() const { return m_core->getSslMode(); }

    void setSslMode(bool on);
    void setSslPort(int port);
    void setAutoDelOldController(int flag);
    void setAutoDeleteOldWhenRemoting(int flag);

    WndMessagePump& pump() { return m_core->pump(); }
    boost::asio::io_context& getNetService() { return m_core->getNetService(); }
    // The network loop's pool, for the servers that take a pool (the FTP server).
    IOServicePool& getNetPool() { return m_core->getNetPool(); }
    uint64_t now() const { return m_clock(); }
    std::size_t size();

    // The housekeeping tick; public so that a test can drive it.
    void onTimer();
    void doCheckTimeout();
    void doCheckDelete();

    // Stops the tick, every controller loop, the pump and the network loop,
    // joining each with a time bound. Idempotent; the destructor runs it.
    void shutdown();

private:
    void armTimer();
    void removeSeams();
    bool postToControllerId(int id, WndMessagePump::ePumpPost kind, unsigned handle, unsigned message);
    bool isLocalConnected(const std::wstring& identifier, int port);
    bool describeController(int id, struct ControllerById& out);
    static void postDirectConnResult(const RemoteControllerPtr& controller, const struct DirectConnResult& result);
    void checkIdle(uint64_t now, std::vector<std::wstring>& candidates);
    void releaseCandidates(uint64_t now, const std::vector<std::wstring>& candidates);

    Options m_options;
    Clock m_clock;
    Clock m_wallClock;
    std::map<std::wstring, RemoteControllerPtr> m_controllers;
    std::vector<RemoteControllerPtr> m_released;
    std::shared_mutex m_mapLock;
    // The pump, the TLS context and SSL settings, and the network loop: shared
    // with the controllers, which may outlive the registry at shutdown.
    std::shared_ptr<RegistryCore> m_core;
    // What every controller is made with: the core above and the managers.
    SessionEnvPtr m_env;
    boost::asio::steady_timer m_timer;
    std::atomic<int> AutoDelOldController{1};
    std::atomic<int> AutoDeleteOldWhenRemoting{1};
    std::atomic<uint64_t> m_lastIdleCheck{0};
    int m_nCounter = 0;
    std::atomic<bool> m_isShutDown{false};
    bool m_ownsSeams = false;
};
