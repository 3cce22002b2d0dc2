#pragma once
// Base of the objects that report to their session's controller.

#include "controller_report.h"

#include <memory>
#include <string>

class CommunicateBase {
public:
    CommunicateBase();
    virtual ~CommunicateBase();

    void setIdentifier(const std::wstring& identifier);

    bool notifyWrapperMessage(unsigned code, unsigned long lParam, const std::string& text,
                              std::shared_ptr<void> hold = nullptr);
    bool notifyCmdNetEvent(unsigned code, unsigned long lParam, const std::string& text);
    bool notifyDataNetEvent(bool isFromLocal, unsigned code, unsigned long lParam, const std::string& text);

    // Where the reports go: the sink given here (its session's), else the
    // process-wide delivery of controller_report.h. Set with the identifier:
    // before the object starts, or on the network loop that runs it.
    void setReportSink(std::shared_ptr<const ControllerReportSink> sink) { m_reportSink = std::move(sink); }
    const std::shared_ptr<const ControllerReportSink>& reportSink() const { return m_reportSink; }

    // The key for each notify call; change it through setIdentifier, or m_Identifier no longer
    // matches it.
    std::wstring m_wstrIdentifier;
    const std::string m_strServiceId;
    std::string m_Identifier;

private:
    bool deliver(const ControllerReport& report) const;

    std::shared_ptr<const ControllerReportSink> m_reportSink;
};
