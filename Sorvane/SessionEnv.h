#pragma once
// What a session controller reaches outside itself: the network loop (and
// its pool, for the servers that take one), the client TLS context with the
// SSL mode and port, the viewer's message pump and its window handle, the
// gate of its notices to the page, the sink of the reports of the network
// objects it makes (connections, pairs), and the process's managers (direct
// connections, the file-transfer listener, uploads, the FTP server, the
// settings). The registry builds one and hands it to every controller it
// makes; a test builds one without a registry.
//
// Ownership: the registry and every controller hold the environment by
// shared ownership, and the environment holds the registry's shared part
// (RegistryCore) the same way, so that a controller still running when the
// registry gives up waiting for it at shutdown finds the loop, the pump and
// the TLS settings intact; the registry's notice gate and report sink ask
// the core, which knows no session once the registry has detached. The
// managers are the process's own, made on first use and kept until exit.
//
// Threads: any thread. Nothing in it changes after construction; what it
// hands out says itself which threads may use it.

#include "IOServicePool.h"
#include "controller_calls.h"
#include "controller_report.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>

class CRemoteController;
class RegistryCore;
class WndMessagePump;
class ftp_server;
class local_direct_mgr;
class local_relay_mgr;
class remote_config;
class upload_mgr;

class SessionEnv {
public:
    // Whether controller is still the session registered under identifier:
    // its notices reach the page only then.
    using NoticeGate = std::function<bool(const std::wstring& identifier, const CRemoteController* controller)>;

    // Called whenever the controller needs one, from any of its threads; each
    // gives the same object every time.
    struct Managers {
        std::function<local_direct_mgr&()> direct;
        std::function<local_relay_mgr&()> relay;
        std::function<upload_mgr&()> upload;
        std::function<std::shared_ptr<ftp_server>()> ftp;
        std::function<remote_config&()> config;
    };

    // The process's managers, the FTP server on core's network loop.
    static Managers processManagers(const std::shared_ptr<RegistryCore>& core);

    // reports: empty leaves the network objects on the process-wide delivery.
    SessionEnv(std::shared_ptr<RegistryCore> core, NoticeGate noticeGate, ControllerReportSink reports,
               Managers managers);
    SessionEnv(const SessionEnv&) = delete;
    SessionEnv& operator=(const SessionEnv&) = delete;

    boost::asio::io_context& netLoop() const;
    IOServicePool& netPool() const;
    // The shared client context when the SSL mode is on or force is set, else null.
    boost::asio::ssl::context* tlsContext(const std::string& tag, bool force) const;
    bool sslMode() const;
    int sslPort(const std::string& tag) const;
    WndMessagePump& pump() const;
    int windowHandle() const;
    bool noticeAllowed(const std::wstring& identifier, const CRemoteController* controller) const;
    // For the network objects the controller makes: where their reports go
    // (null: the process-wide delivery), and their TLS context as tlsContext
    // gives it. Neither keeps the core alive: those objects live in handlers
    // queued on the core's own loop, which would then never go.
    const std::shared_ptr<const ControllerReportSink>& reportSink() const { return m_reports; }
    const DataTlsContextSource& tlsSource() const { return m_tlsSource; }

    local_direct_mgr& directMgr() const { return m_managers.direct(); }
    local_relay_mgr& relayMgr() const { return m_managers.relay(); }
    upload_mgr& uploadMgr() const { return m_managers.upload(); }
    std::shared_ptr<ftp_server> ftpServer() const { return m_managers.ftp(); }
    remote_config& config() const { return m_managers.config(); }

private:
    const std::shared_ptr<RegistryCore> m_core;
    const NoticeGate m_noticeGate;
    const std::shared_ptr<const ControllerReportSink> m_reports;
    const DataTlsContextSource m_tlsSource;
    const Managers m_managers;
};

using SessionEnvPtr = std::shared_ptr<const SessionEnv>;
