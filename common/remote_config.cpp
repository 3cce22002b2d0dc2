#include "remote_config.h"

#include "util.h"

#include <boost/property_tree/ini_parser.hpp>

#include <fstream>
#include <locale>

namespace {

// parse() assigns the values to members by position, so the order of kCoreKeys must match the
// assignments there.
struct KeyDefault {
    const char* key;
    const wchar_t* value;
};

// The keys of section "set" with their defaults, in the order they are read.
const KeyDefault kCoreKeys[] = {
    {"version", L"1.0.0.2"},
    {"serverport", L""},
    {"servername", L"varnekremoteserver"},
    {"viewername", L"varnekremoteviewer"},
    {"transfername", L"varnekfiletransfer"},
};

}  // namespace

const std::map<std::string, std::string>& remote_config::settingDefaults() {
    static const std::map<std::string, std::string> defaults = {
        {"allowedOrigins", "http://127.0.0.1,http://localhost,https://127.0.0.1,https://localhost"},
        {"caFile", ""},
        {"ftpAnonymousPassword", "4058126"},
        {"ftpUserPassword", "BrightKelp"},
        {"ftpLoops", ""},
        {"serverListenWaitMs", "10000"},
        {"uploadRandKey", "Q7mZk2R"},
    };
    return defaults;
}

bool remote_config::load(const std::string& path) {
    {
        // The lock must end before load() runs, because load() takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_path = path;
    }
    return load();
}

bool remote_config::load() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = m_path;
    }
    if (!util::isFileExistA(path)) {
        return false;
    }
    std::ifstream in(path, std::ios_base::in);
    return in && parse(in);
}

bool remote_config::parse(std::istream& in) {
    // Parse into a temporary tree so that a failed load changes nothing.
    boost::property_tree::ptree tree;
    try {
        // Keeps the parser's whitespace handling independent of the global locale.
        in.imbue(std::locale::classic());
        boost::property_tree::ini_parser::read_ini(in, tree);
    } catch (const std::exception&) {
        return false;
    }
    auto set = tree.get_child_optional("set");
    if (!set) {
        return false;
    }
    std::wstring values[5];
    for (size_t i = 0; i < 5; ++i) {
        // Only an absent key gets the default; a key present with no value stays empty.
        auto v = set->get_optional<std::string>(kCoreKeys[i].key);
        values[i] = v ? util::utf8ToWide(*v) : std::wstring(kCoreKeys[i].value);
    }
    std::map<std::string, std::string> settings;
    for (const auto& kv : settingDefaults()) {
        settings[kv.first] = set->get<std::string>(kv.first, kv.second);
    }

    // Locking starts only after parsing, so readers never wait for it. The swapped-out tree and
    // map are destroyed after the lock is released, as they were declared before it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tree.swap(tree);
    m_version = values[0];
    m_serverPort = values[1];
    m_serverName = values[2];
    m_viewerName = values[3];
    m_transferName = values[4];
    m_settings.swap(settings);
    m_loaded = true;
    return true;
}

std::wstring remote_config::getVersion() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

std::wstring remote_config::getServerPort() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serverPort;
}

std::wstring remote_config::getServerName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serverName;
}

std::wstring remote_config::getViewerName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_viewerName;
}

std::wstring remote_config::getTransferName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transferName;
}

std::string remote_config::getSetting(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_settings.find(key);
    if (it != m_settings.end()) {
        return it->second;
    }
    // Reached before a successful load, when m_settings is empty, or for an unknown key, which
    // gives an empty string.
    auto d = settingDefaults().find(key);
    return d != settingDefaults().end() ? d->second : std::string();
}
