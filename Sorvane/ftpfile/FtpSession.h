#pragma once
// One FTP control connection: greeting, command lines, the replies in order,
// and the passive data connection with its transfers.

#include "FtpReply.h"
#include "FtpUser.h"
#include "UserDatabase.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

// Leaves new elements uninitialised: transfer buffers are 1 MiB and are
// always overwritten, so zeroing them would only cost time per transfer.
template <typename T>
struct FtpDefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = FtpDefaultInitAllocator<U>;
    };
    FtpDefaultInitAllocator() = default;
    template <typename U>
    FtpDefaultInitAllocator(const FtpDefaultInitAllocator<U>&) {}
    template <typename U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

class FtpSession : public std::enable_shared_from_this<FtpSession> {
public:
    using tcp = boost::asio::ip::tcp;
    using SocketPtr = std::shared_ptr<tcp::socket>;
    using Buffer = std::vector<char, FtpDefaultInitAllocator<char>>;
    using BufferPtr = std::shared_ptr<Buffer>;
    using Continuation = std::function<void()>;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Size of a transfer chunk and of a file's stream buffer.
    static constexpr size_t kChunkSize = 1048576;
    // Longest command line accepted, without its CR LF.
    static constexpr size_t kMaxCommandLine = 65536;

    // The open file of one transfer.
    class IoFile {
    public:
        IoFile(const std::string& path, std::ios::openmode mode);
        std::fstream& stream() { return m_stream; }
        bool writeFailed() const { return m_writeFailed; }
        void markWriteFailed() { m_writeFailed = true; }

    private:
        // Declared before the stream: the stream flushes into it when it goes.
        Buffer m_buffer;
        std::fstream m_stream;
        bool m_writeFailed = false;
    };
    using IoFilePtr = std::shared_ptr<IoFile>;

    FtpSession(boost::asio::io_context& ioService, std::shared_ptr<UserDatabase> users,
               std::function<void()> closedCallback);
    ~FtpSession();
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    tcp::socket& controlSocket() { return m_controlSocket; }
    void start();

    // Path rules, public for the tests of the command handlers.
    std::string resolveFtpPath(const std::string& path) const;
    std::string toLocalPath(const std::string& path) const;
    static std::string quoteFtpPath(const std::string& path);

private:
    struct DataChunk {
        SocketPtr socket;
        BufferPtr buffer;  // null: end of the transfer on this socket
        Continuation next;
    };
    using Handler = void (FtpSession::*)(const std::string&);
    struct Command {
        const char* verb;
        Handler handler;
    };
    static const std::vector<Command>& commandTable();

    // Control connection and replies.
    void readNextCommand();
    void onCommandLineRead(const boost::system::error_code& ec, size_t length);
    void handleFtpCommand(const std::string& line);
    void sendReply(const FtpReply& reply);
    void sendReply(int code, const std::string& text);
    void queueReplyText(const std::string& text);
    void onQueueReply(const std::string& text);
    void writeNextReply();
    void onReplyWritten(const boost::system::error_code& ec);
    void closeDataAcceptor();
    bool loggedIn() const { return static_cast<bool>(logged_in_user_); }
    bool allowed(int bits) const { return logged_in_user_ && logged_in_user_->has(bits); }
    bool admitTransfer(int access);

    // Command handlers.
    void handleFtpCommandUSER(const std::string& param);
    void handleFtpCommandPASS(const std::string& param);
    void handleFtpCommandACCT(const std::string& param);
    void handleFtpCommandCWD(const std::string& param);
    void handleFtpCommandCDUP(const std::string& param);
    void handleFtpCommandREIN(const std::string& param);
    void handleFtpCommandQUIT(const std::string& param);
    void handleFtpCommandPORT(const std::string& param);
    void handleFtpCommandPASV(const std::string& param);
    void handleFtpCommandTYPE(const std::string& param);
    void handleFtpCommandSTRU(const std::string& param);
    void handleFtpCommandMODE(const std::string& param);
    void handleFtpCommandRETR(const std::string& param);
    void handleFtpCommandSTOR(const std::string& param);
    void handleFtpCommandSTOU(const std::string& param);
    void handleFtpCommandAPPE(const std::string& param);
    void handleFtpCommandALLO(const std::string& param);
    void handleFtpCommandREST(const std::string& param);
    void handleFtpCommandRNFR(const std::string& param);
    void handleFtpCommandRNTO(const std::string& param);
    void handleFtpCommandABOR(const std::string& param);
    void handleFtpCommandDELE(const std::string& param);
    void handleFtpCommandRMD(const std::string& param);
    void handleFtpCommandMKD(const std::string& param);
    void handleFtpCommandPWD(const std::string& param);
    void handleFtpCommandLIST(const std::string& param);
    void handleFtpCommandNLST(const std::string& param);
    void handleFtpCommandSITE(const std::string& param);
    void handleFtpCommandSYST(const std::string& param);
    void handleFtpCommandSTAT(const std::string& param);
    void handleFtpCommandHELP(const std::string& param);
    void handleFtpCommandNOOP(const std::string& param);
    void handleFtpCommandFEAT(const std::string& param);
    void handleFtpCommandOPTS(const std::string& param);
    void handleFtpCommandSIZE(const std::string& param);
    FtpReply changeWorkingDirectory(const std::string& path);
    FtpReply checkRenameSource(const std::string& path);
    bool checkListing(const std::string& path, std::string& localDir);
    std::string buildListing(const std::string& localDir) const;
    std::string buildNameList(const std::string& localDir) const;
    std::ios::openmode fileMode(std::ios::openmode mode) const;

    // Data connection and transfers.
    void bindPassivePort(boost::system::error_code& ec);
    using AcceptStep = void (FtpSession::*)(const SocketPtr&, const IoFilePtr&, const std::string&);
    void acceptDataConnection(AcceptStep step, const IoFilePtr& file, const std::string& text);
    void onDataAccepted(const boost::system::error_code& ec, const SocketPtr& socket, AcceptStep step,
                        const IoFilePtr& file, const std::string& text);
    void startFileSend(const IoFilePtr& file);
    void startFileReceive(const IoFilePtr& file);
    // Sends the text of a LIST or NLST reply on the next data connection.
    void sendListing(const std::string& text);
    void onListingDataAccepted(const SocketPtr& socket, const IoFilePtr& file, const std::string& text);
    void onFileSendDataAccepted(const SocketPtr& socket, const IoFilePtr& file, const std::string& text);
    void onFileReceiveDataAccepted(const SocketPtr& socket, const IoFilePtr& file, const std::string& text);

    void readDataFromFileAndSend(const IoFilePtr& file, const SocketPtr& socket);
    void onReadFileChunk(const IoFilePtr& file, const SocketPtr& socket);
    void onFetchMoreData(const IoFilePtr& file, const SocketPtr& socket);
    void addDataToBufferAndSend(const BufferPtr& buffer, const SocketPtr& socket, Continuation next = {});
    void onAddDataBuffer(DataChunk chunk);
    void writeQueuedDataToSocket();
    void onWriteQueuedData();
    void onDataWritten(const boost::system::error_code& ec, const DataChunk& chunk);
    void finishDataSend(const SocketPtr& socket);
    void abortDataSend(const SocketPtr& socket);
    void watchFinishedConnection(const SocketPtr& socket);

    void receiveDataFromSocketAndWriteToFile(const IoFilePtr& file, const SocketPtr& socket);
    void onDataReceived(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer,
                        const IoFilePtr& file, const SocketPtr& socket);
    void onReceiveMore(const IoFilePtr& file, const SocketPtr& socket);
    void writeDataToFile(const BufferPtr& buffer, const IoFilePtr& file, Continuation next = {});
    void onWriteFileChunk(const BufferPtr& buffer, const IoFilePtr& file, const Continuation& next);
    void finishFileReceive(const IoFilePtr& file, bool connectionFailed);
    void onFinishFileReceive(const IoFilePtr& file, bool connectionFailed);

    std::function<void()> m_closedCallback;
    std::shared_ptr<UserDatabase> m_users;
    std::shared_ptr<FtpUser> logged_in_user_;
    boost::asio::io_context& m_ioService;
    tcp::socket m_controlSocket;
    Strand m_controlStrand;
    boost::asio::streambuf m_commandBuffer;
    std::deque<std::string> m_replyQueue;
    std::string m_lastCommand;
    std::string m_renameSource;
    std::string m_userName;
    bool m_binaryMode = false;
    tcp::acceptor m_dataAcceptor;
    std::deque<DataChunk> m_dataQueue;
    Strand m_dataStrand;
    Strand m_fileStrand;
    std::string m_workingDirectory = "/";
    std::list<SocketPtr> m_finishedDataConnections;
    // Set when the session must end once its queued replies are written.
    bool m_closeAfterReplies = false;
    // A chunk is being written to a data socket (data strand).
    bool m_dataWriting = false;
};
