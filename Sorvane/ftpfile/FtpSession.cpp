// Life cycle of a session, the control connection and the reply queue.
#include "FtpSession.h"

#include "loghelper.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace {

const char* const kTag = "ftp";

// The unsigned char parameter matters: toupper is undefined for negative values, which bytes above
// 127 can be in a plain char.
std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

// "retr my file.txt" gives "RETR" and "my file.txt", as only the first blank splits. Without a
// blank, npos makes substr take the whole line as the verb, and the parameter is empty.
void FtpSession::splitCommand(const std::string& line, std::string& verb, std::string& param) {
    size_t blank = line.find(' ');
    verb = upperCase(line.substr(0, blank));
    param = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// The mode 0666 counts only when the flags create the file, and the umask narrows it.
FtpSession::IoFile::IoFile(const std::string& path, int flags)
    : m_fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666)) {}

FtpSession::IoFile::~IoFile() {
    close();
}

// The descriptor is forgotten even when close fails, because its number may already belong to
// another file and must not be closed twice. A second call returns true. The destructor drops the
// result, so a caller that needs to know of a write error must call this itself.
bool FtpSession::IoFile::close() {
    if (m_fd < 0) {
        return true;
    }
    int result = ::close(m_fd);
    m_fd = -1;
    return result == 0;
}

// The three strands share one io_context, so control, data and file work may overlap while
// handlers within a strand do not. The command buffer holds 65536 + 2 bytes, room for the longest
// line and its CR LF; when it fills up without a line end, the read fails with not_found.
FtpSession::FtpSession(boost::asio::io_context& ioService, std::shared_ptr<UserDatabase> users,
                       std::function<void()> closedCallback, std::shared_ptr<FtpBusyFiles> busyFiles,
                       FtpSessionSettings settings)
    : m_closedCallback(std::move(closedCallback)),
      m_users(std::move(users)),
      m_busyFiles(std::move(busyFiles)),
      m_settings(settings),
      m_ioService(ioService),
      m_controlSocket(ioService),
      m_controlStrand(boost::asio::make_strand(ioService.get_executor())),
      m_commandBuffer(kMaxCommandLine + 2),
      m_dataAcceptor(ioService),
      m_dataStrand(boost::asio::make_strand(ioService.get_executor())),
      m_fileStrand(boost::asio::make_strand(ioService.get_executor())) {
    KLOG_DEBUG(kTag, "session construct").kv("pt", static_cast<const void*>(this));
}

// Runs once the last handler holding the session has gone, since pending operations capture a
// shared pointer to it. The port is withdrawn first, so that the shared list does not keep it
// after the session.
FtpSession::~FtpSession() {
    announcePassivePort(0);
    logged_in_user_.reset();
    KLOG_DEBUG(kTag, "session end").kv("pt", static_cast<const void*>(this));
    if (m_closedCallback) {
        m_closedCallback();
    }
    boost::system::error_code ignored;
    // Watches of finished data connections hold their sockets; closing ends them.
    for (auto& socket : m_finishedDataConnections) {
        socket->close(ignored);
    }
}

void FtpSession::start() {
    KLOG_DEBUG(kTag, "session start").kv("pt", static_cast<const void*>(this));
    boost::system::error_code ec;
    m_controlSocket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        std::cerr << ("Unable to set socket option tcp::no_delay: " + ec.message() + "\n");
    }
    sendReply(FTP_SERVICE_READY, "Welcome to filetransfer Server");
    readNextCommand();
}

// Only one read may be pending at a time, as they share m_commandBuffer. Each path that handles a
// command therefore leads to at most one new call of this.
void FtpSession::readNextCommand() {
    auto self = shared_from_this();
    // Commands run on the control strand, which also owns the transfer state.
    boost::asio::async_read_until(
        m_controlSocket, m_commandBuffer, "\r\n",
        boost::asio::bind_executor(m_controlStrand, [self](const boost::system::error_code& ec, size_t length) {
            self->onCommandLineRead(ec, length);
        }));
}

void FtpSession::onCommandLineRead(const boost::system::error_code& ec, size_t length) {
    if (ec == boost::asio::error::eof) {
        std::cout << "Control connection closed by client.\n";
        closeDataAcceptor();
        return;
    }
    if (ec == boost::asio::error::not_found) {
        // The buffer filled up without a line end.
        std::cerr << "Command line too long, closing the session.\n";
        sendReply(FTP_UNRECOGNIZED, "Command line too long");
        closeDataAcceptor();
        auto self = shared_from_this();
        boost::asio::post(m_controlStrand, [self]() {
            self->m_closeAfterReplies = true;
            if (self->m_replyQueue.empty()) {
                self->onReplyWritten(boost::system::error_code());
            }
        });
        return;
    }
    if (ec) {
        std::cerr << ("read_until error: " + ec.message() + "\n");
        closeDataAcceptor();
        return;
    }
    auto begin = boost::asio::buffers_begin(m_commandBuffer.data());
    std::string line(begin, begin + static_cast<std::ptrdiff_t>(length - 2));
    m_commandBuffer.consume(length);
    handleFtpCommand(line);
}

// Verbs must be in upper case here, as the lookup compares them exactly with the output of
// splitCommand.
const std::vector<FtpSession::Command>& FtpSession::commandTable() {
    static const std::vector<Command> table = {
        {"USER", &FtpSession::handleFtpCommandUSER}, {"PASS", &FtpSession::handleFtpCommandPASS},
        {"ACCT", &FtpSession::handleFtpCommandACCT}, {"CWD", &FtpSession::handleFtpCommandCWD},
        {"CDUP", &FtpSession::handleFtpCommandCDUP}, {"REIN", &FtpSession::handleFtpCommandREIN},
        {"QUIT", &FtpSession::handleFtpCommandQUIT}, {"PORT", &FtpSession::handleFtpCommandPORT},
        {"PASV", &FtpSession::handleFtpCommandPASV}, {"TYPE", &FtpSession::handleFtpCommandTYPE},
        {"STRU", &FtpSession::handleFtpCommandSTRU}, {"MODE", &FtpSession::handleFtpCommandMODE},
        {"RETR", &FtpSession::handleFtpCommandRETR}, {"STOR", &FtpSession::handleFtpCommandSTOR},
        {"STOU", &FtpSession::handleFtpCommandSTOU}, {"APPE", &FtpSession::handleFtpCommandAPPE},
        {"ALLO", &FtpSession::handleFtpCommandALLO}, {"REST", &FtpSession::handleFtpCommandREST},
        {"RNFR", &FtpSession::handleFtpCommandRNFR}, {"RNTO", &FtpSession::handleFtpCommandRNTO},
        {"ABOR", &FtpSession::handleFtpCommandABOR}, {"DELE", &FtpSession::handleFtpCommandDELE},
        {"RMD", &FtpSession::handleFtpCommandRMD},   {"MKD", &FtpSession::handleFtpCommandMKD},
        {"PWD", &FtpSession::handleFtpCommandPWD},   {"LIST", &FtpSession::handleFtpCommandLIST},
        {"NLST", &FtpSession::handleFtpCommandNLST}, {"SITE", &FtpSession::handleFtpCommandSITE},
        {"SYST", &FtpSession::handleFtpCommandSYST}, {"STAT", &FtpSession::handleFtpCommandSTAT},
        {"HELP", &FtpSession::handleFtpCommandHELP}, {"NOOP", &FtpSession::handleFtpCommandNOOP},
        {"FEAT", &FtpSession::handleFtpCommandFEAT}, {"OPTS", &FtpSession::handleFtpCommandOPTS},
        {"SIZE", &FtpSession::handleFtpCommandSIZE},
    };
    return table;
}

// These verbs wait while a transfer runs; others, such as NOOP or ABOR, are dispatched even during
// one.
bool FtpSession::isTransferVerb(const std::string& verb) {
    return verb == "RETR" || verb == "STOR" || verb == "APPE" || verb == "LIST" || verb == "NLST";
}

void FtpSession::handleFtpCommand(const std::string& line) {
    std::string verb;
    std::string param;
    splitCommand(line, verb, param);
    if (m_transfer && isTransferVerb(verb)) {
        // One transfer at a time: this one waits, and so do the commands
        // behind it, unread, until the running transfer has ended.
        m_waitingCommand = line;
        m_hasWaitingCommand = true;
        return;
    }
    // Passwords never reach the console or the log.
    std::cout << ("FTP << " + (verb == "PASS" ? std::string("PASS ****") : line) + "\n");
    KLOG_DEBUG(kTag, "handleFtpCommand")
        .kv("cmd", verb)
        .kv("params", verb == "PASS" ? std::string("****") : param)
        .kv("pt", static_cast<const void*>(this));

    const Command* match = nullptr;
    for (const auto& command : commandTable()) {
        if (verb == command.verb) {
            match = &command;
            break;
        }
    }
    if (match == nullptr) {
        sendReply(FTP_UNRECOGNIZED, "Unrecognized command");
    } else if (param.find('\0') != std::string::npos) {
        // A NUL would silently cut the path the system calls see.
        sendReply(FTP_BAD_ARGUMENTS, "Syntax error in parameters or arguments.");
    } else {
        (this->*(match->handler))(param);
        m_lastCommand = verb;
    }
    if (m_lastCommand == "QUIT") {
        return;
    }
    // Posted behind the handler's replies, so that they are counted.
    auto self = shared_from_this();
    boost::asio::post(m_controlStrand, [self]() { self->afterCommand(); });
}

void FtpSession::afterCommand() {
    if (m_hasWaitingCommand) {
        return;  // reading goes on once the waiting command has run
    }
    // At exactly 16384 unwritten bytes reading goes on; at 16385 it stops until onReplyWritten
    // brings the count back to the bound.
    if (m_unwrittenReplyBytes > kMaxUnwrittenReplies) {
        // A client that sends without reading holds its commands in TCP,
        // not our replies in memory.
        m_readWaitsForReplies = true;
        return;
    }
    readNextCommand();
}

void FtpSession::sendReply(const FtpReply& reply) {
    queueReplyText(reply.toText());
}

void FtpSession::sendReply(int code, const std::string& text) {
    sendReply(FtpReply(code, text));
}

// Posting lets code on any strand reply: the queue is touched on the control strand alone, and
// replies posted one after another keep their order. The lambda holds its own copy of the text.
void FtpSession::queueReplyText(const std::string& text) {
    auto self = shared_from_this();
    boost::asio::post(m_controlStrand, [self, text]() { self->onQueueReply(text); });
}

void FtpSession::onQueueReply(const std::string& text) {
    // The front entry stays queued while it is being written, so a non-empty queue means a write
    // is under way. Its completion picks up the new text; a second async_write now could mix the
    // bytes of two replies.
    bool idle = m_replyQueue.empty();
    m_replyQueue.push_back(text);
    m_unwrittenReplyBytes += text.size();
    if (idle) {
        writeNextReply();
    }
}

void FtpSession::writeNextReply() {
    // The buffer points into the queue entry itself. Appending to a deque does not move its
    // elements, so the text stays valid until onReplyWritten pops it.
    const std::string& text = m_replyQueue.front();
    std::cout << ("FTP >> " + text + "\n");
    auto self = shared_from_this();
    boost::asio::async_write(
        m_controlSocket, boost::asio::buffer(text),
        boost::asio::bind_executor(m_controlStrand, [self](const boost::system::error_code& ec, size_t) {
            self->onReplyWritten(ec);
        }));
}

void FtpSession::onReplyWritten(const boost::system::error_code& ec) {
    if (ec) {
        std::cerr << ("Command write error: " + ec.message() + "\n");
        // The failed entry stays at the front, so later replies start no further write.
        return;
    }
    // The queue can be empty when the overlong-line path calls this directly.
    if (!m_replyQueue.empty()) {
        m_unwrittenReplyBytes -= m_replyQueue.front().size();
        m_replyQueue.pop_front();
    }
    // Checked after the written bytes are subtracted. Clearing the flag first ensures that one
    // pause restarts reading once.
    if (m_readWaitsForReplies && m_unwrittenReplyBytes <= kMaxUnwrittenReplies) {
        m_readWaitsForReplies = false;
        readNextCommand();
    }
    if (!m_replyQueue.empty()) {
        writeNextReply();
    } else if (m_closeAfterReplies) {
        // Reached with an empty queue, so the client has been sent the last reply before the
        // socket closes.
        boost::system::error_code ignored;
        m_controlSocket.shutdown(tcp::socket::shutdown_both, ignored);
        m_controlSocket.close(ignored);
    }
}

void FtpSession::closeDataAcceptor() {
    announcePassivePort(0);
    // A transfer still waiting for its connection would otherwise keep the
    // session alive after the client has gone.
    if (m_dataAcceptor.is_open()) {
        boost::system::error_code ignored;
        // Closing cancels a pending accept, whose handler then runs with an error and can let go
        // of the session.
        m_dataAcceptor.close(ignored);
    }
}

// Replaces the announced port, so the session counts for at most one: 50001 followed by 50002
// removes the first and adds the second. Port 0 only withdraws, and repeating it changes nothing,
// which lets closeDataAcceptor and the destructor both call it.
void FtpSession::announcePassivePort(unsigned short port) {
    if (!m_passivePorts) return;
    if (m_passivePort != 0) m_passivePorts->remove(m_passivePort);
    m_passivePort = port;
    if (port != 0) m_passivePorts->add(port);
}
