#pragma once
// What the session registry shares with its controllers: the network loop,
// the viewer's message pump, the client TLS context with the SSL settings,
// whether a session is still registered, and the delivery of the network
// objects' reports to the registered sessions. The registry and every controller
// hold it by shared ownership: a controller whose thread is still busy when
// the registry gives up waiting for it at shutdown (a sibling program's launch
// waits up to half a minute) finds all of it intact afterwards, and no longer
// finds any session registered.
//
// Threads: any thread. The registry lock is taken before the registry's own
// map lock, and detach() waits for a lookup that runs.

#include "IOServicePool.h"
#include "utils/pump/WndMessagePump.h"

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

class CRemoteContainer;
class CRemoteController;

class RegistryCore {
public:
    explicit RegistryCore(std::shared_ptr<boost::asio::ssl::context> sslContext);
    RegistryCore(const RegistryCore&) = delete;
    RegistryCore& operator=(const RegistryCore&) = delete;

    // The registry whose lookups hasController answers with, until it detaches.
    void attach(CRemoteContainer* registry);
    void detach();
    bool hasController(const std::wstring& identifier);
    // Whether controller is the session registered under identifier.
    bool holds(const std::wstring& identifier, const CRemoteController* controller);
    // Hands the report to the loop of the session registered under identifier;
    // false when there is none.
    bool deliverReport(const std::wstring& identifier, const struct ControllerReport& report);

    int getMsgWindowHandle() { return m_pump.getWindowHandle(); }
    WndMessagePump& pump() { return m_pump; }
    boost::asio::ssl::context* getContext(const std::string& tag, bool forceget);
    const std::shared_ptr<boost::asio::ssl::context>& sslContext() const { return m_sslContext; }
    int getSslPort(const std::string& tag);
    bool getSslMode() const { return isssl.load(); }
    void setSslMode(bool on) { isssl.store(on); }
    void setSslPort(int port) { sslport.store(port); }
    boost::asio::io_context& getNetService() { return m_netService.getIoService(); }
    IOServicePool& getNetPool() { return m_netService.pool(); }
    bool stopNetService(std::chrono::milliseconds bound) { return m_netService.stopAndJoin(bound); }

private:
    std::shared_mutex m_registryLock;
    CRemoteContainer* m_registry = nullptr;
    WndMessagePump m_pump;
    std::atomic<bool> isssl{false};
    std::shared_ptr<boost::asio::ssl::context> m_sslContext;
    std::atomic<int> sslport{9998};
    IOServiceBase m_netService;
};
