#pragma once
// The loopback FTP server: the account table and the accept loop that turns
// each control connection into an FtpSession.

#include "FtpSession.h"
#include "UserDatabase.h"

#include "IOServicePool.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class ftp_server : public std::enable_shared_from_this<ftp_server> {
public:
    // The process-wide server on the given network loop, built on first call;
    // later calls return the same server whatever pool they name.
    static std::shared_ptr<ftp_server> getInstance(IOServicePool& netPool);

    // `sessionLoops` loops of the server's own run its sessions, each session
    // on one loop for its whole life; 1 runs them on the network loop.
    static std::shared_ptr<ftp_server> create(IOServicePool& netPool, unsigned sessionLoops = 1);
    // The setting "ftpLoops": a number from 1 to 64, else min(4, cores).
    static unsigned configuredSessionLoops();
    ~ftp_server();
    ftp_server(const ftp_server&) = delete;
    ftp_server& operator=(const ftp_server&) = delete;

    // Starts listening once; false only when no listen attempt succeeded.
    bool start();
    // Closes the listener; sessions already running go on until they end.
    // The process-wide server is never stopped; owners of their own server are.
    void stop();

    UserDatabase& users() { return *m_users; }
    // Live sessions on each of the server's own loops (empty with one loop).
    std::vector<int> sessionsPerLoop() const;
    // Settings for the sessions accepted from now on.
    void setSessionSettings(const FtpSessionSettings& settings);
    FtpSessionSettings sessionSettings() const;

    // Any thread: the control port while listening, or a passive data port
    // that one of the sessions has open now.
    bool servesPort(int port) const;

    // The port on 127.0.0.1; 0 until listening.
    int m_port = 0;

private:
    ftp_server(IOServicePool& netPool, unsigned sessionLoops);
    // The loop for a new session: the one with the fewest live sessions.
    boost::asio::io_context& pickSessionLoop(int& index);

    bool doStartListen();
    void startAccept();
    void handleAccept(const boost::system::error_code& ec);
    void onSessionClosed(int loopIndex);

    IOServicePool& m_netPool;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    std::shared_ptr<FtpSession> m_pendingSession;
    std::shared_ptr<UserDatabase> m_users;
    std::shared_ptr<FtpBusyFiles> m_busyFiles;
    std::shared_ptr<FtpPassivePorts> m_passivePorts;
    std::atomic<int> m_servedPort{0};  // m_port for other threads
    std::vector<std::unique_ptr<IOServicePool>> m_sessionLoops;
    mutable std::mutex m_loopsMutex;
    std::vector<int> m_sessionCounts;
    size_t m_nextLoop = 0;
    mutable std::mutex m_settingsMutex;
    FtpSessionSettings m_sessionSettings;
    std::mutex m_startMutex;
    bool m_started = false;
};
