#include "RegistryCore.h"

#include "RemoteContainer.h"

#include "loghelper.h"

#include <mutex>

RegistryCore::RegistryCore(std::shared_ptr<boost::asio::ssl::context> sslContext)
    : m_sslContext(std::move(sslContext)), m_netService(1) {}

void RegistryCore::attach(CRemoteContainer* registry) {
    std::unique_lock<std::shared_mutex> lock(m_registryLock);
    m_registry = registry;
}

void RegistryCore::detach() {
    std::unique_lock<std::shared_mutex> lock(m_registryLock);
    m_registry = nullptr;
}

bool RegistryCore::hasController(const std::wstring& identifier) {
    std::shared_lock<std::shared_mutex> lock(m_registryLock);
    return m_registry && m_registry->hasController(identifier);
}

bool RegistryCore::holds(const std::wstring& identifier, const CRemoteController* controller) {
    std::shared_lock<std::shared_mutex> lock(m_registryLock);
    return m_registry && m_registry->holds(identifier, controller);
}

bool RegistryCore::deliverReport(const std::wstring& identifier, const ControllerReport& report) {
    std::shared_lock<std::shared_mutex> lock(m_registryLock);
    return m_registry && m_registry->deliverReport(identifier, report);
}

boost::asio::ssl::context* RegistryCore::getContext(const std::string& tag, bool forceget) {
    const bool on = isssl.load();
    KLOG_INFO(tag, "getContext").kv("isssl", on).kv("forceget", forceget);
    return (on || forceget) ? m_sslContext.get() : nullptr;
}

int RegistryCore::getSslPort(const std::string& tag) {
    const int port = sslport.load();
    KLOG_INFO(tag, "getSslPort").kv("isssl", isssl.load()).kv("port", port);
    return port;
}
