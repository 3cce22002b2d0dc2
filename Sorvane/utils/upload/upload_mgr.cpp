#include "upload_mgr.h"

#include "HttpBase.h"
#include "loghelper.h"
#include "remote_config.h"
#include "util.h"

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <sstream>

namespace {

loghelper::LogLine& recordFields(loghelper::LogLine& line, const historyinfo& record) {
    return line.kv("identifier", record.identifier)
        .kv("sessionid", record.sessionid)
        .kv("starttime", static_cast<int64_t>(record.starttime))
        .kv("remoteseconds", static_cast<uint32_t>(record.remoteseconds))
        .kv("recordseconds", static_cast<uint32_t>(record.recordseconds))
        .kv("pid", record.pid)
        .kv("url", CHttpBase::urlForLog(record.url))
        .kv("path", record.filepath);
}

// Anything but a regular file (a folder, a device, a fifo) is never sent:
// the client would send an empty part and the row would then delete it.
enum class FileKind { Missing, Regular, Other };

FileKind fileKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FileKind::Missing;
    return S_ISREG(st.st_mode) ? FileKind::Regular : FileKind::Other;
}

}  // namespace

constexpr std::chrono::milliseconds upload_mgr::kJoinBound;

upload_mgr::upload_mgr() : upload_mgr(Options()) {}

upload_mgr::upload_mgr(const Options& options)
    : m_options(options), m_reportPool(2), m_uploadPool(2), m_scanTimer(m_reportPool.getIoService()) {
    m_uploadPool.start();
    m_reportPool.start();
    getHistoryInfoDb();
    scan_history(true);
    armScanTimer();
}

upload_mgr::~upload_mgr() {
    // The flag ends a running transfer at its next progress callback and
    // stops scans, reports and attempts at their next step.
    m_stopping = true;
    // The timer's loop goes first, so nothing re-arms the timer or posts an
    // attempt once the upload loops are stopped.
    waitForHandlers(m_reportPool);
    waitForHandlers(m_uploadPool);
}

// A handler left running would use this manager, and the store and settings,
// after they are gone. What a cancelled handler still does is bounded (the
// transfer's next progress callback, a store statement's busy time-out), so
// the wait ends.
void upload_mgr::waitForHandlers(IOServicePool& pool) {
    if (pool.stopAndJoin(m_options.joinBound) || pool.runsInPool())
        return;
    KLOG_WARN("", "upload_mgr::waitForHandlers").kv("msg", "a cancelled handler still runs, waiting for it");
    while (!pool.stopAndJoin(kJoinBound)) {
    }
}

time_t upload_mgr::now() const { return m_options.clock ? m_options.clock() : ::time(nullptr); }

std::string upload_mgr::randValue(time_t t, const std::string& sessionid) const {
    const std::string key = remote_config::getInstance().getSetting("uploadRandKey");
    return util::md5Hex(key + "_" + std::to_string(static_cast<int64_t>(t)) + "_" + sessionid);
}

std::string upload_mgr::joinUrl(const std::string& url, const std::string& query) {
    return url + (url.find('?') != std::string::npos ? "&" : "?") + query;
}

namespace {

// The JSON reader descends once per nesting level on the thread's stack, and
// a reply may be megabytes of brackets: deeper replies are not read at all.
const int kMaxReplyDepth = 64;

bool nestedTooDeep(const std::string& body) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxReplyDepth) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

}  // namespace

bool upload_mgr::readReply(const std::string& body, ServiceReply& reply) {
    if (nestedTooDeep(body)) {
        return false;
    }
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(body);
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
        return false;
    }
    reply.code = tree.get_optional<int>("code").value_or(kNoCode);
    reply.message = tree.get<std::string>("message", "not found message property");
    return true;
}

void upload_mgr::armScanTimer() {
    m_scanTimer.expires_after(m_options.scanInterval);
    m_scanTimer.async_wait([this](const boost::system::error_code& error) { on_scan_timer(error); });
}

void upload_mgr::on_scan_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || m_stopping)
        return;
    scan_history(false);
    if (!m_stopping)
        armScanTimer();
}

void upload_mgr::scan_history(bool startup) {
    const uint64_t ownPid = static_cast<uint64_t>(util::getPid());
    std::list<PHISTORYINFO> records;
    getHistoryInfoDb().getAllRecords(records);
    for (const PHISTORYINFO& record : records) {
        if (m_stopping)
            return;
        if (record->failedcount > kMaxFailedCount)
            continue;
        const bool orphan = record->pid != ownPid && !util::isProcessAlive(static_cast<int>(record->pid));
        const bool ownFailed = !startup && record->status == 2 && record->pid == ownPid;
        if (!orphan && !ownFailed)
            continue;
        record->pid = ownPid;
        record->status = 1;
        getHistoryInfoDb().updateRecord(record);
        boost::asio::post(m_uploadPool.getIoService(), [this, record] { upload_mp4(record); });
    }
}

void upload_mgr::upload_mp4(const std::string& sessionid, const std::string& identifier,
                            const std::string& transid, const std::string& url, const std::string& path,
                            time_t starttime, unsigned long remoteseconds, unsigned long recordseconds) {
    PHISTORYINFO record = std::make_shared<historyinfo>(0, starttime, url, path);
    record->status = 1;
    record->pid = static_cast<uint64_t>(util::getPid());
    record->transid = transid;
    record->sessionid = sessionid;
    record->identifier = identifier;
    record->remoteseconds = static_cast<int>(static_cast<uint32_t>(remoteseconds));
    record->recordseconds = static_cast<int>(static_cast<uint32_t>(recordseconds));
    record->finishtime = now();
    record->failedcount = 0;
    {
        auto line = KLOG_INFO(loghelper::escapeControls(transid), "start_upload_mp4");
        recordFields(line, *record);
    }
    getHistoryInfoDb().insertRecord(record);
    boost::asio::post(m_uploadPool.getIoService(), [this, record] { upload_mp4(record); });
}

void upload_mgr::upload_mp4(PHISTORYINFO record) {
    if (m_stopping)
        return;
    const FileKind kind = fileKind(record->filepath);
    if (kind != FileKind::Regular) {
        getHistoryInfoDb().deleteRecord(record->id);
        auto line = KLOG_ERROR(loghelper::escapeControls(record->transid), "upload_mp4");
        recordFields(line, *record).kv("msg", kind == FileKind::Missing ? "file not found" : "not a regular file");
        return;
    }
    bool needRetry = true;
    const bool uploaded = do_upload_mp4(record, needRetry);
    if (!uploaded && m_stopping) {
        // Cut short at shutdown: the row keeps its state.
        KLOG_INFO(loghelper::escapeControls(record->transid), "upload_mp4")
            .kv("id", record->id).kv("msg", "cancelled at shutdown");
        return;
    }
    finishAttempt(record, uploaded, needRetry);
}

void upload_mgr::finishAttempt(const PHISTORYINFO& record, bool uploaded, bool needRetry) {
    const std::string tag = loghelper::escapeControls(record->transid);
    if (uploaded) {
        util::delFile(util::utf8ToWide(record->filepath), tag);
        getHistoryInfoDb().deleteRecord(record->id);
        return;
    }
    record->status = 2;
    record->failedcount += 1;
    if (needRetry) {
        getHistoryInfoDb().updateRecord(record);
        return;
    }
    // The service refused the file for good; what the user recorded stays.
    getHistoryInfoDb().deleteRecord(record->id);
    KLOG_WARN(tag, "upload_mp4")
        .kv("id", record->id)
        .kv("path", record->filepath)
        .kv("msg", "upload refused, file kept");
}

bool upload_mgr::do_upload_mp4(PHISTORYINFO record, bool& needRetry) {
    const std::string tag = loghelper::escapeControls(record->transid);
    {
        auto line = KLOG_INFO(tag, "do_upload_mp4");
        recordFields(line, *record);
    }
    needRetry = true;
    const time_t t = now();
    const std::string query =
        "transid=" + util::urlEncode(record->transid) + "&sessionid=" + util::urlEncode(record->sessionid) +
        "&identifier=" + util::urlEncode(record->identifier) +
        "&timestamp=" + std::to_string(static_cast<int64_t>(t)) +
        "&rand=" + randValue(t, record->sessionid) +
        "&starttime=" + std::to_string(static_cast<int64_t>(record->starttime)) +
        "&finishtime=" + std::to_string(static_cast<int64_t>(record->finishtime)) +
        "&remoteseconds=" + std::to_string(static_cast<uint32_t>(record->remoteseconds)) +
        "&recordseconds=" + std::to_string(static_cast<uint32_t>(record->recordseconds));

    CHttpBase http;
    http.setCancelFlag(&m_stopping);
    std::string headers, body;
    const int result =
        http.uploadFile(tag, joinUrl(record->url, query), record->filepath, record->sessionid, headers, body);
    // A server error says nothing about the file: it is tried again.
    if (result != 0 || http.responseCode() >= 500) {
        KLOG_ERROR(tag, "do_upload_mp4")
            .kv("errorcode", result != 0 ? http.lastErrorCode() : 0)
            .kv("errorstr", result != 0 ? http.lastError() : std::string())
            .kv("status", http.responseCode())
            .kv("msg", "upload net failed.");
        return false;
    }
    ServiceReply reply;
    if (!readReply(body, reply)) {
        KLOG_ERROR(tag, "do_upload_mp4").kv("msg", "json parse exception");
        return false;
    }
    if (reply.code == 0) {
        KLOG_INFO(tag, "do_upload_mp4").kv("msg", "upload success.");
        return true;
    }
    if (reply.code == 1 || reply.code == 2 || reply.code == kNoCode)
        needRetry = false;
    KLOG_ERROR(tag, "do_upload_mp4")
        .kv("code", reply.code)
        .kv("needretry", needRetry)
        .kv("error", reply.message)
        .kv("msg", "server return error");
    return false;
}
