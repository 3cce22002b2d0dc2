#pragma once
// Sends finished recordings to their upload service and session events to
// their report service. A recording waits in the history store until its
// service accepted it; a failed attempt is retried by the periodic scan, four
// attempts at most. Reports are sent once and never stored.

#include "HistoryInfoDb.h"
#include "IOServicePool.h"
#include "Singleton.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

class upload_mgr : public Singleton<upload_mgr> {
public:
    // The current Unix time in seconds.
    using Clock = std::function<time_t()>;

    struct Options {
        std::chrono::milliseconds scanInterval{kScanIntervalMs};
        Clock clock;  // empty: the system clock
        // How long the destructor waits for running handlers before it logs
        // that one is slow; it goes on waiting all the same.
        std::chrono::milliseconds joinBound{kJoinBound};
    };

    upload_mgr();
    explicit upload_mgr(const Options& options);
    // Cancels running transfers, then waits until every running handler has
    // returned, as each uses this manager; a row whose attempt was cut short
    // keeps status 1.
    virtual ~upload_mgr();

    // Hand-over of a finished recording: registers it and posts its first
    // attempt. Never blocks on the network.
    void upload_mp4(const std::string& sessionid, const std::string& identifier, const std::string& transid,
                    const std::string& url, const std::string& path, time_t starttime,
                    unsigned long remoteseconds, unsigned long recordseconds);
    // One attempt of a stored recording; runs on an upload loop.
    void upload_mp4(PHISTORYINFO record);
    // The request of an attempt: true when the service accepted the file.
    // needRetry is left true unless the service's answer makes it final.
    bool do_upload_mp4(PHISTORYINFO record, bool& needRetry);

    // One session-event report; runs on a report loop.
    void upload_record(const std::string& sessionid, const std::string& identifier, const std::string& transid,
                       const std::string& url, int remotetype, const std::string& notice, time_t starttime);
    // Posts upload_record onto a report loop. False (and the report dropped)
    // when too many reports wait already.
    bool post_upload_record(const std::string& sessionid, const std::string& identifier,
                            const std::string& transid, const std::string& url, int remotetype,
                            const std::string& notice, time_t starttime);

    void scan_history(bool startup);
    void on_scan_timer(const boost::system::error_code& error);

    static constexpr long kScanIntervalMs = 120000;
    static constexpr int kMaxFailedCount = 3;
    static constexpr unsigned kMaxPendingReports = 256;
    static constexpr size_t kMaxPendingReportBytes = 1u << 20;
    static constexpr std::chrono::milliseconds kJoinBound{3000};

    // What both services answer: a JSON object with "code" and "message".
    struct ServiceReply {
        int code = kNoCode;
        std::string message;
    };
    static constexpr int kNoCode = 999999;
    // False when the body is not JSON.
    static bool readReply(const std::string& body, ServiceReply& reply);

private:
    time_t now() const;
    // MD5 hex of the rand constant, the time and the session id.
    std::string randValue(time_t t, const std::string& sessionid) const;
    // The query joined to the service URL with "?" or "&".
    static std::string joinUrl(const std::string& url, const std::string& query);
    void armScanTimer();
    void finishAttempt(const PHISTORYINFO& record, bool uploaded, bool needRetry);
    void releaseReport(size_t bytes);
    void waitForHandlers(IOServicePool& pool);

    Options m_options;
    IOServicePool m_reportPool;  // the scan timer and the reports
    IOServicePool m_uploadPool;  // the upload attempts
    boost::asio::steady_timer m_scanTimer;
    // Set once the manager goes: scans and reports stop, transfers are cancelled.
    std::atomic<bool> m_stopping{false};
    std::atomic<unsigned> m_pendingReports{0};
    std::atomic<size_t> m_pendingReportBytes{0};
};
