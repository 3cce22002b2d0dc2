#include "ftp_server.h"

#include "CSocketHelper.h"
#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

const char* const kTag = "ftp";
const int kListenAttempts = 5;
const std::chrono::milliseconds kListenRetryPause(200);
const std::chrono::milliseconds kAcceptRetryPause(100);

}  // namespace

std::shared_ptr<ftp_server> ftp_server::getInstance(IOServicePool& netPool) {
    static std::shared_ptr<ftp_server> instance = create(netPool, configuredSessionLoops());
    return instance;
}

std::shared_ptr<ftp_server> ftp_server::create(IOServicePool& netPool, unsigned sessionLoops) {
    return std::shared_ptr<ftp_server>(new ftp_server(netPool, sessionLoops));
}

unsigned ftp_server::configuredSessionLoops() {
    std::string text = remote_config::getInstance().getSetting("ftpLoops");
    char* end = nullptr;
    long loops = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && loops >= 1 && loops <= 64) {
        return static_cast<unsigned>(loops);
    }
    unsigned cores = std::thread::hardware_concurrency();
    return std::max(1u, std::min(4u, cores));
}

ftp_server::ftp_server(IOServicePool& netPool, unsigned sessionLoops)
    : m_netPool(netPool),
      m_acceptor(netPool.getIoService()),
      m_retryTimer(m_acceptor.get_executor()),
      m_users(std::make_shared<UserDatabase>()),
      m_busyFiles(std::make_shared<FtpBusyFiles>()),
      m_passivePorts(std::make_shared<FtpPassivePorts>()) {
    // One session keeps one loop, so its commands, replies and transfers keep
    // their order; the sessions share nothing but the account table and the
    // busy files, which have their own locks.
    if (sessionLoops > 1) {
        for (unsigned i = 0; i < sessionLoops; ++i) {
            m_sessionLoops.emplace_back(new IOServicePool(1));
            m_sessionLoops.back()->start();
        }
        m_sessionCounts.assign(sessionLoops, 0);
    }
}

ftp_server::~ftp_server() {
    // The session waiting for a connection lives on one of the loops below:
    // it must go before they do.
    m_pendingSession.reset();
    for (auto& loop : m_sessionLoops) {
        loop->stopAndJoin();
    }
}

boost::asio::io_context& ftp_server::pickSessionLoop(int& index) {
    index = -1;
    if (m_sessionLoops.empty()) {
        return m_netPool.getIoService();
    }
    std::lock_guard<std::mutex> lock(m_loopsMutex);
    // Fewest sessions first; among equals, the next in turn.
    size_t best = m_nextLoop % m_sessionLoops.size();
    for (size_t step = 1; step < m_sessionLoops.size(); ++step) {
        size_t candidate = (m_nextLoop + step) % m_sessionLoops.size();
        if (m_sessionCounts[candidate] < m_sessionCounts[best]) {
            best = candidate;
        }
    }
    m_nextLoop = best + 1;
    ++m_sessionCounts[best];
    index = static_cast<int>(best);
    return m_sessionLoops[best]->getIoService();
}

void ftp_server::onSessionClosed(int loopIndex) {
    if (loopIndex < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_loopsMutex);
    --m_sessionCounts[static_cast<size_t>(loopIndex)];
}

std::vector<int> ftp_server::sessionsPerLoop() const {
    std::lock_guard<std::mutex> lock(m_loopsMutex);
    return m_sessionCounts;
}

void ftp_server::setSessionSettings(const FtpSessionSettings& settings) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_sessionSettings = settings;
}

FtpSessionSettings ftp_server::sessionSettings() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_sessionSettings;
}

bool ftp_server::start() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_started) {
        return true;
    }
    for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
        if (doStartListen()) {
            m_started = true;
            return true;
        }
        std::this_thread::sleep_for(kListenRetryPause);
    }
    KLOG_ERROR(kTag, "ftp_server::start").kv("attempts", kListenAttempts).kv("msg", "ftp server could not listen.");
    return false;
}

bool ftp_server::doStartListen() {
    std::string home = util::getHomeDirA();
    m_users->addUser("anonymous", remote_config::getInstance().getFtpAnonymousPassword(), home, FtpAccessAll);
    m_users->addUser("MyUser", remote_config::getInstance().getFtpUserPassword(), home, FtpAccessAll);

    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    m_acceptor.open(tcp::v4(), ec);
    if (!ec) {
        m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        m_acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
    }
    if (!ec) {
        m_acceptor.listen(128, ec);
    }
    if (!ec) {
        m_port = m_acceptor.local_endpoint(ec).port();
    }
    if (ec) {
        // A half-made acceptor would make the next attempt's open fail.
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_port = 0;
        KLOG_ERROR(kTag, "ftp_server::doStartListen").kv("err", ec).kv("msg", ec.message());
        return false;
    }
    m_servedPort.store(m_port);
    KLOG_INFO(kTag, "ftp_server::start").kv("port", m_port).kv("msg", "ftp server is ready.");
    startAccept();
    return true;
}

bool ftp_server::servesPort(int port) const {
    if (port <= 0 || port > 65535) return false;
    const int control = m_servedPort.load();
    return (control != 0 && port == control) || m_passivePorts->contains(static_cast<unsigned short>(port));
}

void ftp_server::stop() {
    m_servedPort.store(0);
    auto self = shared_from_this();
    boost::asio::post(m_acceptor.get_executor(), [self]() {
        boost::system::error_code ignored;
        self->m_retryTimer.cancel();
        self->m_acceptor.close(ignored);
    });
}

void ftp_server::startAccept() {
    std::weak_ptr<ftp_server> weak = shared_from_this();
    int loopIndex = -1;
    boost::asio::io_context& loop = pickSessionLoop(loopIndex);
    m_pendingSession = std::make_shared<FtpSession>(
        loop, m_users,
        [weak, loopIndex]() {
            if (auto self = weak.lock()) {
                self->onSessionClosed(loopIndex);
            }
        },
        m_busyFiles);
    auto self = shared_from_this();
    m_acceptor.async_accept(m_pendingSession->controlSocket(),
                            [self](const boost::system::error_code& ec) { self->handleAccept(ec); });
}

void ftp_server::handleAccept(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || !m_acceptor.is_open()) {
        m_pendingSession.reset();
        return;  // the listener was closed
    }
    if (ec) {
        KLOG_ERROR(kTag, "ftp_server::handleAccept").kv("err", ec).kv("msg", ec.message());
        // Errors such as running out of descriptors repeat at once; a pause
        // keeps the loop from spinning.
        auto self = shared_from_this();
        m_retryTimer.expires_after(kAcceptRetryPause);
        m_retryTimer.async_wait([self](const boost::system::error_code& waitError) {
            if (!waitError && self->m_acceptor.is_open()) {
                self->startAccept();
            }
        });
        return;
    }
    auto session = m_pendingSession;
    // The well-known default password must not open the home folder to
    // other local users.
    if (!CSocketHelper::isPeerSameUser(static_cast<int>(session->controlSocket().native_handle()))) {
        KLOG_WARN(kTag, "ftp_server::handleAccept").kv("msg", "connection of another user refused.");
        boost::system::error_code ignored;
        session->controlSocket().close(ignored);
    } else {
        KLOG_DEBUG(kTag, "ftp_server::handleAccept").kv("msg", "ok");
        session->setSettings(sessionSettings());
        session->setPassivePorts(m_passivePorts);
        boost::asio::post(session->controlSocket().get_executor(), [session]() { session->start(); });
    }
    startAccept();
}
