// FTP command lines and the paths they name: the verb and parameter split
// back into the line, a quoted path unquotes to itself, and whatever the
// working directory and the path, the FTP path is absolute and clean and the
// local path stays under the account's root.
#include "fuzz_check.h"

#include "FtpFileSystem.h"
#include "FtpSession.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool isCleanAbsolute(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

void checkLine(const std::string& line) {
    std::string verb, param;
    FtpSession::splitCommand(line, verb, param);
    FUZZ_CHECK(verb.find(' ') == std::string::npos);
    for (unsigned char c : verb) FUZZ_CHECK(!std::islower(c));
    const std::string joined = line.find(' ') == std::string::npos ? verb : verb + " " + param;
    FUZZ_CHECK(joined.size() == line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        FUZZ_CHECK(std::toupper(static_cast<unsigned char>(joined[i])) == std::toupper(static_cast<unsigned char>(line[i])));
    }

    const std::string quoted = FtpSession::quoteFtpPath(param);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    std::string unquoted;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        unquoted += quoted[i];
        if (quoted[i] == '"') {
            FUZZ_CHECK(quoted[i + 1] == '"');
            ++i;
        }
    }
    FUZZ_CHECK(unquoted == param);
}

void checkPath(const std::string& root, const std::string& workingDirectory, const std::string& path) {
    const std::string ftpPath = resolveFtpPath(workingDirectory, path);
    FUZZ_CHECK(isCleanAbsolute(ftpPath));
    FUZZ_CHECK(resolveFtpPath("/", ftpPath) == ftpPath);

    const std::string base = normalizePath(root);
    const std::string local = localFtpPath(root, workingDirectory, path);
    const std::string prefix = base == "/" ? "/" : base + "/";
    FUZZ_CHECK(local == base || local.compare(0, prefix.size(), prefix) == 0);
    FUZZ_CHECK(local == base + (ftpPath == "/" ? "" : ftpPath) || (base == "/" && local == ftpPath));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> roots = {"/", "/home/user", "/home/user/", "/srv//ftp/./files"};
    FuzzedDataProvider in(data, size);
    const std::string& root = roots[in.ConsumeIntegralInRange<size_t>(0, roots.size() - 1)];
    // A session's working directory is always a path it resolved before.
    const std::string workingDirectory = resolveFtpPath("/", in.ConsumeRandomLengthString(256));
    const std::string line = in.ConsumeRemainingBytesAsString();
    checkLine(line);
    std::string verb, param;
    FtpSession::splitCommand(line, verb, param);
    checkPath(root, workingDirectory, param);
    return 0;
}
