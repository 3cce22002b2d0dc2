#include "upload_mgr.h"

#include "HttpBase.h"
#include "loghelper.h"
#include "util.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>

namespace {

const int kNoticeFinished = 4;

}  // namespace

bool upload_mgr::post_upload_record(const std::string& sessionid, const std::string& identifier,
                                    const std::string& transid, const std::string& url, int remotetype,
                                    const std::string& notice, time_t starttime) {
    if (m_stopping)
        return false;
    const size_t bytes = sessionid.size() + identifier.size() + transid.size() + url.size() + notice.size();
    const unsigned waiting = ++m_pendingReports;
    const size_t waitingBytes = m_pendingReportBytes += bytes;
    if (waiting > kMaxPendingReports || waitingBytes > kMaxPendingReportBytes) {
        releaseReport(bytes);
        KLOG_WARN(loghelper::escapeControls(transid), "upload_record")
            .kv("notice", remotetype)
            .kv("waiting", waiting)
            .kv("msg", "too many reports waiting, report dropped");
        return false;
    }
    boost::asio::post(m_reportPool.getIoService(), [=] {
        upload_record(sessionid, identifier, transid, url, remotetype, notice, starttime);
        releaseReport(bytes);
    });
    return true;
}

void upload_mgr::releaseReport(size_t bytes) {
    --m_pendingReports;
    m_pendingReportBytes -= bytes;
}

void upload_mgr::upload_record(const std::string& sessionid, const std::string& identifier,
                               const std::string& transid, const std::string& url, int remotetype,
                               const std::string& notice, time_t starttime) {
    if (m_stopping)
        return;
    const std::string tag = loghelper::escapeControls(transid);
    const time_t start = remotetype == kNoticeFinished ? starttime : 0;
    // Both ends are wall-clock times; a clock stepped back since the start
    // must not report a session of negative length.
    const int64_t seconds =
        remotetype == kNoticeFinished ? std::max<int64_t>(0, static_cast<int64_t>(now() - starttime)) : 0;
    KLOG_INFO(tag, "upload_record")
        .kv("identifier", identifier)
        .kv("sessionid", sessionid)
        .kv("starttime", static_cast<int64_t>(start))
        .kv("remotetype", remotetype)
        .kv("remoteseconds", seconds)
        .kv("notice", notice)
        .kv("url", CHttpBase::urlForLog(url));

    const time_t t = now();
    const std::string query = "transid=" + util::urlEncode(transid) + "&sessionid=" + util::urlEncode(sessionid) +
                              "&identifier=" + util::urlEncode(identifier) +
                              "&timestamp=" + std::to_string(static_cast<int64_t>(t)) +
                              "&rand=" + randValue(t, sessionid) + "&notice=" + util::urlEncode(notice) +
                              "&remotetype=" + std::to_string(remotetype) +
                              "&starttime=" + std::to_string(static_cast<int64_t>(start)) +
                              "&remoteseconds=" + std::to_string(seconds);

    CHttpBase http;
    http.setCancelFlag(&m_stopping);
    std::string headers, body;
    const int result = http.request(joinUrl(url, query), "", "", "", headers, body);
    if (result != 0 || http.responseCode() >= 500) {
        KLOG_ERROR(tag, "upload_record")
            .kv("errCode", result != 0 ? http.lastErrorCode() : 0)
            .kv("lastError", result != 0 ? util::gbkToWide(http.lastError()) : std::wstring())
            .kv("status", http.responseCode())
            .kv("msg", "upload net failed.");
        return;
    }
    ServiceReply reply;
    if (!readReply(body, reply)) {
        KLOG_ERROR(tag, "upload_record").kv("msg", "json parse exception");
        return;
    }
    if (reply.code == 0) {
        KLOG_INFO(tag, "upload_record").kv("msg", "upload success.");
        return;
    }
    KLOG_ERROR(tag, "upload_record")
        .kv("code", reply.code)
        .kv("error", reply.message)
        .kv("msg", "server return error");
}
