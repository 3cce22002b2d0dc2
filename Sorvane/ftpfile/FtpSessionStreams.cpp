// The bytes of a transfer: downloads with sendfile or read-and-send,
// listings, and uploads written to their file.
#include "FtpSession.h"

#include "loghelper.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>

namespace {

const char* const kTag = "ftp";
// Bytes one turn of the sendfile loop may move before it lets the other
// sessions of its loop run.
const size_t kSendfileTurn = 4 * FtpSession::kChunkSize;

// Asio's composed operations move at most 64 KiB per system call; a chunk
// goes out (or comes in) with as few calls as the socket takes.
size_t wholeBuffer(const boost::system::error_code& ec, size_t) {
    // Returning 0 ends the composed operation, so it stops on an error or once the buffer is used
    // up. For reads this means that a buffer comes back partly filled only together with an error,
    // on which onDataReceived relies.
    return ec ? 0 : std::numeric_limits<size_t>::max();
}

// sendfile raises SIGPIPE on a closed connection and has no flag against
// it; the signal is held back for the call and consumed if it came.
ssize_t sendfileNoSignal(int socket, int file, size_t count) {
    sigset_t pipe;
    sigset_t old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to the calling thread, so other threads keep their own handling of SIGPIPE.
    // The old mask is needed again below.
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t n = ::sendfile(socket, file, nullptr, count);
    // Saved at once because the signal calls that follow can change errno, which sendFileDirect
    // reads to decide how to go on.
    int error = errno;
    // If SIGPIPE was blocked before the call, a pending one may belong to the caller and is left
    // alone. Otherwise it must be taken off now, or it would be delivered when the old mask
    // returns.
    if (n < 0 && error == EPIPE && !sigismember(&old, SIGPIPE)) {
        struct timespec none {};
        // With a zero timeout the wait returns immediately even if no signal is pending; only an
        // interruption repeats it.
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

}  // namespace

void FtpSession::startFileSend(const TransferPtr& transfer) {
    if (m_settings.useSendfile) {
        boost::system::error_code ec;
        // sendfile runs on the network side and must report EAGAIN instead of blocking when the
        // socket is full. If the mode can't be set, the transfer falls through to read-and-send.
        transfer->socket->non_blocking(true, ec);
        if (!ec) {
            auto self = shared_from_this();
            boost::asio::post(m_dataStrand, [self, transfer]() { self->sendFileDirect(transfer); });
            return;
        }
    }
    // Three chunks read ahead keep the connection busy while the file is read.
    readDataFromFileAndSend(transfer);
    // Each call starts a chain of its own, which reads its next chunk only after the last one was
    // written. So at most three chunks of a file are in memory, however large it is.
    readDataFromFileAndSend(transfer);
    readDataFromFileAndSend(transfer);
}

void FtpSession::sendFileDirect(const TransferPtr& transfer) {
    if (transfer->ended) {
        return;
    }
    int socket = static_cast<int>(transfer->socket->native_handle());
    size_t moved = 0;
    while (moved < kSendfileTurn) {
        ssize_t n = sendfileNoSignal(socket, transfer->file->fd(), kChunkSize);
        if (n > 0) {
            moved += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            postEndTransfer(transfer, FtpReply(FTP_TRANSFER_COMPLETE, "Done"), true);
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        auto self = shared_from_this();
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            transfer->socket->async_wait(
                tcp::socket::wait_write,
                boost::asio::bind_executor(m_dataStrand, [self, transfer](const boost::system::error_code& ec) {
                    if (ec) {
                        self->abortDataSend(transfer, FtpReply(FTP_TRANSFER_ABORTED, "Data transfer aborted"));
                    } else {
                        self->sendFileDirect(transfer);
                    }
                }));
            return;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // The file's system cannot serve sendfile: read and send from
            // where it stopped (it moves the file offset as it goes).
            readDataFromFileAndSend(transfer);
            readDataFromFileAndSend(transfer);
            readDataFromFileAndSend(transfer);
            return;
        }
        std::cerr << ("Data write error: " + std::string(std::strerror(errno)) + "\n");
        abortDataSend(transfer, FtpReply(FTP_TRANSFER_ABORTED, "Data transfer aborted"));
        return;
    }
    auto self = shared_from_this();
    boost::asio::post(m_dataStrand, [self, transfer]() { self->sendFileDirect(transfer); });
}

void FtpSession::sendListing(const TransferPtr& transfer) {
    KLOG_DEBUG(kTag, "sendListing").kv("pt", static_cast<const void*>(this));
    addDataToBufferAndSend(std::make_shared<Buffer>(transfer->text.begin(), transfer->text.end()), transfer);
    // A null buffer marks the end. Both posts go to the same strand, so the mark is queued behind
    // the text; an empty listing sends no bytes and still ends with 226.
    addDataToBufferAndSend(nullptr, transfer);
}

void FtpSession::readDataFromFileAndSend(const TransferPtr& transfer) {
    auto self = shared_from_this();
    // Reading from disk can block, so it is kept off the data strand. m_fileStrand also runs the
    // reads of the three chains one after the other, which keeps the chunks in file order.
    boost::asio::post(m_fileStrand, [self, transfer]() { self->onReadFileChunk(transfer); });
}

void FtpSession::onReadFileChunk(const TransferPtr& transfer) {
    IoFile& file = *transfer->file;
    if (file.atEnd() || file.failed() || transfer->ended) {
        return;
    }
    auto chunk = std::make_shared<Buffer>(kChunkSize);
    size_t filled = 0;
    while (filled < chunk->size()) {
        ssize_t n = ::read(file.fd(), chunk->data() + filled, chunk->size() - filled);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n == 0) {
            file.markAtEnd();
            break;
        } else if (errno != EINTR) {
            file.markFailed();
            break;
        }
    }
    chunk->resize(filled);
    if (file.failed()) {
        std::cerr << "File read error.\n";
        auto self = shared_from_this();
        boost::asio::post(m_dataStrand,
                          [self, transfer]() { self->abortDataSend(transfer, FtpReply(FTP_TRANSFER_ABORTED, "Data transfer aborted")); });
    } else if (file.atEnd()) {
        addDataToBufferAndSend(chunk, transfer);
        addDataToBufferAndSend(nullptr, transfer);
    } else {
        auto self = shared_from_this();
        addDataToBufferAndSend(chunk, transfer, [self, transfer]() { self->onFetchMoreData(transfer); });
    }
}

void FtpSession::onFetchMoreData(const TransferPtr& transfer) {
    readDataFromFileAndSend(transfer);
}

void FtpSession::addDataToBufferAndSend(const BufferPtr& buffer, const TransferPtr& transfer, Continuation next) {
    auto self = shared_from_this();
    // Each chunk carries its socket, so the shared queue can hold chunks of several transfers and
    // an abort can pick out its own.
    DataChunk chunk{transfer->socket, buffer, std::move(next)};
    boost::asio::post(m_dataStrand, [self, chunk, transfer]() { self->onAddDataBuffer(chunk, transfer); });
}

void FtpSession::onAddDataBuffer(DataChunk chunk, const TransferPtr& transfer) {
    if (!chunk.socket->is_open()) {
        return;  // the transfer was aborted; its late chunks go nowhere
    }
    // Only a chunk that finds the queue empty starts the writing; for the others onDataWritten
    // carries on.
    bool idle = m_dataQueue.empty();
    m_dataQueue.push_back(std::move(chunk));
    if (idle) {
        writeQueuedDataToSocket(transfer);
    }
}

void FtpSession::writeQueuedDataToSocket(const TransferPtr& transfer) {
    auto self = shared_from_this();
    boost::asio::post(m_dataStrand, [self, transfer]() { self->onWriteQueuedData(transfer); });
}

void FtpSession::onWriteQueuedData(const TransferPtr& transfer) {
    if (m_dataWriting || m_dataQueue.empty()) {
        return;
    }
    DataChunk& front = m_dataQueue.front();
    if (!front.buffer) {
        m_dataQueue.pop_front();
        postEndTransfer(transfer, FtpReply(FTP_TRANSFER_COMPLETE, "Done"), true);
        if (!m_dataQueue.empty()) {
            writeQueuedDataToSocket(transfer);
        }
        return;
    }
    m_dataWriting = true;
    auto self = shared_from_this();
    DataChunk chunk = front;
    boost::asio::async_write(*chunk.socket, boost::asio::buffer(*chunk.buffer), wholeBuffer,
                             boost::asio::bind_executor(m_dataStrand, [self, chunk, transfer](
                                                                          const boost::system::error_code& ec, size_t) {
                                 self->onDataWritten(ec, chunk, transfer);
                             }));
}

void FtpSession::onDataWritten(const boost::system::error_code& ec, const DataChunk& chunk,
                               const TransferPtr& transfer) {
    m_dataWriting = false;
    if (!m_dataQueue.empty()) {
        m_dataQueue.pop_front();
    }
    if (ec) {
        if (chunk.socket->is_open()) {
            std::cerr << ("Data write error: " + ec.message() + "\n");
        }
        abortDataSend(transfer, FtpReply(FTP_TRANSFER_ABORTED, "Data transfer aborted"));
    } else if (chunk.next) {
        chunk.next();
    }
    if (!m_dataQueue.empty()) {
        writeQueuedDataToSocket(transfer);
    }
}

void FtpSession::abortDataSend(const TransferPtr& transfer, const FtpReply& reply) {
    const SocketPtr& socket = transfer->socket;
    // The chunk being written stays at the front until its completion.
    auto first = m_dataQueue.begin() + (m_dataWriting && !m_dataQueue.empty() ? 1 : 0);
    // Removes only the chunks of this transfer. With A1 being written and A2 and B1 queued,
    // aborting A leaves A1 and B1, and onDataWritten then pops A1. Taking A1 out here would make
    // that pop remove B1.
    m_dataQueue.erase(std::remove_if(first, m_dataQueue.end(),
                                     [&socket](const DataChunk& c) { return c.socket == socket; }),
                      m_dataQueue.end());
    if (socket->is_open()) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    postEndTransfer(transfer, reply);
}

void FtpSession::startFileReceive(const TransferPtr& transfer) {
    receiveDataFromSocketAndWriteToFile(transfer);
}

// One read is outstanding at a time: the next starts through onReceiveMore, once the file strand
// has taken up the chunk before.
void FtpSession::receiveDataFromSocketAndWriteToFile(const TransferPtr& transfer) {
    auto buffer = std::make_shared<Buffer>(kChunkSize);
    auto self = shared_from_this();
    boost::asio::async_read(*transfer->socket, boost::asio::buffer(*buffer), wholeBuffer,
                            [self, buffer, transfer](const boost::system::error_code& ec, size_t length) {
                                self->onDataReceived(ec, length, buffer, transfer);
                            });
}

void FtpSession::onDataReceived(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer,
                                const TransferPtr& transfer) {
    buffer->resize(length);
    if (!ec) {
        auto self = shared_from_this();
        writeDataToFile(buffer, transfer, [self, transfer]() { self->onReceiveMore(transfer); });
        return;
    }
    // The last bytes usually arrive together with the end of the stream. They are queued before
    // finishFileReceive, and the file strand keeps that order, so they are written before the file
    // is closed.
    if (length > 0) {
        writeDataToFile(buffer, transfer);
    }
    // The sender marks the end of an upload by closing the data connection, so eof is the normal
    // ending and any other error a failure.
    bool connectionFailed = ec != boost::asio::error::eof;
    if (connectionFailed) {
        std::cerr << ("Data read error: " + ec.message() + "\n");
    }
    finishFileReceive(transfer, connectionFailed);
}

void FtpSession::onReceiveMore(const TransferPtr& transfer) {
    receiveDataFromSocketAndWriteToFile(transfer);
}

void FtpSession::writeDataToFile(const BufferPtr& buffer, const TransferPtr& transfer, Continuation next) {
    auto self = shared_from_this();
    boost::asio::post(m_fileStrand,
                      [self, buffer, transfer, next]() { self->onWriteFileChunk(buffer, transfer, next); });
}

void FtpSession::onWriteFileChunk(const BufferPtr& buffer, const TransferPtr& transfer, const Continuation& next) {
    if (next) {
        // The next chunk's write has to wait on m_fileStrand behind this one, and its own
        // read-ahead starts only then. So the order is kept and no more than two chunks are held,
        // however slow the disk is.
        next();  // the next network read runs while this chunk is written
    }
    IoFile& file = *transfer->file;
    if (file.failed()) {
        return;  // keep draining the connection; the reply reports the failure
    }
    size_t done = 0;
    // write may take only part of the data, so the loop continues from done. A result of 0 counts
    // as a failure, which keeps it from spinning.
    while (done < buffer->size()) {
        ssize_t n = ::write(file.fd(), buffer->data() + done, buffer->size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            std::cerr << "File write error.\n";
            file.markFailed();
            return;
        }
    }
}

void FtpSession::finishFileReceive(const TransferPtr& transfer, bool connectionFailed) {
    auto self = shared_from_this();
    boost::asio::post(m_fileStrand, [self, transfer, connectionFailed]() {
        self->onFinishFileReceive(transfer, connectionFailed);
    });
}

void FtpSession::onFinishFileReceive(const TransferPtr& transfer, bool connectionFailed) {
    IoFile& file = *transfer->file;
    if (!file.close()) {
        file.markFailed();
    }
    if (file.failed()) {
        postEndTransfer(transfer, FtpReply(FTP_NO_STORAGE, "Error writing file"));
    } else if (connectionFailed) {
        postEndTransfer(transfer, FtpReply(FTP_TRANSFER_ABORTED, "Data transfer aborted"));
    } else {
        postEndTransfer(transfer, FtpReply(FTP_TRANSFER_COMPLETE, "Done"));
    }
}
