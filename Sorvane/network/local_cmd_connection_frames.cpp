// Command frames: reading them from the relay server and writing them in order.
#include "local_cmd_connection.h"

#include "boost_mempool.h"
#include "loghelper.h"
#include "util.h"
#include "wrapper_message.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Any command outside the messages two controllers exchange shares one
// record bound per direction (received, or sent: kSentFrame added).
const unsigned kSentFrame = 0x10000;

// High byte first: 0x1F 0x3F gives 0x1F3F, which is 7999.
uint16_t readU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t readU32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift; as a signed int, a first byte of 128 or
    // more shifted by 24 would run into the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void putU16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void putU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

// The fields sit at offsets 0, 2, 4 and 6 and fill 10 bytes. They are read one at a time because
// the struct in memory may hold padding before lParam, so copying it whole would not match the
// wire.
cmd_frame_header cmd_frame_header::read(const unsigned char* bytes) {
    cmd_frame_header header;
    header.length = readU16(bytes);
    header.reserved = readU16(bytes + 2);
    header.command = readU16(bytes + 4);
    header.lParam = readU32(bytes + 6);
    return header;
}

void cmd_frame_header::write(unsigned char* bytes) const {
    putU16(bytes, length);
    putU16(bytes + 2, reserved);
    putU16(bytes + 4, command);
    putU32(bytes + 6, lParam);
}

bool local_cmd_connection::read_frame_header(const unsigned char* bytes, cmd_frame_header& header) {
    header = cmd_frame_header::read(bytes);
    // A length of 16383 passes and 16384 is refused, although the 16-bit field can say up to
    // 65535. The header is filled in either way, so the caller can log the refused length.
    return header.length < MAX_CLIENT_PACK_LEN;
}

// Call it only after handle_cmd(), which still needs m_nDataLen to know how much text the frame
// has.
void local_cmd_connection::clear_frame_counters() {
    m_nHeaderRecv = 0;
    m_nDataRecv = 0;
    m_nDataLen = 0;
}

void local_cmd_connection::read_header() {
    read_some(reinterpret_cast<char*>(m_headerBuf) + m_nHeaderRecv, m_nHeaderLen - m_nHeaderRecv,
              current([this](const boost::system::error_code& ec, std::size_t n) { handle_header_read(ec, n); }));
}

void local_cmd_connection::handle_header_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        KLOG_ERROR(m_strTag, "handle_header_read")
            .kv("rc", ec.value())
            .kv("error", ec.message())
            .kv("msg", "read data failed.");
        do_close();
        return;
    }
    m_nHeaderRecv += static_cast<int>(bytes);
    m_tLastActive = util::monotonicSeconds();
    if (m_nHeaderRecv < m_nHeaderLen) {
        read_header();
        return;
    }
    const bool fits = read_frame_header(m_headerBuf, m_header);
    m_nHeaderRecv = 0;
    m_pData = m_readBuffer.data();
    m_nDataLen = m_header.length;

    if (!fits) {
        // Comes from the peer: refused by closing, never by an assertion.
        KLOG_ERROR(m_strTag, "MAX_CLIENT_PACK_LEN")
            .kv("needlen", m_nDataLen)
            .kv("peerip", m_strPeerIP)
            .kv("msg", "data len is wrong or too long");
        do_close();
        return;
    }
    if (m_nDataLen == 0) {
        handle_cmd();
        clear_frame_counters();
        if (!m_isClosed) {
            read_header();
        }
        return;
    }
    read_data();
}

void local_cmd_connection::read_data() {
    read_some(m_pData + m_nDataRecv, m_nDataLen - m_nDataRecv,
              current([this](const boost::system::error_code& ec, std::size_t n) { handle_data_read(ec, n); }));
}

void local_cmd_connection::handle_data_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (m_isClosed) {
        return;
    }
    if (ec) {
        KLOG_ERROR(m_strTag, "handle_data_read")
            .kv("rc", ec.value())
            .kv("error", ec.message())
            .kv("msg", "read data failed.");
        do_close();
        return;
    }
    m_nDataRecv += static_cast<int>(bytes);
    m_tLastActive = util::monotonicSeconds();
    if (m_nDataRecv < m_nDataLen) {
        read_data();
        return;
    }
    handle_cmd();
    m_readBuffer.clear();
    clear_frame_counters();
    if (!m_isClosed) {
        read_header();
    }
}

bool local_cmd_connection::admitFrameRecord(unsigned command, unsigned direction) {
    const bool known = isWrapperMessageRange(command);
    std::vector<log_rate_bound::Summary> summaries;
    const bool admitted = m_frameRecords.admit(known ? direction + command : direction, summaries);
    for (const auto& summary : summaries) {
        KLOG_INFO(m_strTag, summary.kind >= kSentFrame ? "write_data" : "handle_cmd")
            .kv("wParam", summary.kind % kSentFrame)
            .kv("notlogged", summary.left_out)
            .kv("msg", "records of frames left out.");
    }
    return admitted;
}

void local_cmd_connection::handle_cmd() {
    // The partner chooses how many frames come: their records are bounded.
    const unsigned command = m_header.command;
    KLOG_AT_IF(admitFrameRecord(command, 0), loghelper::Debug, m_strTag, "handle_cmd")
        .kv("wParam", command)
        .kv("lParam", m_header.lParam);
    // The controller takes these two codes only from the server's reply and
    // from its own recorder, never from the partner.
    if (m_header.command == UM_NOTICE_PUBLICIP || m_header.command == UM_RECORD_STATE) {
        return;
    }
    if (m_nDataLen <= 0 && m_header.command == UM_HEARTBEAT) {
        return;
    }
    const std::size_t bytes = m_nDataLen > 0 ? static_cast<std::size_t>(m_nDataLen) : 0;
    std::shared_ptr<void> hold = holdReport(bytes);
    if (!hold) {
        do_close();
        return;
    }
    notifyWrapperMessage(m_header.command, m_header.lParam, bytes ? std::string(m_pData, bytes) : std::string(),
                         std::move(hold));
}

// The loop raises these counts and other threads may lower them, hence the atomics. Each mark
// shares ownership, so a report released after the connection is destroyed still has counts to
// lower.
struct local_cmd_connection::Unhandled {
    std::atomic<std::size_t> reports{0};
    std::atomic<std::size_t> bytes{0};
};

namespace {
// Released with the last copy of its report, on whatever thread handled it.
class UnhandledMark {
public:
    UnhandledMark(std::shared_ptr<local_cmd_connection::Unhandled> counts, std::size_t bytes)
        : m_counts(std::move(counts)), m_bytes(bytes) {
        m_counts->reports += 1;
        m_counts->bytes += m_bytes;
    }
    ~UnhandledMark() {
        m_counts->reports -= 1;
        m_counts->bytes -= m_bytes;
    }
    UnhandledMark(const UnhandledMark&) = delete;
    UnhandledMark& operator=(const UnhandledMark&) = delete;

private:
    std::shared_ptr<local_cmd_connection::Unhandled> m_counts;
    std::size_t m_bytes;
};
}  // namespace

// The counts survive a restart, so reports left from an earlier attempt still weigh against the
// bounds. A null result tells handle_cmd() to close.
std::shared_ptr<void> local_cmd_connection::holdReport(std::size_t bytes) {
    if (!m_unhandled) {
        m_unhandled = std::make_shared<Unhandled>();
    }
    const std::size_t reports = m_unhandled->reports.load();
    const std::size_t held = m_unhandled->bytes.load();
    // Check and increment are separate steps, but only the loop adds; other threads only subtract,
    // so the values read can be too high but not too low. With 4095 reports outstanding one more
    // is taken, with 4096 it is refused.
    if (reports >= kMaxUnhandledReports || held + bytes > kMaxUnhandledBytes) {
        KLOG_ERROR(m_strTag, "handle_cmd")
            .kv("unhandled", reports)
            .kv("unhandledbytes", held)
            .kv("msg", "the session does not keep up with the partner, connection closed.");
        return nullptr;
    }
    return std::make_shared<UnhandledMark>(m_unhandled, bytes);
}

// Posted even on the loop: run inline, a send from a handler (the heartbeat)
// would overtake the sends other threads posted before it.
void local_cmd_connection::send_cmd(int command, unsigned long lParam, const std::string& text) {
    boost::asio::post(m_ioService, [self = shared_from_this(), command, lParam, text] {
        self->do_send_cmd(command, lParam, text);
    });
}

void local_cmd_connection::do_send_cmd(int command, unsigned long lParam, const std::string& text) {
    if (m_isClosed || connStatus != eConnConnected || m_nProcState != eCmdProcReady) {
        return;
    }
    if (text.size() >= static_cast<std::size_t>(MAX_CLIENT_PACK_LEN)) {
        // A cut text would reach the partner as a different message.
        KLOG_ERROR(m_strTag, "send_cmd")
            .kv("wParam", command)
            .kv("len", text.size())
            .kv("msg", "text too long for one frame, not sent.");
        return;
    }
    int size = m_nHeaderLen + static_cast<int>(text.size());
    unsigned char* block = static_cast<unsigned char*>(MemPool::GetInstance().malloc(size));
    cmd_frame_header header;
    header.length = static_cast<uint16_t>(text.size());
    header.command = static_cast<uint16_t>(command);
    header.lParam = static_cast<uint32_t>(lParam);
    header.write(block);
    if (!text.empty()) {
        std::memcpy(block + m_nHeaderLen, text.data(), text.size());
    }
    write_data(block, size);
}

void local_cmd_connection::write_data(void* block, int size) {
    std::size_t queued = m_sendList.size() + (m_isWriting ? 1 : 0);
    // Answers to the partner come at its pace: bounded like what it sends.
    const unsigned command = cmd_frame_header::read(static_cast<const unsigned char*>(block)).command;
    KLOG_AT_IF(admitFrameRecord(command, kSentFrame), loghelper::Info, m_strTag, "write_data")
        .kv("wParam", command)
        .kv("connStatus", connStatus)
        .kv("procState", m_nProcState)
        .kv("listcount", queued);
    if (m_sendList.size() >= kMaxQueuedFrames || m_nQueuedBytes + size > kMaxQueuedBytes) {
        // The server has stopped reading: a slow reader is closed, and the
        // controller's reconnection takes over.
        MemPool::GetInstance().free(size, block);
        KLOG_ERROR(m_strTag, "write_data")
            .kv("listcount", queued)
            .kv("queuedbytes", m_nQueuedBytes)
            .kv("msg", "the server does not read, connection closed.");
        do_close();
        return;
    }
    m_sendList.push_back(send_item{block, size});
    m_nQueuedBytes += static_cast<std::size_t>(size);
    if (queued == 0 && connStatus == eConnConnected) {
        write_next();
    }
}

void local_cmd_connection::write_next() {
    if (m_isClosed || m_isWriting || m_sendList.empty()) {
        return;
    }
    // The frame in flight leaves the queue: its completion owns the block,
    // so a close meanwhile cannot free memory the write still reads.
    send_item item = m_sendList.front();
    m_sendList.pop_front();
    m_nQueuedBytes -= static_cast<std::size_t>(item.size);
    m_isWriting = true;
    write_all(static_cast<const char*>(item.block), static_cast<std::size_t>(item.size),
              [self = shared_from_this(), attempt = m_nAttempt, item](const boost::system::error_code& ec,
                                                                       std::size_t) {
                  self->handle_data_write(attempt, ec, item);
              });
}

void local_cmd_connection::handle_data_write(unsigned attempt, const boost::system::error_code& ec, send_item item) {
    MemPool::GetInstance().free(item.size, item.block);
    if (!isCurrent(attempt) || m_isClosed) {
        return;
    }
    m_isWriting = false;
    if (ec) {
        KLOG_ERROR(m_strTag, "handle_data_write")
            .kv("rc", ec.value())
            .kv("error", ec.message())
            .kv("msg", "write data failed.");
        do_close();
        return;
    }
    m_tLastActive = util::monotonicSeconds();
    write_next();
}

void local_cmd_connection::free_send_list() {
    for (const send_item& item : m_sendList) {
        MemPool::GetInstance().free(item.size, item.block);
    }
    m_sendList.clear();
    m_nQueuedBytes = 0;
    // Cleared even if a write is still in flight. That is right only when closing, restarting or
    // entering the frame phase, where the old completion frees its own block and goes no further.
    m_isWriting = false;
}
