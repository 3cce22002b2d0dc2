#pragma once
// One FTP control connection: greeting, command lines, the replies in order,
// and the passive data connection with its transfers.

#include "FtpBusyFiles.h"
#include "FtpPassivePorts.h"
#include "FtpReply.h"
#include "FtpUser.h"
#include "UserDatabase.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <deque>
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

// What a server sets for each of its sessions.
struct FtpSessionSettings {
    // How long a transfer waits for its data connection before it gives up.
    std::chrono::milliseconds dataConnectTimeout{30000};
    // Downloads go out with sendfile; off forces the read-and-send path.
    bool useSendfile = true;
};

class FtpSession : public std::enable_shared_from_this<FtpSession> {
public:
    using tcp = boost::asio::ip::tcp;
    using SocketPtr = std::shared_ptr<tcp::socket>;
    using Buffer = std::vector<char, FtpDefaultInitAllocator<char>>;
    using BufferPtr = std::shared_ptr<Buffer>;
    using Continuation = std::function<void()>;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Size of a transfer chunk.
    static constexpr size_t kChunkSize = 1048576;
    // Longest command line accepted, without its CR LF.
    static constexpr size_t kMaxCommandLine = 65536;
    // Commands are not read while more reply bytes than this wait unwritten.
    static constexpr size_t kMaxUnwrittenReplies = 16384;

    // The open file of one transfer, opened with open(2) flags; -1 when the
    // open failed.
    class IoFile {
    public:
        IoFile(const std::string& path, int flags);
        ~IoFile();
        IoFile(const IoFile&) = delete;
        IoFile& operator=(const IoFile&) = delete;
        int fd() const { return m_fd; }
        bool isOpen() const { return m_fd >= 0; }
        bool atEnd() const { return m_atEnd; }
        void markAtEnd() { m_atEnd = true; }
        bool failed() const { return m_failed; }
        void markFailed() { m_failed = true; }
        // Closes now; false when the close reported an error.
        bool close();

    private:
        int m_fd = -1;
        bool m_atEnd = false;
        bool m_failed = false;
    };
    using IoFilePtr = std::shared_ptr<IoFile>;

    FtpSession(boost::asio::io_context& ioService, std::shared_ptr<UserDatabase> users,
               std::function<void()> closedCallback,
               std::shared_ptr<FtpBusyFiles> busyFiles = std::make_shared<FtpBusyFiles>(),
               FtpSessionSettings settings = FtpSessionSettings());
    ~FtpSession();
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    tcp::socket& controlSocket() { return m_controlSocket; }
    // Before start only.
    void setSettings(const FtpSessionSettings& settings) { m_settings = settings; }
    // Where the session announces its open passive port (before start only).
    void setPassivePorts(std::shared_ptr<FtpPassivePorts> ports) { m_passivePorts = std::move(ports); }
    void start();

    // Path rules, public for the tests of the command handlers.
    std::string resolveFtpPath(const std::string& path) const;
    std::string toLocalPath(const std::string& path) const;
    static std::string quoteFtpPath(const std::string& path);
    // A command line without its CR LF: the verb in upper case, and the
    // parameter after the first blank.
    static void splitCommand(const std::string& line, std::string& verb, std::string& param);

private:
    // One transfer from its 150 reply to its closing reply. A session runs
    // one at a time; the next transfer command waits unread until it ends.
    struct Transfer {
        enum Kind { Download, Upload, Listing };
        Kind kind = Listing;
        std::string localPath;              // download and upload
        bool append = false;                // upload: APPE
        std::string text;                   // listing
        std::unique_ptr<FtpBusyFiles::Claim> claim;  // upload: the file it writes
        SocketPtr socket;
        IoFilePtr file;
        std::unique_ptr<boost::asio::steady_timer> timer;
        bool connected = false;
        bool timedOut = false;
        bool ended = false;
    };
    using TransferPtr = std::shared_ptr<Transfer>;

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
    void afterCommand();
    void sendReply(const FtpReply& reply);
    void sendReply(int code, const std::string& text);
    void queueReplyText(const std::string& text);
    void onQueueReply(const std::string& text);
    void writeNextReply();
    void onReplyWritten(const boost::system::error_code& ec);
    void closeDataAcceptor();
    void announcePassivePort(unsigned short port);
    bool loggedIn() const { return static_cast<bool>(logged_in_user_); }
    bool allowed(int bits) const { return logged_in_user_ && logged_in_user_->has(bits); }
    bool admitTransfer(int access);
    static bool isTransferVerb(const std::string& verb);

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
    void startUpload(const std::string& param, bool append);

    // Data connection and the life of a transfer (control strand).
    void bindPassivePort(boost::system::error_code& ec);
    void startTransfer(const TransferPtr& transfer);
    void acceptDataConnection(const TransferPtr& transfer);
    void onDataAccepted(const boost::system::error_code& ec, const SocketPtr& socket, const TransferPtr& transfer);
    void onDataConnectTimeout(const TransferPtr& transfer);
    void discardWaitingDataConnections();
    bool openTransferFile(const TransferPtr& transfer);
    // Ends a transfer once: frees what it holds, sends its closing reply and
    // handles the transfer command that waited for it. `keepData` leaves a
    // finished download's connection open until the client closes it.
    void endTransfer(const TransferPtr& transfer, const FtpReply& reply, bool keepData = false);
    void postEndTransfer(const TransferPtr& transfer, const FtpReply& reply, bool keepData = false);
    void watchFinishedConnection(const SocketPtr& socket);

    // Downloads and listings (data strand, file reads on the file strand).
    void startFileSend(const TransferPtr& transfer);
    void sendFileDirect(const TransferPtr& transfer);
    void startFileReceive(const TransferPtr& transfer);
    void sendListing(const TransferPtr& transfer);
    void readDataFromFileAndSend(const TransferPtr& transfer);
    void onReadFileChunk(const TransferPtr& transfer);
    void onFetchMoreData(const TransferPtr& transfer);
    void addDataToBufferAndSend(const BufferPtr& buffer, const TransferPtr& transfer, Continuation next = {});
    void onAddDataBuffer(DataChunk chunk, const TransferPtr& transfer);
    void writeQueuedDataToSocket(const TransferPtr& transfer);
    void onWriteQueuedData(const TransferPtr& transfer);
    void onDataWritten(const boost::system::error_code& ec, const DataChunk& chunk, const TransferPtr& transfer);
    void abortDataSend(const TransferPtr& transfer, const FtpReply& reply);

    // Uploads (network reads, file writes on the file strand).
    void receiveDataFromSocketAndWriteToFile(const TransferPtr& transfer);
    void onDataReceived(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer,
                        const TransferPtr& transfer);
    void onReceiveMore(const TransferPtr& transfer);
    void writeDataToFile(const BufferPtr& buffer, const TransferPtr& transfer, Continuation next = {});
    void onWriteFileChunk(const BufferPtr& buffer, const TransferPtr& transfer, const Continuation& next);
    void finishFileReceive(const TransferPtr& transfer, bool connectionFailed);
    void onFinishFileReceive(const TransferPtr& transfer, bool connectionFailed);

    std::function<void()> m_closedCallback;
    std::shared_ptr<UserDatabase> m_users;
    std::shared_ptr<FtpBusyFiles> m_busyFiles;
    FtpSessionSettings m_settings;
    std::shared_ptr<FtpUser> logged_in_user_;
    boost::asio::io_context& m_ioService;
    tcp::socket m_controlSocket;
    Strand m_controlStrand;
    boost::asio::streambuf m_commandBuffer;
    std::deque<std::string> m_replyQueue;
    // Bytes of the reply queue not yet written (control strand).
    size_t m_unwrittenReplyBytes = 0;
    // Reading waits until the replies are written below the bound.
    bool m_readWaitsForReplies = false;
    std::string m_lastCommand;
    std::string m_renameSource;
    std::string m_userName;
    bool m_binaryMode = false;
    tcp::acceptor m_dataAcceptor;
    std::shared_ptr<FtpPassivePorts> m_passivePorts;
    unsigned short m_passivePort = 0;  // announced in m_passivePorts; 0 none
    // The running transfer and the transfer command that waits for it
    // (control strand).
    TransferPtr m_transfer;
    std::string m_waitingCommand;
    bool m_hasWaitingCommand = false;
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
