#include "controller_report.h"

#include <memory>
#include <mutex>

namespace {

std::mutex g_sinkMutex;
std::shared_ptr<const ControllerReportSink> g_sink;

}  // namespace

void setControllerReportSink(ControllerReportSink sink) {
    std::shared_ptr<const ControllerReportSink> next;
    if (sink) {
        next = std::make_shared<const ControllerReportSink>(std::move(sink));
    }
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink.swap(next);
}

bool deliverControllerReport(const std::wstring& identifier, const ControllerReport& report) {
    std::shared_ptr<const ControllerReportSink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    // The sink runs outside the lock so that it may post, look up or even
    // replace the sink without deadlocking.
    if (!sink) {
        return false;
    }
    return (*sink)(identifier, report);
}
