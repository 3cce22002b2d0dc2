#pragma once
// Stands in for the session controllers: records every report that the
// network objects deliver, per identifier and in order.

#include "controller_report.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

class ReportRecorder {
public:
    // Installs itself as the delivery; identifiers listed in `absent` have no controller.
    explicit ReportRecorder(std::set<std::wstring> absent = {});
    ~ReportRecorder();

    // The next report for the identifier, waiting up to timeoutMs. A report
    // with code 0 means none came. deliveredAt: when the sender delivered it,
    // which the spacing of reports is measured by (the test's own thread may
    // take them late).
    ControllerReport next(const std::wstring& id, int timeoutMs = 5000,
                          std::chrono::steady_clock::time_point* deliveredAt = nullptr);
    // Whether any further report arrives for the identifier within the time.
    bool quietFor(const std::wstring& id, int ms);

private:
    bool deliver(const std::wstring& id, const ControllerReport& report);

    std::set<std::wstring> m_absent;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    struct Delivered {
        ControllerReport report;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::wstring, std::deque<Delivered>> m_pending;
};
