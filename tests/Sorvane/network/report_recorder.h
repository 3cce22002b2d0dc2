#pragma once
// Stands in for the session controllers: records every report that the
// network objects deliver, per identifier and in order.

#include "controller_report.h"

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
    // with code 0 means none came.
    ControllerReport next(const std::wstring& id, int timeoutMs = 5000);
    // Whether any further report arrives for the identifier within the time.
    bool quietFor(const std::wstring& id, int ms);

private:
    bool deliver(const std::wstring& id, const ControllerReport& report);

    std::set<std::wstring> m_absent;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::wstring, std::deque<ControllerReport>> m_pending;
};
