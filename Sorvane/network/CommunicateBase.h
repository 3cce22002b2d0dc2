/*
 * The notify methods pass events on to the controller of the session that setIdentifier has named,
 * so that call comes first.
 */
#pragma once
// Base of the objects that report to their session's controller.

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

    // The key for each notify call; change it through setIdentifier, or m_Identifier no longer
    // matches it.
    std::wstring m_wstrIdentifier;
    const std::string m_strServiceId;
    std::string m_Identifier;
};
