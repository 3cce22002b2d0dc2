// The passive data connection and the life of each transfer: PASV, the
// accept with its time limit, and the end that frees what a transfer holds.
#include "FtpSession.h"

#include "CSocketHelper.h"
#include "loghelper.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iostream>
#include <random>
#include <utility>

namespace {

const char* const kTag = "ftp";

std::pair<unsigned, unsigned> ephemeralPortRange() {
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned a = 0;
    unsigned b = 0;
    if (file >> a >> b && a > 1024 && a <= b && b <= 65535) {
        low = a;
        high = b;
    }
    return {low, high};
}

}  // namespace

void FtpSession::handleFtpCommandPASV(const std::string&) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
        return;
    }
    boost::system::error_code ec;
    announcePassivePort(0);
    if (m_dataAcceptor.is_open()) {
        m_dataAcceptor.close(ec);
        if (ec) {
            std::cerr << ("Error closing data acceptor: " + ec.message() + "\n");
        }
    }
    auto fail = [this](const char* what, const boost::system::error_code& error) {
        std::cerr << (what + error.message() + "\n");
        boost::system::error_code ignored;
        m_dataAcceptor.close(ignored);
        sendReply(FTP_SERVICE_UNAVAILABLE, "Failed to enter passive mode.");
    };
    m_dataAcceptor.open(tcp::v4(), ec);
    if (ec) {
        return fail("Error opening data acceptor: ", ec);
    }
    m_dataAcceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    bindPassivePort(ec);
    if (ec) {
        return fail("Error binding data acceptor: ", ec);
    }
    m_dataAcceptor.listen(128, ec);
    if (ec) {
        return fail("Error listening on data acceptor: ", ec);
    }
    auto address = boost::asio::ip::address_v4::loopback();
    auto local = m_controlSocket.local_endpoint(ec);
    if (!ec && local.address().is_v4()) {
        address = local.address().to_v4();
    }
    unsigned port = m_dataAcceptor.local_endpoint(ec).port();
    announcePassivePort(static_cast<unsigned short>(port));
    auto bytes = address.to_bytes();
    std::string text = "Entering passive mode (" + std::to_string(bytes[0]) + "," + std::to_string(bytes[1]) +
                       "," + std::to_string(bytes[2]) + "," + std::to_string(bytes[3]) + "," +
                       std::to_string(port / 256) + "," + std::to_string(port % 256) + ")";
    sendReply(FTP_ENTERING_PASSIVE, text);
    KLOG_DEBUG(kTag, "handleFtpCommandPASV").kv("port", port).kv("msg", "notice passive");
}

void FtpSession::bindPassivePort(boost::system::error_code& ec) {
    // Every finished transfer leaves its port in TIME_WAIT, and with thousands
    // of those the kernel's own choice of a free port (port 0) takes
    // milliseconds per bind. A random port of the ephemeral range, tried
    // directly, binds at once; the system's choice stays as the fallback.
    static const std::pair<unsigned, unsigned> range = ephemeralPortRange();
    static thread_local std::minstd_rand random(std::random_device{}());
    const auto loopback = boost::asio::ip::address_v4::loopback();
    std::uniform_int_distribution<unsigned> pick(range.first, range.second);
    for (int attempt = 0; attempt < 16; ++attempt) {
        m_dataAcceptor.bind(tcp::endpoint(loopback, static_cast<unsigned short>(pick(random))), ec);
        if (ec != boost::asio::error::address_in_use && ec != boost::asio::error::access_denied) {
            return;
        }
    }
    m_dataAcceptor.bind(tcp::endpoint(loopback, 0), ec);
}

void FtpSession::startTransfer(const TransferPtr& transfer) {
    m_transfer = transfer;
    transfer->timer.reset(new boost::asio::steady_timer(m_ioService));
    transfer->timer->expires_after(m_settings.dataConnectTimeout);
    auto self = shared_from_this();
    transfer->timer->async_wait(
        boost::asio::bind_executor(m_controlStrand, [self, transfer](const boost::system::error_code& ec) {
            if (!ec) {
                self->onDataConnectTimeout(transfer);
            }
        }));
    // Most clients connect before they send the command. Such a connection is
    // taken and its owner checked now, while the client still waits for the
    // 150 reply (queued, not yet written): once it has sent its data and
    // closed, its socket could no longer be traced to its owner.
    auto socket = std::make_shared<tcp::socket>(m_ioService);
    boost::system::error_code ec;
    if (m_dataAcceptor.is_open()) {
        m_dataAcceptor.non_blocking(true, ec);
        m_dataAcceptor.accept(*socket, ec);
        if (!ec) {
            onDataAccepted(ec, socket, transfer);
            return;
        }
    }
    acceptDataConnection(transfer);
}

void FtpSession::acceptDataConnection(const TransferPtr& transfer) {
    auto socket = std::make_shared<tcp::socket>(m_ioService);
    auto self = shared_from_this();
    m_dataAcceptor.async_accept(
        *socket, boost::asio::bind_executor(m_controlStrand, [self, socket, transfer](const boost::system::error_code& ec) {
            self->onDataAccepted(ec, socket, transfer);
        }));
}

namespace {

enum class PeerOwner { Ours, Foreign, Unknown };

PeerOwner peerOwner(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    // A connection reset while it waited in the queue has no peer any more.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return PeerOwner::Unknown;
    }
    return CSocketHelper::isPeerSameUser(fd) ? PeerOwner::Ours : PeerOwner::Foreign;
}

}  // namespace

void FtpSession::onDataAccepted(const boost::system::error_code& ec, const SocketPtr& socket,
                                const TransferPtr& transfer) {
    if (transfer->ended) {
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    if (ec) {
        endTransfer(transfer, transfer->timedOut ? FtpReply(FTP_CANNOT_OPEN_DATA, "Error opening data connection")
                                                 : FtpReply(FTP_TRANSFER_ABORTED, "Data transfer aborted"));
        return;
    }
    switch (peerOwner(static_cast<int>(socket->native_handle()))) {
    case PeerOwner::Foreign: {
        // Any local user could race the client to the announced port; only
        // our own user's processes get the data, and the client may still come.
        KLOG_WARN(kTag, "FtpSession::onDataAccepted").kv("msg", "data connection of another user refused.");
        boost::system::error_code ignored;
        socket->close(ignored);
        acceptDataConnection(transfer);
        return;
    }
    case PeerOwner::Unknown:
        transfer->socket = socket;
        endTransfer(transfer, FtpReply(FTP_TRANSFER_ABORTED, "Data transfer aborted"));
        return;
    case PeerOwner::Ours:
        break;
    }
    transfer->connected = true;
    transfer->timer->cancel();
    transfer->socket = socket;
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    if (!openTransferFile(transfer)) {
        endTransfer(transfer, FtpReply(FTP_LOCAL_ERROR, "Error opening file for transfer"));
        return;
    }
    switch (transfer->kind) {
    case Transfer::Download:
        startFileSend(transfer);
        break;
    case Transfer::Upload:
        startFileReceive(transfer);
        break;
    case Transfer::Listing:
        sendListing(transfer);
        break;
    }
}

bool FtpSession::openTransferFile(const TransferPtr& transfer) {
    if (transfer->kind == Transfer::Listing) {
        return true;
    }
    // Opened only now that the data connection is here: a transfer that
    // never gets one leaves the file as it was and holds no descriptor.
    // Non-blocking, so that a path swapped for a fifo cannot stall the loop.
    int flags = O_NONBLOCK;
    if (transfer->kind == Transfer::Download) {
        flags |= O_RDONLY;
    } else {
        flags |= O_WRONLY | O_CREAT | (transfer->append ? O_APPEND : O_TRUNC);
    }
    transfer->file = std::make_shared<IoFile>(transfer->localPath, flags);
    if (!transfer->file->isOpen()) {
        return false;
    }
    struct stat status {};
    if (::fstat(transfer->file->fd(), &status) != 0 || S_ISDIR(status.st_mode) || S_ISFIFO(status.st_mode) ||
        (transfer->kind == Transfer::Download && !S_ISREG(status.st_mode))) {
        return false;
    }
    int current = ::fcntl(transfer->file->fd(), F_GETFL);
    ::fcntl(transfer->file->fd(), F_SETFL, current & ~O_NONBLOCK);
    return true;
}

void FtpSession::onDataConnectTimeout(const TransferPtr& transfer) {
    if (transfer->ended || transfer->connected) {
        return;
    }
    transfer->timedOut = true;
    // Cancels only the accept; the acceptor serves the next transfer.
    boost::system::error_code ignored;
    m_dataAcceptor.cancel(ignored);
}

void FtpSession::discardWaitingDataConnections() {
    // A connection queued now was made for a transfer that has failed or
    // ended; the next transfer must not take it for its own.
    if (!m_dataAcceptor.is_open()) {
        return;
    }
    pollfd listener{static_cast<int>(m_dataAcceptor.native_handle()), POLLIN, 0};
    // The listener itself may be in blocking mode: only accept what is queued.
    while (::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN) != 0) {
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        ::close(fd);
    }
}

void FtpSession::postEndTransfer(const TransferPtr& transfer, const FtpReply& reply, bool keepData) {
    auto self = shared_from_this();
    boost::asio::post(m_controlStrand,
                      [self, transfer, reply, keepData]() { self->endTransfer(transfer, reply, keepData); });
}

void FtpSession::endTransfer(const TransferPtr& transfer, const FtpReply& reply, bool keepData) {
    if (transfer->ended) {
        return;
    }
    transfer->ended = true;
    if (transfer->timer) {
        transfer->timer->cancel();
    }
    // Before the client can see the end of the data, so that whatever it
    // connects next belongs to its next transfer.
    discardWaitingDataConnections();
    if (transfer->socket) {
        boost::system::error_code ignored;
        if (keepData) {
            // Clients read until the connection ends; the socket stays until
            // the client has closed its side.
            transfer->socket->shutdown(tcp::socket::shutdown_send, ignored);
            m_finishedDataConnections.push_back(transfer->socket);
            watchFinishedConnection(transfer->socket);
        } else {
            transfer->socket->close(ignored);
        }
    }
    transfer->claim.reset();
    sendReply(reply);
    if (m_transfer == transfer) {
        m_transfer.reset();
    }
    if (m_hasWaitingCommand) {
        m_hasWaitingCommand = false;
        std::string line;
        line.swap(m_waitingCommand);
        handleFtpCommand(line);
    }
}

namespace {

void drainFinished(const std::weak_ptr<FtpSession>& session, const FtpSession::SocketPtr& socket,
                   const std::shared_ptr<std::array<char, 512>>& scratch,
                   const std::function<void(const FtpSession::SocketPtr&)>& forget, FtpSession::Strand strand) {
    socket->async_read_some(
        boost::asio::buffer(*scratch),
        boost::asio::bind_executor(strand, [session, socket, scratch, forget, strand](
                                               const boost::system::error_code& ec, size_t) {
            if (!ec) {
                drainFinished(session, socket, scratch, forget, strand);
                return;
            }
            boost::system::error_code ignored;
            socket->close(ignored);
            forget(socket);
        }));
}

}  // namespace

void FtpSession::watchFinishedConnection(const SocketPtr& socket) {
    // The watch holds the session weakly: an idle data connection must not
    // keep a finished session alive.
    std::weak_ptr<FtpSession> weak = shared_from_this();
    auto forget = [weak](const SocketPtr& s) {
        if (auto self = weak.lock()) {
            self->m_finishedDataConnections.remove(s);
        }
    };
    drainFinished(weak, socket, std::make_shared<std::array<char, 512>>(), forget, m_controlStrand);
}
