#pragma once
// The loopback FTP server: the account table and the accept loop that turns
// each control connection into an FtpSession.

#include "FtpSession.h"
#include "UserDatabase.h"

#include "IOServicePool.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>

class ftp_server : public std::enable_shared_from_this<ftp_server> {
public:
    // The process-wide server on the given network loop, built on first call;
    // later calls return the same server whatever pool they name.
    static std::shared_ptr<ftp_server> getInstance(IOServicePool& netPool);

    static std::shared_ptr<ftp_server> create(IOServicePool& netPool);
    ~ftp_server();
    ftp_server(const ftp_server&) = delete;
    ftp_server& operator=(const ftp_server&) = delete;

    // Starts listening once; false only when no listen attempt succeeded.
    bool start();
    // Closes the listener; sessions already running go on until they end.
    // The process-wide server is never stopped; owners of their own server are.
    void stop();

    UserDatabase& users() { return *m_users; }
    // Settings for the sessions accepted from now on.
    void setSessionSettings(const FtpSessionSettings& settings);
    FtpSessionSettings sessionSettings() const;

    // The port on 127.0.0.1; 0 until listening.
    int m_port = 0;

private:
    explicit ftp_server(IOServicePool& netPool);

    bool doStartListen();
    void startAccept();
    void handleAccept(const boost::system::error_code& ec);
    void onSessionClosed() {}

    IOServicePool& m_netPool;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    std::shared_ptr<FtpSession> m_pendingSession;
    std::shared_ptr<UserDatabase> m_users;
    std::shared_ptr<FtpBusyFiles> m_busyFiles;
    mutable std::mutex m_settingsMutex;
    FtpSessionSettings m_sessionSettings;
    std::mutex m_startMutex;
    bool m_started = false;
};
