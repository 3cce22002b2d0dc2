#include "ftp_server.h"

#include "CSocketHelper.h"
#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>

namespace {

const char* const kTag = "ftp";
const int kListenAttempts = 5;
const std::chrono::milliseconds kListenRetryPause(200);
const std::chrono::milliseconds kAcceptRetryPause(100);

}  // namespace

std::shared_ptr<ftp_server> ftp_server::getInstance(IOServicePool& netPool) {
    static std::shared_ptr<ftp_server> instance = create(netPool);
    return instance;
}

std::shared_ptr<ftp_server> ftp_server::create(IOServicePool& netPool) {
    return std::shared_ptr<ftp_server>(new ftp_server(netPool));
}

ftp_server::ftp_server(IOServicePool& netPool)
    : m_netPool(netPool),
      m_acceptor(netPool.getIoService()),
      m_retryTimer(m_acceptor.get_executor()),
      m_users(std::make_shared<UserDatabase>()),
      m_busyFiles(std::make_shared<FtpBusyFiles>()) {}

ftp_server::~ftp_server() = default;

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
    KLOG_INFO(kTag, "ftp_server::start").kv("port", m_port).kv("msg", "ftp server is ready.");
    startAccept();
    return true;
}

void ftp_server::stop() {
    auto self = shared_from_this();
    boost::asio::post(m_acceptor.get_executor(), [self]() {
        boost::system::error_code ignored;
        self->m_retryTimer.cancel();
        self->m_acceptor.close(ignored);
    });
}

void ftp_server::startAccept() {
    std::weak_ptr<ftp_server> weak = shared_from_this();
    m_pendingSession = std::make_shared<FtpSession>(
        m_netPool.getIoService(), m_users,
        [weak]() {
            if (auto self = weak.lock()) {
                self->onSessionClosed();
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
        boost::asio::post(session->controlSocket().get_executor(), [session]() { session->start(); });
    }
    startAccept();
}
