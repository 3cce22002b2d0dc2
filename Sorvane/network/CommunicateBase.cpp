#include "CommunicateBase.h"

#include "controller_report.h"
#include "util.h"

CommunicateBase::CommunicateBase() : m_strServiceId("800000000") {}

CommunicateBase::~CommunicateBase() = default;

void CommunicateBase::setIdentifier(const std::wstring& identifier) {
    m_wstrIdentifier = identifier;
    m_Identifier = util::wideToUtf8(identifier);
}

bool CommunicateBase::notifyWrapperMessage(unsigned code, unsigned long lParam, const std::string& text) {
    ControllerReport report;
    report.kind = ControllerReport::WrapperMessage;
    report.code = code;
    report.lParam = lParam;
    report.text = text;
    return deliverControllerReport(m_wstrIdentifier, report);
}

bool CommunicateBase::notifyCmdNetEvent(unsigned code, unsigned long lParam, const std::string& text) {
    ControllerReport report;
    report.kind = ControllerReport::CmdNetEvent;
    report.code = code;
    report.lParam = lParam;
    report.text = text;
    return deliverControllerReport(m_wstrIdentifier, report);
}

bool CommunicateBase::notifyDataNetEvent(bool isFromLocal, unsigned code, unsigned long lParam,
                                         const std::string& text) {
    ControllerReport report;
    report.kind = ControllerReport::DataNetEvent;
    report.isFromLocal = isFromLocal;
    report.code = code;
    report.lParam = lParam;
    report.text = text;
    return deliverControllerReport(m_wstrIdentifier, report);
}
