#include "SessionEnv.h"

#include "RegistryCore.h"

#include "ftpfile/ftp_server.h"
#include "local_direct_mgr.h"
#include "local_relay_mgr.h"
#include "remote_config.h"
#include "utils/upload/upload_mgr.h"

SessionEnv::Managers SessionEnv::processManagers(const std::shared_ptr<RegistryCore>& core) {
    Managers managers;
    managers.direct = []() -> local_direct_mgr& { return local_direct_mgr::getInstance(); };
    managers.relay = []() -> local_relay_mgr& { return local_relay_mgr::getInstance(); };
    managers.upload = []() -> upload_mgr& { return upload_mgr::getInstance(); };
    // The process-wide server, on the network loop of the first core that asks.
    managers.ftp = [core] { return ftp_server::getInstance(core->getNetPool()); };
    managers.config = []() -> remote_config& { return remote_config::getInstance(); };
    return managers;
}

SessionEnv::SessionEnv(std::shared_ptr<RegistryCore> core, NoticeGate noticeGate, ControllerReportSink reports,
                       Managers managers)
    : m_core(std::move(core)),
      m_noticeGate(std::move(noticeGate)),
      m_reports(reports ? std::make_shared<const ControllerReportSink>(std::move(reports)) : nullptr),
      m_tlsSource([weak = std::weak_ptr<RegistryCore>(m_core)](const std::string& tag, bool force) {
          std::shared_ptr<RegistryCore> held = weak.lock();
          return held ? held->getContext(tag, force) : nullptr;
      }),
      m_managers(std::move(managers)) {}

boost::asio::io_context& SessionEnv::netLoop() const { return m_core->getNetService(); }

IOServicePool& SessionEnv::netPool() const { return m_core->getNetPool(); }

boost::asio::ssl::context* SessionEnv::tlsContext(const std::string& tag, bool force) const {
    return m_core->getContext(tag, force);
}

bool SessionEnv::sslMode() const { return m_core->getSslMode(); }

int SessionEnv::sslPort(const std::string& tag) const { return m_core->getSslPort(tag); }

WndMessagePump& SessionEnv::pump() const { return m_core->pump(); }

int SessionEnv::windowHandle() const { return m_core->getMsgWindowHandle(); }

bool SessionEnv::noticeAllowed(const std::wstring& identifier, const CRemoteController* controller) const {
    return m_noticeGate && m_noticeGate(identifier, controller);
}
