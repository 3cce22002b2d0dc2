#pragma once
// Directory entries and textual path cleaning for the FTP commands.

#include "FtpFileStat.h"

#include <map>
#include <string>
#include <vector>

// Entries of a directory, "." and ".." included, ordered byte-wise by name.
// A directory that cannot be opened gives an empty map.
std::map<std::string, FtpFileStat> listDirectory(const std::string& path);

// The same names in the same order, without reading the status of each.
std::vector<std::string> listDirectoryNames(const std::string& path);

// Removes empty and "." components and resolves ".." without consulting the
// file system; an absolute path never climbs above "/". Never empty.
std::string normalizePath(const std::string& path);

// The FTP path a command names, made absolute against the working directory
// and cleaned like normalizePath.
std::string resolveFtpPath(const std::string& workingDirectory, const std::string& path);

// The local path of that FTP path under an account's root: the FTP path is
// cleaned before it is joined, so the result never leaves the root.
std::string localFtpPath(const std::string& root, const std::string& workingDirectory, const std::string& path);
