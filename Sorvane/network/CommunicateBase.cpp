#include "CommunicateBase.h"

#include "util.h"

CommunicateBase::CommunicateBase() : m_strServiceId("800000000") {}

CommunicateBase::~CommunicateBase() = default;

// Sets the wide and UTF-8 forms together. No lock is taken, so call it before other threads may
// send reports.
void CommunicateBase::setIdentifier(const std::wstring& identifier) {
    m_wstrIdentifier = identifier;
    m_Identifier = util::wideToUtf8(identifier);
}

namespace {

ControllerReport makeReport(ControllerReport::Kind kind, unsigned code, unsigned long lParam,
                            const std::string& text) {
    // hold stays empty and isFromLocal false unless the caller fills them afterwards.
    ControllerReport report;
    report.kind = kind;
    report.code = code;
    report.lParam = lParam;
    report.text = text;
    return report;
}

}  // namespace

bool CommunicateBase::deliver(const ControllerReport& report) const {
    return m_reportSink ? (*m_reportSink)(m_wstrIdentifier, report) : deliverControllerReport(m_wstrIdentifier, report);
}

bool CommunicateBase::notifyWrapperMessage(unsigned code, unsigned long lParam, const std::string& text,
                                           std::shared_ptr<void> hold) {
    ControllerReport report = makeReport(ControllerReport::WrapperMessage, code, lParam, text);
    report.hold = std::move(hold);
    return deliver(report);
}

bool CommunicateBase::notifyCmdNetEvent(unsigned code, unsigned long lParam, const std::string& text) {
    return deliver(makeReport(ControllerReport::CmdNetEvent, code, lParam, text));
}

bool CommunicateBase::notifyDataNetEvent(bool isFromLocal, unsigned code, unsigned long lParam,
                                         const std::string& text) {
    ControllerReport report = makeReport(ControllerReport::DataNetEvent, code, lParam, text);
    report.isFromLocal = isFromLocal;
    return deliver(report);
}
