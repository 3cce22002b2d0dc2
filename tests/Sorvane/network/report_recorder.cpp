#include "report_recorder.h"

#include <chrono>

ReportRecorder::ReportRecorder(std::set<std::wstring> absent) : m_absent(std::move(absent)) {
    setControllerReportSink(
        [this](const std::wstring& id, const ControllerReport& report) { return deliver(id, report); });
}

// The sink holds a pointer to this object, so it has to be removed before the members go.
ReportRecorder::~ReportRecorder() { setControllerReportSink(nullptr); }

bool ReportRecorder::deliver(const std::wstring& id, const ControllerReport& report) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_absent.count(id) != 0) {
        return false;
    }
    m_pending[id].push_back({report, std::chrono::steady_clock::now()});
    m_cv.notify_all();
    return true;
}

ControllerReport ReportRecorder::next(const std::wstring& id, int timeoutMs,
                                      std::chrono::steady_clock::time_point* deliveredAt) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto& queue = m_pending[id];
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue.empty(); })) {
        return ControllerReport();
    }
    Delivered front = queue.front();
    queue.pop_front();
    if (deliveredAt) *deliveredAt = front.at;
    return front.report;
}

bool ReportRecorder::quietFor(const std::wstring& id, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto& queue = m_pending[id];
    // True when the queue stays empty for the whole time. A report already queued gives false at
    // once, and it stays queued for next().
    return !m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !queue.empty(); });
}
