#pragma once
// The one place where network objects hand a report to their session's
// controller. The objects a controller makes (its command connection, its
// pairs and their legs) carry their session's sink (CommunicateBase::
// setReportSink); the others (legs that the process-wide listeners accept,
// the recorder) use the delivery installed here. The session registry
// installs the one that looks the controller up and posts onto its loop;
// until then (and in tests) whoever installs a sink observes every report of
// the objects without a sink of their own, in the order it was made.

#include <functional>
#include <memory>
#include <string>

struct ControllerReport {
    enum Kind { WrapperMessage, CmdNetEvent, DataNetEvent };

    Kind kind = WrapperMessage;
    bool isFromLocal = false;  // only for DataNetEvent
    unsigned code = 0;
    unsigned long lParam = 0;
    std::string text;
    // Kept by whoever holds the report until it is handled: lets the sender
    // count what its controller has not taken yet.
    std::shared_ptr<void> hold;
};

// Returns false when no controller takes reports for the identifier.
using ControllerReportSink = std::function<bool(const std::wstring& identifier, const ControllerReport& report)>;

// Replaces the delivery; an empty sink means no controller exists for any identifier.
void setControllerReportSink(ControllerReportSink sink);

// Delivers one report; callable from any thread.
bool deliverControllerReport(const std::wstring& identifier, const ControllerReport& report);
