#pragma once
// The command connection of a session to the relay server: a 78-byte
// handshake, the server's 334-byte reply, then framed commands both ways.
//
// Threads: everything but the constructor and the four entry points below
// runs on the connection's loop (the network loop); the owner posts the
// setters there too, in order with the handlers. startConnect, close and
// close_later run inline when called on that loop and are posted otherwise;
// send_cmd is always posted, so that commands leave in the order they were
// asked for, from whatever thread. Hence a close on the loop takes effect
// before a send_cmd made just before it, and that send finds the connection
// closed and is dropped. Reports reach the controller through
// CommunicateBase.

#include "CommunicateBase.h"
#include "base_connection.h"
#include "io_buffer.h"
#include "log_rate_bound.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

// The 10-byte header in front of every command frame.
struct cmd_frame_header {
    static const int kSize = 10;

    uint16_t length = 0;
    uint16_t reserved = 0;
    uint16_t command = 0;
    uint32_t lParam = 0;

    // From and to kSize bytes in network byte order.
    static cmd_frame_header read(const unsigned char* bytes);
    void write(unsigned char* bytes) const;
};

// m_nProcState: the protocol state. Commands go out only once the handshake
// is done; a close keeps the state until the next start.
enum eCmdProcState { eCmdProcNew = 1, eCmdProcHandshaking = 2, eCmdProcReady = 4 };

class local_cmd_connection : public base_connection,
                             public CommunicateBase,
                             public std::enable_shared_from_this<local_cmd_connection> {
public:
    // A frame carries at most MAX_CLIENT_PACK_LEN - 1 data bytes.
    static const int MAX_CLIENT_PACK_LEN = 0x4000;
    static const int HANDSHAKE_INFO_LEN = 334;
    static const int HANDSHAKE_INFO_HEAD_LEN = 78;
    // Frames waiting for a server that does not read: past either bound the
    // connection is closed instead of buffering without end.
    static const std::size_t kMaxQueuedFrames = 1024;
    static const std::size_t kMaxQueuedBytes = 1 << 20;
    // The partner's messages its controller has not handled yet (a controller
    // thread can be busy for many seconds): past either bound the partner is
    // sending faster than the session can take, and the connection is closed.
    static const std::size_t kMaxUnhandledReports = 4096;
    static const std::size_t kMaxUnhandledBytes = 32 << 20;
    struct Unhandled;

    local_cmd_connection(boost::asio::io_context& ioService, boost::asio::ssl::context* sslContext);
    ~local_cmd_connection() override;

    // The settings text of the server's reply (HANDSHAKE_INFO_LEN bytes): the
    // bytes after the echoed handshake, up to the first NUL.
    static std::string handshake_reply_text(const char* reply);
    // The header of a frame from the peer; false when its data would not fit
    // one frame.
    static bool read_frame_header(const unsigned char* bytes, cmd_frame_header& header);

    void set_peer(const std::string& ip, int port);
    void set_conn_type(uint8_t type);
    // The name the relay server's certificate must carry (host name or
    // address text, as the page gave it). Empty: only the chain is verified.
    void set_server_name(const std::string& name);

    int startConnect();
    void send_cmd(int command, unsigned long lParam, const std::string& text);
    void close();
    void close_later();

    virtual void handle_connect(const boost::system::error_code& ec);

    int m_nProcState;
    int m_nNoDelay;
    int m_nHandshakeRecv;
    char m_handshakeInfo[HANDSHAKE_INFO_LEN + 1];
    uint8_t m_cConnType;
    io_buffer m_readBuffer;
    int m_nHeaderLen;
    int m_nHeaderRecv;
    int m_nDataRecv;
    int m_nDataLen;
    char* m_pData;
    cmd_frame_header m_header;

    struct send_item {
        void* block;
        int size;
    };
    std::deque<send_item> m_sendList;

private:
    // Every asynchronous completion carries the attempt it was started for;
    // a restarted connection ignores those of earlier attempts. current()
    // wraps a completion so (base_connection::whileCurrent, holding this
    // connection); isCurrent is the same test for the timer's waits, which
    // also carry their arm.
    template <typename Handler>
    auto current(Handler&& handler) {
        return whileCurrent(shared_from_this(), std::forward<Handler>(handler));
    }
    bool isCurrent(unsigned attempt) const { return attempt == m_nAttempt; }

    void start_attempt();
    void send_handshake_packet();
    void handle_handshake(const boost::system::error_code& ec);
    bool handshakeStepFailed(const boost::system::error_code& ec, const char* method);
    void handle_handshake_write(const boost::system::error_code& ec);
    void read_handshake_info(char* place, std::size_t need);
    void handle_handshake_read(const boost::system::error_code& ec, std::size_t bytes);
    void report_handshake_info();
    void on_handshake_finished();

    void read_header();
    void handle_header_read(const boost::system::error_code& ec, std::size_t bytes);
    void read_data();
    void handle_data_read(const boost::system::error_code& ec, std::size_t bytes);
    void handle_cmd();
    void clear_frame_counters();

    void do_send_cmd(int command, unsigned long lParam, const std::string& text);
    void write_data(void* block, int size);
    void write_next();
    void handle_data_write(unsigned attempt, const boost::system::error_code& ec, send_item item);
    void free_send_list();

    void arm_check_timer();
    void handleTimeout(unsigned attempt, unsigned timerArm, const boost::system::error_code& ec);
    void do_close();
    void do_close_later();

    unsigned m_nTimerArm = 0;  // the timer's current arm; replaced arms do nothing
    bool m_isWriting = false;
    std::size_t m_nQueuedBytes = 0;  // bytes of the frames in m_sendList
    std::shared_ptr<Unhandled> m_unhandled;  // the partner's messages not yet handled
    log_rate_bound m_frameRecords;  // the record of each received frame, bounded per command
    std::shared_ptr<void> holdReport(std::size_t bytes);
    // Whether the record of this frame is written (direction 0 received,
    // else sent); writes the summaries of kinds whose second has passed.
    bool admitFrameRecord(unsigned command, unsigned direction);
    unsigned char m_headerBuf[cmd_frame_header::kSize];
    std::string m_strServerName;
};

using CmdConnectionPtr = std::shared_ptr<local_cmd_connection>;
