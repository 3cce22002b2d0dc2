/*
 * Keeps one replaceable sink and passes each report to it on the caller's thread, answering false
 * when none is installed.
 */
#include "controller_report.h"

#include "installed_function.h"

namespace {

installed_function<ControllerReportSink>& sink() {
    static installed_function<ControllerReportSink> installed;
    return installed;
}

}  // namespace

void setControllerReportSink(ControllerReportSink next) { sink().set(std::move(next)); }

bool deliverControllerReport(const std::wstring& identifier, const ControllerReport& report) {
    auto current = sink().get();
    return current && (*current)(identifier, report);
}
