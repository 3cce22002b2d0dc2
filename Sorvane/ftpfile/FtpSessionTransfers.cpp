// The passive data connection: PASV, listings, downloads and uploads.
#include "FtpSession.h"

#include "CSocketHelper.h"
#include "loghelper.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>
#include <array>
#include <iostream>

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
        sendReply(530, "Not logged in");
        return;
    }
    boost::system::error_code ec;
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
        sendReply(421, "Failed to enter passive mode.");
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
    auto bytes = address.to_bytes();
    std::string text = "Entering passive mode (" + std::to_string(bytes[0]) + "," + std::to_string(bytes[1]) +
                       "," + std::to_string(bytes[2]) + "," + std::to_string(bytes[3]) + "," +
                       std::to_string(port / 256) + "," + std::to_string(port % 256) + ")";
    sendReply(227, text);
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

void FtpSession::acceptDataConnection(AcceptStep step, const IoFilePtr& file, const std::string& text) {
    auto socket = std::make_shared<tcp::socket>(m_ioService);
    auto self = shared_from_this();
    m_dataAcceptor.async_accept(*socket, [self, socket, step, file, text](const boost::system::error_code& ec) {
        self->onDataAccepted(ec, socket, step, file, text);
    });
}

void FtpSession::onDataAccepted(const boost::system::error_code& ec, const SocketPtr& socket, AcceptStep step,
                                const IoFilePtr& file, const std::string& text) {
    if (ec) {
        sendReply(426, "Data transfer aborted");
        return;
    }
    // Any local user could race the client to the announced port; only our
    // own user's processes get the data.
    if (!CSocketHelper::isPeerSameUser(static_cast<int>(socket->native_handle()))) {
        KLOG_WARN(kTag, "FtpSession::onDataAccepted").kv("msg", "data connection of another user refused.");
        boost::system::error_code ignored;
        socket->close(ignored);
        acceptDataConnection(step, file, text);
        return;
    }
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    (this->*step)(socket, file, text);
}

void FtpSession::startFileSend(const IoFilePtr& file) {
    acceptDataConnection(&FtpSession::onFileSendDataAccepted, file, std::string());
}

void FtpSession::startFileReceive(const IoFilePtr& file) {
    acceptDataConnection(&FtpSession::onFileReceiveDataAccepted, file, std::string());
}

void FtpSession::sendListing(const std::string& text) {
    acceptDataConnection(&FtpSession::onListingDataAccepted, nullptr, text);
}

void FtpSession::onListingDataAccepted(const SocketPtr& socket, const IoFilePtr&, const std::string& text) {
    KLOG_DEBUG(kTag, "sendListing").kv("pt", static_cast<const void*>(this));
    addDataToBufferAndSend(std::make_shared<Buffer>(text.begin(), text.end()), socket);
    addDataToBufferAndSend(nullptr, socket);
}

void FtpSession::onFileSendDataAccepted(const SocketPtr& socket, const IoFilePtr& file, const std::string&) {
    // Three chunks read ahead keep the connection busy while the file is read.
    readDataFromFileAndSend(file, socket);
    readDataFromFileAndSend(file, socket);
    readDataFromFileAndSend(file, socket);
}

void FtpSession::onFileReceiveDataAccepted(const SocketPtr& socket, const IoFilePtr& file, const std::string&) {
    receiveDataFromSocketAndWriteToFile(file, socket);
}

void FtpSession::readDataFromFileAndSend(const IoFilePtr& file, const SocketPtr& socket) {
    auto self = shared_from_this();
    boost::asio::post(m_fileStrand, [self, file, socket]() { self->onReadFileChunk(file, socket); });
}

void FtpSession::onReadFileChunk(const IoFilePtr& file, const SocketPtr& socket) {
    auto& stream = file->stream();
    // A closed socket means the transfer was aborted.
    if (stream.eof() || !stream || !socket->is_open()) {
        return;
    }
    auto chunk = std::make_shared<Buffer>(kChunkSize);
    stream.read(chunk->data(), static_cast<std::streamsize>(chunk->size()));
    chunk->resize(static_cast<size_t>(stream.gcount()));
    if (stream.eof()) {
        addDataToBufferAndSend(chunk, socket);
        addDataToBufferAndSend(nullptr, socket);
    } else if (!stream) {
        std::cerr << "File read error.\n";
        auto self = shared_from_this();
        boost::asio::post(m_dataStrand, [self, socket]() { self->abortDataSend(socket); });
    } else {
        auto self = shared_from_this();
        addDataToBufferAndSend(chunk, socket, [self, file, socket]() { self->onFetchMoreData(file, socket); });
    }
}

void FtpSession::onFetchMoreData(const IoFilePtr& file, const SocketPtr& socket) {
    readDataFromFileAndSend(file, socket);
}

void FtpSession::addDataToBufferAndSend(const BufferPtr& buffer, const SocketPtr& socket, Continuation next) {
    auto self = shared_from_this();
    DataChunk chunk{socket, buffer, std::move(next)};
    boost::asio::post(m_dataStrand, [self, chunk]() { self->onAddDataBuffer(chunk); });
}

void FtpSession::onAddDataBuffer(DataChunk chunk) {
    if (!chunk.socket->is_open()) {
        return;  // the transfer was aborted; its late chunks go nowhere
    }
    bool idle = m_dataQueue.empty();
    m_dataQueue.push_back(std::move(chunk));
    if (idle) {
        writeQueuedDataToSocket();
    }
}

void FtpSession::writeQueuedDataToSocket() {
    auto self = shared_from_this();
    boost::asio::post(m_dataStrand, [self]() { self->onWriteQueuedData(); });
}

void FtpSession::onWriteQueuedData() {
    if (m_dataWriting || m_dataQueue.empty()) {
        return;
    }
    DataChunk& front = m_dataQueue.front();
    if (!front.buffer) {
        SocketPtr socket = front.socket;
        m_dataQueue.pop_front();
        finishDataSend(socket);
        if (!m_dataQueue.empty()) {
            writeQueuedDataToSocket();
        }
        return;
    }
    m_dataWriting = true;
    auto self = shared_from_this();
    DataChunk chunk = front;
    boost::asio::async_write(
        *chunk.socket, boost::asio::buffer(*chunk.buffer),
        boost::asio::bind_executor(m_dataStrand, [self, chunk](const boost::system::error_code& ec, size_t) {
            self->onDataWritten(ec, chunk);
        }));
}

void FtpSession::onDataWritten(const boost::system::error_code& ec, const DataChunk& chunk) {
    m_dataWriting = false;
    if (!m_dataQueue.empty()) {
        m_dataQueue.pop_front();
    }
    if (ec) {
        if (chunk.socket->is_open()) {
            std::cerr << ("Data write error: " + ec.message() + "\n");
        }
        abortDataSend(chunk.socket);
    } else if (chunk.next) {
        chunk.next();
    }
    if (!m_dataQueue.empty()) {
        writeQueuedDataToSocket();
    }
}

void FtpSession::abortDataSend(const SocketPtr& socket) {
    // The chunk being written stays at the front until its completion.
    auto first = m_dataQueue.begin() + (m_dataWriting && !m_dataQueue.empty() ? 1 : 0);
    m_dataQueue.erase(std::remove_if(first, m_dataQueue.end(),
                                     [&socket](const DataChunk& c) { return c.socket == socket; }),
                      m_dataQueue.end());
    if (socket->is_open()) {
        boost::system::error_code ignored;
        socket->close(ignored);
        sendReply(426, "Data transfer aborted");
    }
}

void FtpSession::finishDataSend(const SocketPtr& socket) {
    // Clients read the data until the connection ends, so the sending side
    // is shut down; the socket itself stays until the client closes it.
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    m_finishedDataConnections.push_back(socket);
    watchFinishedConnection(socket);
    sendReply(226, "Done");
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
            if (session.lock()) {
                forget(socket);
            }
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
    drainFinished(weak, socket, std::make_shared<std::array<char, 512>>(), forget, m_dataStrand);
}

void FtpSession::receiveDataFromSocketAndWriteToFile(const IoFilePtr& file, const SocketPtr& socket) {
    auto buffer = std::make_shared<Buffer>(kChunkSize);
    auto self = shared_from_this();
    boost::asio::async_read(*socket, boost::asio::buffer(*buffer),
                            [self, buffer, file, socket](const boost::system::error_code& ec, size_t length) {
                                self->onDataReceived(ec, length, buffer, file, socket);
                            });
}

void FtpSession::onDataReceived(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer,
                                const IoFilePtr& file, const SocketPtr& socket) {
    buffer->resize(length);
    if (!ec) {
        auto self = shared_from_this();
        writeDataToFile(buffer, file, [self, file, socket]() { self->onReceiveMore(file, socket); });
        return;
    }
    if (length > 0) {
        writeDataToFile(buffer, file);
    }
    bool connectionFailed = ec != boost::asio::error::eof;
    if (connectionFailed) {
        std::cerr << ("Data read error: " + ec.message() + "\n");
    }
    finishFileReceive(file, connectionFailed);
}

void FtpSession::onReceiveMore(const IoFilePtr& file, const SocketPtr& socket) {
    receiveDataFromSocketAndWriteToFile(file, socket);
}

void FtpSession::writeDataToFile(const BufferPtr& buffer, const IoFilePtr& file, Continuation next) {
    auto self = shared_from_this();
    boost::asio::post(m_fileStrand, [self, buffer, file, next]() { self->onWriteFileChunk(buffer, file, next); });
}

void FtpSession::onWriteFileChunk(const BufferPtr& buffer, const IoFilePtr& file, const Continuation& next) {
    if (next) {
        next();  // the next network read runs while this chunk is written
    }
    if (file->writeFailed()) {
        return;  // keep draining the connection; the reply reports the failure
    }
    auto& stream = file->stream();
    stream.write(buffer->data(), static_cast<std::streamsize>(buffer->size()));
    if (!stream) {
        std::cerr << "File write error.\n";
        file->markWriteFailed();
    }
}

void FtpSession::finishFileReceive(const IoFilePtr& file, bool connectionFailed) {
    auto self = shared_from_this();
    boost::asio::post(m_fileStrand,
                      [self, file, connectionFailed]() { self->onFinishFileReceive(file, connectionFailed); });
}

void FtpSession::onFinishFileReceive(const IoFilePtr& file, bool connectionFailed) {
    auto& stream = file->stream();
    if (!file->writeFailed()) {
        stream.flush();
        if (!stream) {
            file->markWriteFailed();
        }
    }
    stream.close();
    if (!stream) {
        file->markWriteFailed();
    }
    if (file->writeFailed()) {
        sendReply(452, "Error writing file");
    } else if (connectionFailed) {
        sendReply(426, "Data transfer aborted");
    } else {
        sendReply(226, "Done");
    }
}
