#pragma once
// The process-wide loopback listener of the file-transfer channel. The
// file-transfer program connects to it and names its session and the
// partner's port in a 20-byte common_cmd; the accepted leg then reports to
// that session's controller (OnLocalPortConnected).
//
// Threads: start and port may be called from any thread (controller
// threads); accepting runs on the network loop given to the first start.

#include "Singleton.h"
#include "controller_calls.h"
#include "local_leg_acceptor.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>

class local_relay_mgr : public Singleton<local_relay_mgr> {
public:
    // Attempts of one start before it gives up, and the pause between them.
    static constexpr int kStartAttempts = 5;
    static constexpr int kStartPauseMs = 100;

    local_relay_mgr();
    virtual ~local_relay_mgr();

    // Opens the listener once per instance; later calls return true at once.
    // False when no attempt could open it (the caller reports the failure);
    // the next call tries again.
    bool start(boost::asio::io_context& netLoop);
    int port() const { return m_nPort.load(); }

    std::atomic<int> m_nPort;

private:
    bool doStartListen(boost::asio::io_context& netLoop);
    static ConnectionPtr startAccept(boost::asio::io_context& netLoop, int port);
    static bool handleAccept(const boost::system::error_code& ec, const ConnectionPtr& leg);

    std::mutex m_startMutex;
    bool m_started;
    std::shared_ptr<local_leg_acceptor> m_acceptor;
};
