#pragma once
// Reading of the key=value text that two agents exchange.

#include <map>
#include <string>

class CRemoteUtils {
public:
    virtual ~CRemoteUtils() = default;
    CRemoteUtils() = delete;

    static void ParseParams(const std::string& text, std::map<std::string, std::string>& out);
    static int GetRemoteCore() { return 3; }
};
