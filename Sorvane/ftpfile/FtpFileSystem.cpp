/*
 * Lists directories and cleans FTP paths as plain text. Both listing functions share one readdir
 * loop and differ in whether they also take a status for each name. The path functions build on
 * each other: a command's path is made absolute against the working directory, normalized, then
 * joined to the root and normalized again.
 */
#include "FtpFileSystem.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

// Calls visit with the name of every entry of a directory; false when the
// directory cannot be opened.
template <typename Visit>
bool forEachEntry(const std::string& path, Visit visit) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        std::cerr << ("Error opening directory: " + std::string(std::strerror(errno)) + "\n");
        return false;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        visit(std::string(entry->d_name));
    }
    ::closedir(dir);
    return true;
}

}  // namespace

std::map<std::string, FtpFileStat> listDirectory(const std::string& path) {
    std::map<std::string, FtpFileStat> entries;
    forEachEntry(path, [&](std::string name) {
        // The status needs the joined path, as d_name is a bare name. An entry deleted since
        // readdir stays in the map with exists() false.
        FtpFileStat status(path + "/" + name);
        entries.emplace(std::move(name), std::move(status));
    });
    return entries;
}

std::vector<std::string> listDirectoryNames(const std::string& path) {
    std::vector<std::string> names;
    forEachEntry(path, [&](std::string name) { names.push_back(std::move(name)); });
    // readdir gives no useful order; sorting matches the key order of the map.
    std::sort(names.begin(), names.end());
    return names;
}

std::string normalizePath(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t start = absolute ? 1 : 0;
    // The bound includes size() so that the last step ends the loop: "a/" yields "a", then an
    // empty part at 2, and start becomes 3.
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
        // An absolute path drops a ".." at the top, so "/../x" gives "/x". A relative one keeps
        // it, so "a/../../b" gives "../b".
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

std::string resolveFtpPath(const std::string& workingDirectory, const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return normalizePath(path);
    }
    return normalizePath(workingDirectory + "/" + path);
}

std::string localFtpPath(const std::string& root, const std::string& workingDirectory, const std::string& path) {
    // With root "/srv/ftp" and working directory "/docs", "../../etc" first becomes "/etc" and
    // then "/srv/ftp/etc".
    return normalizePath(root + "/" + resolveFtpPath(workingDirectory, path));
}
