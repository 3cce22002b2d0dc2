#pragma once
// Settings read once at start-up from "serverset.ini", section "set".

#include "Singleton.h"

#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <map>
#include <mutex>
#include <string>

class remote_config : public Singleton<remote_config> {
public:
    remote_config() = default;
    virtual ~remote_config() = default;

    bool load(const std::string& path);
    virtual bool load();
    // Reads the settings from INI text; false, and nothing changed, when the
    // text is not INI or has no section "set".
    bool parse(std::istream& in);

    std::wstring getVersion() const;
    std::wstring getServerPort() const;
    std::wstring getServerName() const;
    std::wstring getViewerName() const;
    std::wstring getTransferName() const;

    // Further settings of section "set", each with its default (see README).
    std::string getSetting(const std::string& key) const;
    std::string getAllowedOrigins() const { return getSetting("allowedOrigins"); }
    std::string getCaFile() const { return getSetting("caFile"); }
    std::string getFtpAnonymousPassword() const { return getSetting("ftpAnonymousPassword"); }
    std::string getFtpUserPassword() const { return getSetting("ftpUserPassword"); }

    // The defaults of the further settings, by key.
    static const std::map<std::string, std::string>& settingDefaults();

private:
    mutable std::mutex m_mutex;
    std::wstring m_version;
    std::wstring m_serverPort;
    boost::property_tree::ptree m_tree;
    std::string m_path;
    std::wstring m_transferName;
    std::wstring m_viewerName;
    std::wstring m_serverName;
    std::map<std::string, std::string> m_settings;
    bool m_loaded = false;
};
