/*
 * Splits text at '&' and each item at its first '=', so a=b=c stores b=c under a; a repeated key
 * is overwritten.
 */
#include "CRemoteUtils.h"

#include "util.h"

#include <vector>

void CRemoteUtils::ParseParams(const std::string& text, std::map<std::string, std::string>& out) {
    std::vector<std::string> items;
    util::splitString(items, text, "&");
    for (const auto& item : items) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        out[item.substr(0, eq)] = item.substr(eq + 1);
    }
}
