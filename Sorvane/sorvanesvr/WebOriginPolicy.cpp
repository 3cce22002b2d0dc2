/*
 * Turns a comma-separated setting into an allow list in the constructor, then answers whether a
 * given origin matches it. Setting entries and queried origins pass through the same parser, so
 * both are lower-cased and split alike before they are compared. Text the parser refuses is kept
 * verbatim and matches by exact equality alone.
 */
#include "sorvanesvr/WebOriginPolicy.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cctype>

WebOriginPolicy::WebOriginPolicy(const std::string& setting) {
    std::vector<std::string> items;
    boost::split(items, setting, [](char c) { return c == ','; });
    for (auto& item : items) {
        boost::trim(item);
        if (item.empty()) continue;
        if (item == "*") {
            m_any = true;
            continue;
        }
        // parse may leave o half filled when it fails, so o is used only after a true result.
        Origin o;
        if (parse(item, o))
            m_entries.push_back(o);
        else
            m_exact.push_back(item);
    }
}

int WebOriginPolicy::defaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

bool WebOriginPolicy::parse(const std::string& text, Origin& out) {
    std::string t = boost::to_lower_copy(text);
    if (!t.empty() && t.back() == '/') t.pop_back();
    size_t sep = t.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    out.scheme = t.substr(0, sep);
    std::string rest = t.substr(sep + 3);
    if (rest.empty() || rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) return false;
    std::string portText;
    // A bracketed IPv6 host contains colons, so the port is looked for after "]": "[::1]:8080"
    // gives host "[::1]", brackets kept, and port 8080.
    if (rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        out.host = rest.substr(0, close + 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return false;
            portText = rest.substr(close + 2);
            if (portText.empty()) return false;
        }
    } else {
        size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return false;
        }
    }
    if (out.host.empty()) return false;
    out.port = -1;
    if (!portText.empty()) {
        // Five digits at most keep the int from overflowing; "99999" passes here and fails the
        // range check.
        if (portText.size() > 5) return false;
        int port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return false;
        out.port = port;
    }
    return true;
}

bool WebOriginPolicy::allows(const std::string& origin) const {
    if (m_any) return true;
    for (const auto& e : m_exact)
        if (e == origin) return true;
    Origin o;
    if (!parse(origin, o)) return false;
    const int port = o.port >= 0 ? o.port : defaultPort(o.scheme);
    for (const auto& e : m_entries) {
        if (e.scheme != o.scheme || e.host != o.host) continue;
        if (e.port < 0) return true;
        if (e.port == port) return true;
    }
    return false;
}
