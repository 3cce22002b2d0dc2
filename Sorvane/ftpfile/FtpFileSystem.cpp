#include "FtpFileSystem.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

std::map<std::string, FtpFileStat> listDirectory(const std::string& path) {
    std::map<std::string, FtpFileStat> entries;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        std::cerr << ("Error opening directory: " + std::string(std::strerror(errno)) + "\n");
        return entries;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        entries.emplace(name, FtpFileStat(path + "/" + name));
    }
    ::closedir(dir);
    return entries;
}

std::string normalizePath(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t start = absolute ? 1 : 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (absolute) {
                if (!parts.empty()) {
                    parts.pop_back();
                }
            } else if (parts.empty() || parts.back() == "..") {
                parts.push_back(part);
            } else {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        return absolute ? "/" : ".";
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += parts[i];
    }
    return result;
}
